// Test helpers for running a supervised service: a temporary copy of its
// executable, launched processes with their output, and facts from /proc.
// The test process becomes a child subreaper, so daemons orphaned by their
// master come back to it: it can reap them and see how they ended.
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "support/files.h"

namespace testing_support {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

inline bool waitUntil(const std::function<bool()>& condition,
                      std::chrono::milliseconds limit = 5000ms) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  for (;;) {
    if (condition()) return true;
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(5ms);
  }
}

inline std::vector<std::string> splitNul(const std::string& text) {
  std::vector<std::string> parts;
  std::string part;
  std::istringstream in(text);
  while (std::getline(in, part, '\0')) parts.push_back(part);
  return parts;
}

inline std::vector<std::string> environOf(pid_t pid) {
  return splitNul(readFile("/proc/" + std::to_string(pid) + "/environ"));
}
inline std::vector<std::string> cmdlineOf(pid_t pid) {
  return splitNul(readFile("/proc/" + std::to_string(pid) + "/cmdline"));
}
inline std::set<int> descriptorsOf(pid_t pid) {
  std::set<int> fds;
  std::error_code error;
  for (const auto& entry : fs::directory_iterator("/proc/" + std::to_string(pid) + "/fd", error)) {
    fds.insert(std::stoi(entry.path().filename().string()));
  }
  return fds;
}
inline std::string fdTarget(pid_t pid, int fd) {
  std::error_code error;
  return fs::read_symlink("/proc/" + std::to_string(pid) + "/fd/" + std::to_string(fd), error)
      .string();
}
// A field of /proc/PID/status (or of another status file of /proc), such
// as "SigBlk".
inline std::string statusField(const fs::path& file, const std::string& name) {
  std::ifstream in(file);
  for (std::string line; std::getline(in, line);) {
    if (line.starts_with(name + ":")) {
      const auto value = line.find_first_not_of(" \t", name.size() + 1);
      return value == std::string::npos ? "" : line.substr(value);
    }
  }
  return "";
}
inline std::string statusField(pid_t pid, const std::string& name) {
  return statusField("/proc/" + std::to_string(pid) + "/status", name);
}
inline uint64_t signalMask(pid_t pid, const std::string& field) {
  return std::stoull(statusField(pid, field), nullptr, 16);
}
inline uint64_t bitOf(int signal) { return uint64_t{1} << (signal - 1); }
// False too once the process is gone.
inline bool ignoresSignal(pid_t pid, int signal) {
  const std::string mask = statusField(pid, "SigIgn");
  return !mask.empty() && (std::stoull(mask, nullptr, 16) & bitOf(signal)) != 0;
}

// What "-s status" printed, as its "key: value" lines.
inline std::map<std::string, std::string> statusReportFields(const std::string& out) {
  std::map<std::string, std::string> fields;
  std::istringstream lines(out);
  for (std::string line; std::getline(lines, line);) {
    const auto colon = line.find(": ");
    if (colon != std::string::npos) fields[line.substr(0, colon)] = line.substr(colon + 2);
  }
  return fields;
}

// Alive and not a zombie.
inline bool isRunning(pid_t pid) {
  if (pid <= 0 || ::kill(pid, 0) != 0) return false;
  const std::string state = statusField(pid, "State");
  return !state.empty() && state[0] != 'Z';
}
// Stopped by a signal (SIGSTOP), which takes effect some time after it is
// sent, and in each thread on its own: until the last one stops, that one
// may still take a signal.
inline bool isStopped(pid_t pid) {
  std::error_code error;
  bool stopped = false;
  for (const auto& thread :
       fs::directory_iterator("/proc/" + std::to_string(pid) + "/task", error)) {
    if (!statusField(thread.path() / "status", "State").starts_with("T")) return false;
    stopped = true;
  }
  return stopped;
}

inline std::vector<pid_t> childrenOf(pid_t parent) {
  std::vector<pid_t> children;
  std::error_code error;
  for (const auto& entry : fs::directory_iterator("/proc", error)) {
    const std::string name = entry.path().filename().string();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    const pid_t pid = std::stoi(name);
    if (statusField(pid, "PPid") == std::to_string(parent) && isRunning(pid)) {
      children.push_back(pid);
    }
  }
  return children;
}

