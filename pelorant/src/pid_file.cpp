// Claiming, writing and reading the PID file, without trusting what lies at
// its path.
#include "pid_file.h"

#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <charconv>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <thread>

#include "fresh_file.h"
#include "syscommon/file_lock.h"

namespace pelorant::detail {
namespace {

using syscommon::sameFile;

// How the daemon opens the PID file, and the master when it looks for why
// the daemon could not: no link followed, no wait on a FIFO or device, no
// controlling terminal gained, nothing inherited.
constexpr int writeFlags = O_WRONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC;

// A pid takes at most 20 characters; anything longer is not one, so a read
// stays small whatever the file holds.
constexpr std::size_t pidFileLimit = 32;

std::string notRegular(mode_t mode) {
  const char* kind = S_ISLNK(mode)    ? "a symbolic link"
                     : S_ISFIFO(mode) ? "a FIFO"
                     : S_ISSOCK(mode) ? "a socket"
                     : S_ISDIR(mode)  ? "a directory"
                     : S_ISCHR(mode)  ? "a character device"
                     : S_ISBLK(mode)  ? "a block device"
                                      : "of an unknown kind";
  return std::string("it is ") + kind + ", not a regular file";
}

// Why opening `path` failed: what lies there when that is no regular file
// (the system's messages for these, such as "No such device or address" for
// a FIFO, tell a reader little), else the system's message.
std::string openProblem(const std::string& path, int error) {
  struct stat status {};
  if (error != ENOENT && error != ENAMETOOLONG && ::lstat(path.c_str(), &status) == 0 &&
      !S_ISREG(status.st_mode)) {
    return notRegular(status.st_mode);
  }
  return systemMessage(error);
}

// Why the opened file must not be used; empty when it may.
std::string openedProblem(int fd) {
  struct stat status {};
  if (::fstat(fd, &status) != 0) return systemMessage(errno);
  if (!S_ISREG(status.st_mode)) return notRegular(status.st_mode);
  if (status.st_uid != ::geteuid() && status.st_uid != 0) {
    return "it is owned by user " + std::to_string(status.st_uid) + ", neither this user nor root";
  }
  if (status.st_nlink != 1) return "it has " + std::to_string(status.st_nlink) + " links, not one";
  return {};
}

// A write lock on the whole file, held by the open file description (so by
// no other descriptor, and not by a child); 0 or the error.
int setWriteLock(int fd) { return syscommon::setWholeFileLock(fd, F_WRLCK, false); }

// The kind of lock that keeps a write lock off the file: F_UNLCK when none
// does any more, -1 when that cannot be told.
int conflictingLock(int fd) {
  struct flock lock {};
  lock.l_type = F_WRLCK;
  lock.l_whence = SEEK_SET;
  return ::fcntl(fd, F_OFD_GETLK, &lock) == 0 ? lock.l_type : -1;
}

// True when `path` itself (not what a link there points to) is the open file.
bool stillNamed(const std::string& path, int fd) {
  struct stat named {};
  struct stat opened {};
  return ::lstat(path.c_str(), &named) == 0 && ::fstat(fd, &opened) == 0 &&
         sameFile(named, opened);
}

// Writes `pid` as the whole content; empty, or why it could not.
std::string recordPid(int fd, pid_t pid) {
  if (::ftruncate(fd, 0) != 0) return systemMessage(errno);
  const std::string text = std::to_string(pid);
  std::size_t done = 0;
  while (done < text.size()) {
    const ssize_t n =
        ::pwrite(fd, text.data() + done, text.size() - done, static_cast<off_t>(done));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return systemMessage(errno);
    if (n == 0) return systemMessage(EIO);
    done += static_cast<std::size_t>(n);
  }
  return {};
}

struct Replacement {
  FileDescriptor file;  // the fresh file, locked and in place
  bool retry = false;   // the situation changed: claim again
  std::string problem;
};

// Puts a fresh, locked file in place of `stale`, on which another process
// holds a read lock. The fresh file is swapped with the stale one, so of
// daemons starting together only the one that gets the stale file back has
// replaced it; any other puts back what it took and claims again.
Replacement replaceReadLocked(const std::string& path, int stale) {
  Replacement result;
  FreshFile fresh = createFreshFileBeside(path, 0644);
  if (!fresh.file) {
    result.problem = "another process holds a read lock on it, and no file can be made beside it: " +
                     systemMessage(fresh.error);
    return result;
  }
  const auto giveUp = [&](bool retry, std::string problem) {
    // Only while the name is still the fresh file's: never another daemon's.
    if (stillNamed(fresh.path, fresh.file.get())) ::unlink(fresh.path.c_str());
    result.retry = retry;
    result.problem = std::move(problem);
    return std::move(result);
  };
  if (setWriteLock(fresh.file.get()) != 0 || !stillNamed(path, stale)) {
    return giveUp(true, "it kept changing while it was being claimed");
  }
  if (::renameat2(AT_FDCWD, fresh.path.c_str(), AT_FDCWD, path.c_str(), RENAME_EXCHANGE) != 0) {
    return giveUp(false, "another process holds a read lock on it, and it cannot be replaced: " +
                             systemMessage(errno));
  }
  if (!stillNamed(fresh.path, stale)) {
    // Another daemon replaced it first: its file goes back in place.
    ::renameat2(AT_FDCWD, fresh.path.c_str(), AT_FDCWD, path.c_str(), RENAME_EXCHANGE);
    return giveUp(true, "it kept changing while it was being claimed");
  }
  ::unlink(fresh.path.c_str());
  result.file = std::move(fresh.file);
  return result;
}

// The free room a daemon of this user needs to record its pid.
std::string spaceProblem(const std::string& path) {
  struct statvfs room {};
  if (::statvfs(path.c_str(), &room) != 0) return {};
  const auto blocks = ::geteuid() == 0 ? room.f_bfree : room.f_bavail;
  const auto inodes = ::geteuid() == 0 ? room.f_ffree : room.f_favail;
  return blocks == 0 || inodes == 0 ? systemMessage(ENOSPC) : std::string();
}

uid_t effectiveUserOf(pid_t pid, bool& known) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(status, line);) {
    if (!line.starts_with("Uid:")) continue;
    // "Uid:\treal\teffective\tsaved\tfilesystem"
    unsigned long real = 0;
    unsigned long effective = 0;
    known = std::sscanf(line.c_str(), "Uid: %lu %lu", &real, &effective) == 2;
    return static_cast<uid_t>(effective);
  }
  known = false;
  return 0;
}

