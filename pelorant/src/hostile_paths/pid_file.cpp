// Claiming, writing and reading the PID file, without trusting what lies at
// its path.
#include "hostile_paths/pid_file.h"

#include <fcntl.h>
#include <stdio.h>  // renameat2
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <chrono>
#include <csignal>
#include <filesystem>
#include <optional>
#include <thread>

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

// What the PID file must be: a daemon writes nothing else.
constexpr syscommon::FileRule pidFileRule{.owner = syscommon::Owner::ThisUserOrRoot,
                                          .oneLink = true};

// What lies at `path`, without following a link; none when nothing does.
std::optional<struct stat> entryAt(const std::string& path) {
  struct stat status {};
  if (::lstat(path.c_str(), &status) != 0) return std::nullopt;
  return status;
}

// An entry another account made at the daemon's name (a file, a directory,
// a link, a FIFO), which only root may move out of its way.
bool isClaimable(const struct stat& entry) {
  return ::geteuid() == 0 && !syscommon::ownedAs(entry.st_uid, syscommon::Owner::ThisUserOrRoot);
}

// Why opening `path` failed: what lies there when that is no usable file
// (the system's messages for these, such as "No such device or address" for
// a FIFO, tell a reader little), else the system's message.
std::string openProblem(const std::string& path, int error) {
  if (error != ENOENT && error != ENAMETOOLONG) {
    if (const auto entry = entryAt(path)) {
      if (auto problem = syscommon::ruleProblem("it", *entry, pidFileRule); !problem.empty()) {
        return problem;
      }
    }
  }
  return syscommon::systemMessage(error);
}