// Reaps `pid` (a child, or an orphan handed to this subreaper) and gives its
// wait status, or nullopt when it did not end in time.
inline std::optional<int> reap(pid_t pid, std::chrono::milliseconds limit = 5000ms) {
  std::optional<int> result;
  waitUntil(
      [&] {
        int status = 0;
        const pid_t done = ::waitpid(pid, &status, WNOHANG);
        if (done == pid) result = status;
        return done != 0;
      },
      limit);
  return result;
}

// True when a process holds a write lock on the file at `path`, seen
// without taking a lock and without following a link.
inline bool isWriteLocked(const fs::path& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return false;
  struct flock lock {};
  lock.l_type = F_WRLCK;
  lock.l_whence = SEEK_SET;
  const bool locked = ::fcntl(fd, F_OFD_GETLK, &lock) == 0 && lock.l_type == F_WRLCK;
  ::close(fd);
  return locked;
}

inline void becomeSubreaper() { ::prctl(PR_SET_CHILD_SUBREAPER, 1); }

// Kills a process and everything it launched, and reaps what it can.
inline void killTree(pid_t pid) {
  if (pid <= 0) return;
  for (pid_t child : childrenOf(pid)) killTree(child);
  ::kill(pid, SIGKILL);
  ::kill(pid, SIGCONT);
  reap(pid, 2000ms);
}

struct SpawnOptions {
  std::vector<std::string> env = {};
  bool closeStdout = false;  // start with descriptor 1 closed
  bool stdoutToClosedPipe = false;
  std::vector<int> blocked = {};  // signals blocked at the start
  std::vector<int> ignored = {};  // signals ignored at the start
  bool extraDescriptor = false;   // an inheritable descriptor 7 stays open
  fs::path cwd = {};              // the working directory, when not this one's
  int cwdFd = -1;                 // the working directory as an open descriptor
};

