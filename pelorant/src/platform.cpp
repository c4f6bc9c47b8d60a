#include "platform.h"

#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <charconv>
#include <csignal>
#include <fstream>
#include <filesystem>

namespace pelorant::detail {

FileDescriptor& FileDescriptor::operator=(FileDescriptor&& other) noexcept {
  if (this != &other) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = std::exchange(other.fd_, -1);
  }
  return *this;
}

FileDescriptor::~FileDescriptor() {
  if (fd_ >= 0) ::close(fd_);
}

namespace {

std::string procPath(pid_t pid, std::string_view entry) {
  std::string path = "/proc/";
  path += pid == 0 ? std::string("self") : std::to_string(pid);
  path += '/';
  path += entry;
  return path;
}

bool sameFile(const struct stat& a, const struct stat& b) {
  return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

}  // namespace

std::string executablePath(pid_t pid) {
  const std::string link = procPath(pid, "exe");
  std::string target(256, '\0');
  for (;;) {
    const ssize_t n = ::readlink(link.c_str(), target.data(), target.size());
    if (n < 0) return {};
    if (static_cast<std::size_t>(n) < target.size()) {
      target.resize(static_cast<std::size_t>(n));
      break;
    }
    target.resize(target.size() * 2);
  }
  constexpr std::string_view deleted = " (deleted)";
  if (target.ends_with(deleted)) target.resize(target.size() - deleted.size());
  return target;
}

std::string pidFilePathFor(std::string_view executable) {
  const auto lastSeparatorOrDot = executable.find_last_of("/.");
  if (lastSeparatorOrDot != std::string_view::npos &&
      executable[lastSeparatorOrDot] == '.') {
    executable = executable.substr(0, lastSeparatorOrDot);
  }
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
  const FileDescriptor file(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!file) return 0;
  // A pid takes at most 20 characters; anything longer is not one, so the
  // read stays small whatever the file holds.
  std::array<char, 32> content{};
  std::size_t size = 0;
  while (size < content.size()) {
    const ssize_t n = ::read(file.get(), content.data() + size, content.size() - size);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return 0;
    if (n == 0) break;
    size += static_cast<std::size_t>(n);
  }
  if (size == content.size()) return 0;
  return parsePid({content.data(), size});
}

bool holdsExclusiveLock(pid_t pid, const std::string& path) {
  struct stat pidFile {};
  if (::stat(path.c_str(), &pidFile) != 0) return false;
  // Only the holder's own descriptors are looked at: its fdinfo lists the
  // locks on each, as "lock:\t1: FLOCK  ADVISORY  WRITE PID DEV:INODE 0 EOF".
  std::error_code error;
  for (const auto& entry : std::filesystem::directory_iterator(procPath(pid, "fd"), error)) {
    struct stat target {};
    if (::stat(entry.path().c_str(), &target) != 0 || !sameFile(target, pidFile)) continue;
    std::ifstream info(procPath(pid, "fdinfo/" + entry.path().filename().string()));
    for (std::string line; std::getline(info, line);) {
      if (line.starts_with("lock:") && line.find(" FLOCK ") != std::string::npos &&
          line.find(" WRITE ") != std::string::npos) {
        return true;
      }
    }
  }
  return false;
}

PidFileLock lockPidFile(const std::string& path) {
  PidFileLock lock;
  lock.file = FileDescriptor(
      ::open(path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644));
  if (!lock.file) return lock;
  while (::flock(lock.file.get(), LOCK_EX | LOCK_NB) != 0) {
    if (errno == EINTR) continue;
    lock.lockedByOther = errno == EWOULDBLOCK;
    if (!lock.lockedByOther) lock.file = FileDescriptor();
    break;
  }
  return lock;
}

void recordPid(const FileDescriptor& file, pid_t pid) {
  if (!file) return;
  const std::string text = std::to_string(pid);
  if (::ftruncate(file.get(), 0) != 0) return;
  std::size_t done = 0;
  while (done < text.size()) {
    const ssize_t n = ::pwrite(file.get(), text.data() + done, text.size() - done,
                               static_cast<off_t>(done));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    done += static_cast<std::size_t>(n);
  }
}

std::vector<std::string> commandLine() {
  std::ifstream cmdline("/proc/self/cmdline", std::ios::binary);
  std::vector<std::string> arguments;
  for (std::string argument; std::getline(cmdline, argument, '\0');) {
    arguments.push_back(std::move(argument));
  }
  return arguments;
}

std::string joinArguments(std::span<const std::string> arguments) {
  std::string joined;
  for (std::size_t i = 0; i < arguments.size(); ++i) {
    if (i > 0) joined += ';';
    joined += arguments[i];
  }
  return joined;
}

std::vector<std::string> splitArguments(std::string_view joined) {
  std::vector<std::string> pieces;
  if (joined.empty()) return pieces;
  for (;;) {
    const auto separator = joined.find(';');
    pieces.emplace_back(joined.substr(0, separator));
    if (separator == std::string_view::npos) return pieces;
    joined.remove_prefix(separator + 1);
  }
}

namespace {

std::vector<char*> pointersTo(const std::vector<std::string>& texts) {
  std::vector<char*> pointers;
  pointers.reserve(texts.size() + 1);
  for (const auto& text : texts) pointers.push_back(const_cast<char*>(text.c_str()));
  pointers.push_back(nullptr);
  return pointers;
}

class SpawnActions {
 public:
  SpawnActions() { ::posix_spawn_file_actions_init(&actions_); }
  ~SpawnActions() { ::posix_spawn_file_actions_destroy(&actions_); }
  SpawnActions(const SpawnActions&) = delete;
  SpawnActions& operator=(const SpawnActions&) = delete;
  posix_spawn_file_actions_t* get() { return &actions_; }