// Why the opened file must not be used; empty when it may.
std::string openedProblem(int fd) {
  struct stat status {};
  if (::fstat(fd, &status) != 0) return syscommon::systemMessage(errno);
  return syscommon::ruleProblem("it", status, pidFileRule);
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

// True when `path` itself (not what a link there points to) is `entry`.
bool stillNamed(const std::string& path, const struct stat& entry) {
  const auto named = entryAt(path);
  return named && sameFile(*named, entry);
}
bool stillNamed(const std::string& path, int fd) {
  struct stat opened {};
  return ::fstat(fd, &opened) == 0 && stillNamed(path, opened);
}

// Writes `pid` as the whole content; empty, or why it could not.
std::string recordPid(int fd, pid_t pid) {
  if (::ftruncate(fd, 0) != 0) return syscommon::systemMessage(errno);
  if (const int error = syscommon::writeAllAt(fd, std::to_string(pid), 0); error != 0) {
    return syscommon::systemMessage(error);
  }
  return {};
}

struct Replacement {
  syscommon::FileDescriptor file;  // the fresh file, locked and in place
  std::string replaced;            // where what was at the path lies now
  bool retry = false;              // the situation changed: claim again
  std::string problem;
};

// Puts a fresh, locked file in place of `entry`, what lies at `path` now:
// a file on which another process holds a read lock, or whatever another
// account planted there. The fresh file is swapped with it, so the name
// never lacks a file, and of daemons doing so together only the one that
// gets `entry` back has replaced it; any other puts back what it took and
// claims again.
Replacement replaceEntry(const std::string& path, const struct stat& entry,
                         const std::string& whyReplace) {
  Replacement result;
  syscommon::FreshFile fresh = syscommon::createFreshFileBeside(path, "new", 0644);
  if (!fresh.file) {
    result.problem = whyReplace + ", and no file can be made beside it: " +
                     syscommon::systemMessage(fresh.error);
    return result;
  }
  const auto giveUp = [&](bool retry, std::string problem) {
    // Only while the name is still the fresh file's: never another daemon's.
    if (stillNamed(fresh.path, fresh.file.get())) ::unlink(fresh.path.c_str());
    result.retry = retry;
    result.problem = std::move(problem);
    return std::move(result);
  };
  if (setWriteLock(fresh.file.get()) != 0 || !stillNamed(path, entry)) {
    return giveUp(true, "it kept changing while it was being claimed");
  }
  if (const int error = syscommon::exchangeNames(fresh.path, path); error != 0) {
    return giveUp(false,
                  whyReplace + ", and it cannot be replaced: " + syscommon::systemMessage(error));
  }
  if (!stillNamed(fresh.path, entry)) {
    // Another daemon replaced it first: its file goes back in place.
    syscommon::exchangeNames(fresh.path, path);
    return giveUp(true, "it kept changing while it was being claimed");
  }
  result.file = std::move(fresh.file);
  result.replaced = std::move(fresh.path);
  return result;
}

// The free room a daemon of this user needs to record its pid.
std::string spaceProblem(const std::string& path) {
  struct statvfs room {};
  if (::statvfs(path.c_str(), &room) != 0) return {};
  const auto blocks = ::geteuid() == 0 ? room.f_bfree : room.f_bavail;
  const auto inodes = ::geteuid() == 0 ? room.f_ffree : room.f_favail;
  return blocks == 0 || inodes == 0 ? syscommon::systemMessage(ENOSPC) : std::string();
}

// True when process `pid` holds a write lock on the file at `path` through
// one of its descriptors. Only the holder's own descriptors are looked at:
// its fdinfo lists the locks on each, as
// "lock:\t1: OFDLCK ADVISORY  WRITE -1 DEV:INODE 0 EOF". Reading this
// disturbs nothing, where a master that took the lock even briefly could make
// a daemon starting at that moment believe that another one runs.
bool holdsWriteLock(pid_t pid, const std::string& path) {
  const auto pidFile = entryAt(path);
  if (!pidFile) return false;
  const std::string process = "/proc/" + std::to_string(pid);
  std::error_code error;
  for (const auto& entry : std::filesystem::directory_iterator(process + "/fd", error)) {
    struct stat target {};
    if (::stat(entry.path().c_str(), &target) != 0 || !sameFile(target, *pidFile)) continue;
    const auto info =
        syscommon::readSmallFile(process + "/fdinfo/" + entry.path().filename().string(), 65536);
    if (!info) continue;
    std::string_view lines = info->text;
    while (!lines.empty()) {
      const auto line = lines.substr(0, lines.find('\n'));
      lines.remove_prefix(std::min(lines.size(), line.size() + 1));
      if (line.starts_with("lock:") && line.find(" OFDLCK ") != std::string_view::npos &&
          line.find(" WRITE ") != std::string_view::npos) {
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
  const auto [end, error] = std::from_chars(content.data(), content.data() + content.size(), pid);
  if (error != std::errc{} || end != content.data() + content.size()) return 0;
  return pid;
}

int64_t readPidFile(const std::string& path) {
  const auto content = syscommon::readSmallFile(path, pidFileLimit);
  return content ? parsePid(content->text) : 0;
}

PidFileClaim claimPidFile(const std::string& path, pid_t pid) {
  PidFileClaim claim;
  const auto unusable = [&](std::string problem) {
    claim.outcome = PidFileClaim::Outcome::Unusable;
    claim.file = syscommon::FileDescriptor();
    claim.problem = std::move(problem);
    return std::move(claim);
  };
  // Each pass either settles the claim or finds that the file changed under
  // it (a lock released, a file replaced); a few passes settle any race of
  // daemons starting together.
  std::string problem = "it kept changing while it was being claimed";
  for (int pass = 0; pass < 50; ++pass) {
    syscommon::FileDescriptor file(::open(path.c_str(), writeFlags | O_CREAT, 0644));
    const std::string refusal = file ? openedProblem(file.get()) : openProblem(path, errno);
    std::optional<Replacement> replacement;
    std::optional<struct stat> planted;
    if (!refusal.empty()) {
      planted = entryAt(path);
      if (!planted || !isClaimable(*planted)) return unusable(refusal);
      replacement = replaceEntry(path, *planted, refusal);
    } else if (const int error = setWriteLock(file.get()); error == 0) {
      if (!stillNamed(path, file.get())) continue;
      claim.file = std::move(file);
    } else if (error != EAGAIN && error != EACCES) {
      return unusable(syscommon::systemMessage(error));
    } else if (const int holder = conflictingLock(file.get()); holder == F_WRLCK) {
      claim.outcome = PidFileClaim::Outcome::HeldByAnotherDaemon;
      return claim;
    } else if (holder == F_RDLCK) {
      // Daemons take only write locks: a reader keeps this one out.
      struct stat stale {};
      if (::fstat(file.get(), &stale) != 0) return unusable(syscommon::systemMessage(errno));
      replacement = replaceEntry(path, stale, "another process holds a read lock on it");
    } else if (holder == F_UNLCK) {
      continue;
    } else {
      return unusable(syscommon::systemMessage(errno));
    }
    if (replacement) {
      if (!replacement->file && !replacement->retry) return unusable(replacement->problem);
      if (!replacement->file) {
        problem = std::move(replacement->problem);
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
        continue;
      }
      if (planted) {
        claim.movedAside = syscommon::moveAside(replacement->replaced, path, *planted);
      } else {
        ::unlink(replacement->replaced.c_str());
      }
      claim.file = std::move(replacement->file);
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
  const syscommon::FileDescriptor file(::open(path.c_str(), writeFlags));
  if (!file) {
    if (errno != ENOENT) {
      const int error = errno;
      // A daemon that may move it aside is not kept out by it.
      if (const auto entry = entryAt(path); entry && isClaimable(*entry)) return {};
      return openProblem(path, error);
    }
    // The daemon would have made it: may it make files there?
    const std::string directory = syscommon::directoryOf(path);
    if (::faccessat(AT_FDCWD, directory.c_str(), W_OK | X_OK, AT_EACCESS) != 0) {
      return syscommon::systemMessage(errno);
    }
    return spaceProblem(directory);
  }
  if (auto opened = openedProblem(file.get()); !opened.empty()) {
    if (const auto entry = entryAt(path); entry && isClaimable(*entry)) return {};
    return opened;
  }
  if (conflictingLock(file.get()) == F_RDLCK) {
    return "another process holds a read lock on it, and it cannot be replaced";
  }
  return spaceProblem(path);
}

bool isDaemonOf(pid_t pid, const std::string& path, const std::string& executable) {
  if (pid < 1 || ::kill(pid, 0) != 0) return false;
  if (effectiveUserOf(pid) != ::geteuid()) return false;
  if (executable.empty() || executablePath(pid) != executable) return false;
  return holdsWriteLock(pid, path);
}

}  // namespace pelorant::detail