// True when process `pid` holds a write lock on the file at `path` through
// one of its descriptors. Only the holder's own descriptors are looked at:
// its fdinfo lists the locks on each, as
// "lock:\t1: OFDLCK ADVISORY  WRITE -1 DEV:INODE 0 EOF". Reading this
// disturbs nothing, where a master that took the lock even briefly could make
// a daemon starting at that moment believe that another one runs.
bool holdsWriteLock(pid_t pid, const std::string& path) {
  struct stat pidFile {};
  if (::lstat(path.c_str(), &pidFile) != 0) return false;
  const std::string process = "/proc/" + std::to_string(pid);
  std::error_code error;
  for (const auto& entry : std::filesystem::directory_iterator(process + "/fd", error)) {
    struct stat target {};
    if (::stat(entry.path().c_str(), &target) != 0 || !sameFile(target, pidFile)) continue;
    std::ifstream info(process + "/fdinfo/" + entry.path().filename().string());
    for (std::string line; std::getline(info, line);) {
      if (line.starts_with("lock:") && line.find(" OFDLCK ") != std::string::npos &&
          line.find(" WRITE ") != std::string::npos) {
        return true;
      }
    }
  }
  return false;
}

}  // namespace

std::string pidFilePathFor(std::string_view executable) {
  if (!executable.starts_with('/')) return {};
  const auto lastSeparatorOrDot = executable.find_last_of("/.");
  if (executable[lastSeparatorOrDot] == '.') executable = executable.substr(0, lastSeparatorOrDot);
  return std::string(executable) + ".pid";
}