// A launched process whose standard output and error the test reads.
class Child {
 public:
  Child(const std::vector<std::string>& argv, const SpawnOptions& options = {}) {
    int out[2];
    int err[2];
    ::pipe2(out, O_CLOEXEC);
    ::pipe2(err, O_CLOEXEC);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    if (options.closeStdout) {
      posix_spawn_file_actions_addclose(&actions, 1);
    } else if (options.stdoutToClosedPipe) {
      int closed[2];
      ::pipe2(closed, O_CLOEXEC);
      ::close(closed[0]);
      posix_spawn_file_actions_adddup2(&actions, closed[1], 1);
      closedPipe_ = closed[1];
    } else {
      posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    }
    posix_spawn_file_actions_adddup2(&actions, err[1], 2);
    if (!options.cwd.empty()) posix_spawn_file_actions_addchdir_np(&actions, options.cwd.c_str());
    if (options.cwdFd >= 0) posix_spawn_file_actions_addfchdir_np(&actions, options.cwdFd);
    if (options.extraDescriptor) {
      const int extra = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
      posix_spawn_file_actions_adddup2(&actions, extra, 7);
      extra_ = extra;
    }
    posix_spawnattr_t attributes;
    posix_spawnattr_init(&attributes);
    sigset_t mask;
    sigemptyset(&mask);
    for (int s : options.blocked) sigaddset(&mask, s);
    sigset_t defaults;
    sigfillset(&defaults);
    for (int s : options.ignored) sigdelset(&defaults, s);
    posix_spawnattr_setsigmask(&attributes, &mask);
    posix_spawnattr_setsigdefault(&attributes, &defaults);
    posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
    // Ignored dispositions survive exec; set them here, restore after.
    std::vector<struct sigaction> saved(options.ignored.size());
    for (std::size_t i = 0; i < options.ignored.size(); ++i) {
      struct sigaction ignore {};
      ignore.sa_handler = SIG_IGN;
      ::sigaction(options.ignored[i], &ignore, &saved[i]);
    }
    std::vector<char*> args;
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    std::vector<char*> envp;
    for (const auto& e : options.env) envp.push_back(const_cast<char*>(e.c_str()));
    envp.push_back(nullptr);
    const int error =
        ::posix_spawn(&pid_, argv[0].c_str(), &actions, &attributes, args.data(), envp.data());
    for (std::size_t i = 0; i < options.ignored.size(); ++i) {
      ::sigaction(options.ignored[i], &saved[i], nullptr);
    }
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attributes);
    ::close(out[1]);
    ::close(err[1]);
    out_ = out[0];
    err_ = err[0];
    if (error != 0) pid_ = 0;
  }
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;
  ~Child() {
    if (pid_ > 0 && !status_) killTree(pid_);
    for (int fd : {out_, err_, closedPipe_, extra_}) {
      if (fd >= 0) ::close(fd);
    }
  }

  pid_t pid() const { return pid_; }

  // Reads output until `condition` holds for what has arrived on standard
  // output, or until the limit.
  bool readUntil(const std::function<bool(const std::string&)>& condition,
                 std::chrono::milliseconds limit = 5000ms) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (!condition(out)) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          deadline - std::chrono::steady_clock::now());
      if (left <= 0ms || !pump(static_cast<int>(left.count()))) return condition(out);
    }
    return true;
  }
  bool readUntilContains(const std::string& text, std::chrono::milliseconds limit = 5000ms) {
    return readUntil([&](const std::string& o) { return o.find(text) != std::string::npos; },
                     limit);
  }

  // Waits for the end alone, not for its output to close, which a process
  // it left may hold open; the wait status, or nullopt.
  std::optional<int> awaitEnd(std::chrono::milliseconds limit = 5000ms) {
    waitUntil(
        [&] {
          int status = 0;
          if (!status_ && ::waitpid(pid_, &status, WNOHANG) == pid_) status_ = status;
          return status_.has_value();
        },
        limit);
    return status_;
  }

  // Waits for the end, reading all output; the wait status, or nullopt.
  std::optional<int> finish(std::chrono::milliseconds limit = 10000ms) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (pump(10) || !status_) {
      if (!status_) {
        int status = 0;
        if (::waitpid(pid_, &status, WNOHANG) == pid_) status_ = status;
      }
      if (status_ && !pumpable()) break;
      if (std::chrono::steady_clock::now() >= deadline) break;
    }
    return status_;
  }

  std::string out;
  std::string err;

 private:
  bool pumpable() const { return out_ >= 0 || err_ >= 0; }
  // Reads what is available within `ms`; false once both pipes are closed.
  bool pump(int ms) {
    pollfd fds[2] = {{out_, POLLIN, 0}, {err_, POLLIN, 0}};
    if (!pumpable()) return false;
    if (::poll(fds, 2, ms) <= 0) return true;
    for (int i = 0; i < 2; ++i) {
      if (fds[i].revents == 0) continue;
      int& fd = i == 0 ? out_ : err_;
      char buffer[4096];
      const ssize_t n = ::read(fd, buffer, sizeof buffer);
      if (n <= 0) {
        ::close(fd);
        fd = -1;
      } else {
        (i == 0 ? out : err).append(buffer, static_cast<std::size_t>(n));
      }
    }
    return pumpable();
  }

  pid_t pid_ = 0;
  int out_ = -1;
  int err_ = -1;
  int closedPipe_ = -1;
  int extra_ = -1;
  std::optional<int> status_;
};

inline int countOf(const std::string& text, const std::string& piece) {
  int n = 0;
  for (auto at = text.find(piece); at != std::string::npos; at = text.find(piece, at + 1)) ++n;
  return n;
}

inline bool exitedWith(const std::optional<int>& status, int code) {
  return status && WIFEXITED(*status) && WEXITSTATUS(*status) == code;
}

// A temporary directory holding a copy of a service executable, so that
// its PID file is the test's own. Ends every process of the copy at the end.
class ServiceCopy {
 public:
  explicit ServiceCopy(const fs::path& executable, const std::string& name = "") {
    becomeSubreaper();
    std::string pattern = (fs::temp_directory_path() / "service-XXXXXX").string();
    dir_ = ::mkdtemp(pattern.data());
    exe_ = dir_ / (name.empty() ? executable.filename().string() : name);
    fs::create_directories(exe_.parent_path());
    fs::copy_file(executable, exe_);
  }
  ServiceCopy(const ServiceCopy&) = delete;
  ServiceCopy& operator=(const ServiceCopy&) = delete;
  ~ServiceCopy() {
    for (pid_t pid : processes()) killTree(pid);
    std::error_code error;
    fs::remove_all(dir_, error);
  }