 private:
  posix_spawn_file_actions_t actions_{};
};

class SpawnAttributes {
 public:
  SpawnAttributes() { ::posix_spawnattr_init(&attributes_); }
  ~SpawnAttributes() { ::posix_spawnattr_destroy(&attributes_); }
  SpawnAttributes(const SpawnAttributes&) = delete;
  SpawnAttributes& operator=(const SpawnAttributes&) = delete;
  posix_spawnattr_t* get() { return &attributes_; }

 private:
  posix_spawnattr_t attributes_{};
};

}  // namespace

SpawnResult spawn(const Command& command, Streams streams) {
  SpawnActions actions;
  ::posix_spawn_file_actions_addopen(actions.get(), STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  if (streams == Streams::NullDevice) {
    ::posix_spawn_file_actions_addopen(actions.get(), STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
    ::posix_spawn_file_actions_adddup2(actions.get(), STDOUT_FILENO, STDERR_FILENO);
  }
  ::posix_spawn_file_actions_addclosefrom_np(actions.get(), STDERR_FILENO + 1);

  SpawnAttributes attributes;
  sigset_t none;
  sigemptyset(&none);
  sigset_t all;
  sigfillset(&all);
  ::posix_spawnattr_setsigmask(attributes.get(), &none);
  ::posix_spawnattr_setsigdefault(attributes.get(), &all);
  ::posix_spawnattr_setflags(attributes.get(), POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);

  const auto argv = pointersTo(command.Args);
  const auto envp = pointersTo(command.Env);
  SpawnResult result;
  result.error = ::posix_spawn(&result.pid, command.Path.c_str(), actions.get(),
                               attributes.get(), argv.data(), envp.data());
  if (result.error != 0) result.pid = 0;
  return result;
}

void openMissingStandardStreams() {
  for (int fd = STDIN_FILENO; fd <= STDERR_FILENO; ++fd) {
    if (::fcntl(fd, F_GETFD) != -1 || errno != EBADF) continue;
    // The lowest free descriptor is this one, as those below it are open.
    const int opened = ::open("/dev/null", fd == STDIN_FILENO ? O_RDONLY : O_WRONLY);
    if (opened >= 0 && opened != fd) ::close(opened);
  }
}

void writeAll(int fd, std::string_view text) {
  while (!text.empty()) {
    const ssize_t n = ::write(fd, text.data(), text.size());
    if (n > 0) {
      text.remove_prefix(static_cast<std::size_t>(n));
    } else if (n < 0 && errno == EINTR) {
      continue;
    } else if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      // A non-blocking descriptor: wait until it takes more.
      pollfd ready{fd, POLLOUT, 0};
      if (::poll(&ready, 1, -1) < 0 && errno != EINTR) return;
    } else {
      return;
    }
  }
}

}  // namespace pelorant::detail