int64_t parsePid(std::string_view content) {
  if (content.starts_with('+')) {
    content.remove_prefix(1);
    if (content.starts_with('-')) return 0;
  }
  int64_t pid = 0;
  const auto [end, error] =
      std::from_chars(content.data(), content.data() + content.size(), pid);
  if (error != std::errc{} || end != content.data() + content.size()) return 0;
  return pid;
}

int64_t readPidFile(const std::string& path) {
  const auto content = readSmallRegularFile(path, pidFileLimit);
  return content ? parsePid(content->text) : 0;
}

PidFileClaim claimPidFile(const std::string& path, pid_t pid) {
  PidFileClaim claim;
  const auto unusable = [&](std::string problem) {
    claim.outcome = PidFileClaim::Outcome::Unusable;
    claim.file = FileDescriptor();
    claim.problem = std::move(problem);
    return std::move(claim);
  };
  // Each pass either settles the claim or finds that the file changed under
  // it (a lock released, a file replaced); a few passes settle any race of
  // daemons starting together.
  std::string problem = "it kept changing while it was being claimed";
  for (int pass = 0; pass < 50; ++pass) {
    FileDescriptor file(::open(path.c_str(), writeFlags | O_CREAT, 0644));
    if (!file) return unusable(openProblem(path, errno));
    if (auto opened = openedProblem(file.get()); !opened.empty()) return unusable(opened);
    const int error = setWriteLock(file.get());
    if (error == 0) {
      if (!stillNamed(path, file.get())) continue;
      claim.file = std::move(file);
    } else if (error != EAGAIN && error != EACCES) {
      return unusable(systemMessage(error));
    } else if (const int holder = conflictingLock(file.get()); holder == F_WRLCK) {
      claim.outcome = PidFileClaim::Outcome::HeldByAnotherDaemon;
      return claim;
    } else if (holder == F_RDLCK) {
      // Daemons take only write locks: a reader keeps this one out.
      Replacement replacement = replaceReadLocked(path, file.get());
      if (!replacement.file && !replacement.retry) return unusable(replacement.problem);
      if (!replacement.file) {
        problem = std::move(replacement.problem);
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
        continue;
      }
      claim.file = std::move(replacement.file);
    } else if (holder == F_UNLCK) {
      continue;
    } else {
      return unusable(systemMessage(errno));
    }
    if (auto recorded = recordPid(claim.file.get(), pid); !recorded.empty()) {
      return unusable(recorded);
    }
    claim.outcome = PidFileClaim::Outcome::Held;
    return claim;
  }
  return unusable(problem);
}

std::string pidFileProblem(const std::string& path) {
  const FileDescriptor file(::open(path.c_str(), writeFlags));
  if (!file) {
    if (errno != ENOENT) return openProblem(path, errno);
    // The daemon would have made it: may it make files there?
    const std::string directory = directoryOf(path);
    if (::faccessat(AT_FDCWD, directory.c_str(), W_OK | X_OK, AT_EACCESS) != 0) {
      return systemMessage(errno);
    }
    return spaceProblem(directory);
  }
  if (auto opened = openedProblem(file.get()); !opened.empty()) return opened;
  if (conflictingLock(file.get()) == F_RDLCK) {
    return "another process holds a read lock on it, and it cannot be replaced";
  }
  return spaceProblem(path);
}

bool isDaemonOf(pid_t pid, const std::string& path, const std::string& executable) {
  if (pid < 1 || ::kill(pid, 0) != 0) return false;
  bool known = false;
  if (effectiveUserOf(pid, known) != ::geteuid() || !known) return false;
  if (executable.empty() || executablePath(pid) != executable) return false;
  return holdsWriteLock(pid, path);
}

}  // namespace pelorant::detail