  const fs::path& dir() const { return dir_; }
  const fs::path& exe() const { return exe_; }
  fs::path pidFile() const {
    fs::path p = exe_;
    return p.replace_extension(".pid");
  }
  // The environment a task of this copy's daemon starts with, before what
  // its service passes on.
  // The markers of a task, and the descriptor of its flight recorder
  // region, which a task without listening sockets finds on 3.
  std::vector<std::string> taskMarks() const {
    return {"_pelorant=p_dtask", "p_pidfile=" + pidFile().string(), "SCRIVANE_RECORD_FD=3"};
  }
  pid_t recordedPid() const {
    const std::string text = readFile(pidFile());
    return text.empty() || text.find_first_not_of("0123456789") != std::string::npos
               ? 0
               : std::stoi(text);
  }

  // Runs the master with these arguments and waits for it.
  std::optional<int> master(const std::vector<std::string>& arguments, std::string* out = nullptr,
                            std::string* err = nullptr, SpawnOptions options = {}) {
    std::vector<std::string> argv{exe_.string()};
    argv.insert(argv.end(), arguments.begin(), arguments.end());
    if (options.env.empty()) options.env = {"PATH=/usr/bin:/bin", "HOME=/root", "TZ=UTC"};
    Child child(argv, options);
    const auto status = child.finish();
    if (out != nullptr) *out = child.out;
    if (err != nullptr) *err = child.err;
    return status;
  }

  // Every process that runs this copy's executable.
  std::vector<pid_t> processes() const {
    std::vector<pid_t> found;
    std::error_code error;
    for (const auto& entry : fs::directory_iterator("/proc", error)) {
      const std::string name = entry.path().filename().string();
      if (name.find_first_not_of("0123456789") != std::string::npos) continue;
      std::error_code linkError;
      const auto target = fs::read_symlink(entry.path() / "exe", linkError).string();
      if (target == exe_.string() || target == exe_.string() + " (deleted)") {
        found.push_back(std::stoi(name));
      }
    }
    return found;
  }

  // What "-s status" says now, as its "key: value" lines.
  std::map<std::string, std::string> statusFields() {
    std::string out;
    master({"-s", "status"}, &out);
    return statusReportFields(out);
  }

  // The daemon once it has recorded itself and launched a task.
  pid_t waitForDaemon() {
    pid_t daemon = 0;
    waitUntil([&] {
      daemon = recordedPid();
      return isRunning(daemon) && childrenOf(daemon).size() == 1;
    });
    return daemon;
  }
  // The daemon's one task, once it is not `previous` and has executed. Until
  // its exec, a spawned child still shows the daemon's memory, so its
  // command line and environment read as the daemon's.
  pid_t waitForTask(pid_t daemon, pid_t previous = 0) {
    const auto daemonEnvironment = environOf(daemon);
    pid_t task = 0;
    waitUntil([&] {
      const auto children = childrenOf(daemon);
      task = children.size() == 1 ? children[0] : 0;
      return task != 0 && task != previous && !cmdlineOf(task).empty() &&
             environOf(task) != daemonEnvironment;
    });
    return task;
  }

 private:
  fs::path dir_;
  fs::path exe_;
};

// The daemon role started by hand in the foreground, its output readable;
// `options.env` adds to its environment.
inline std::unique_ptr<Child> foregroundDaemon(const ServiceCopy& copy,
                                               const std::string& args = "",
                                               SpawnOptions options = {}) {
  std::vector<std::string> env{"_pelorant=p_daemon", "p_args=" + args};
  env.insert(env.end(), options.env.begin(), options.env.end());
  options.env = std::move(env);
  return std::make_unique<Child>(std::vector<std::string>{copy.exe().string()}, options);
}

}  // namespace testing_support
