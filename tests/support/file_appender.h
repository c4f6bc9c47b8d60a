// Test helpers for the file appender's tests: the working directory and
// umask changed for a test, numbered lines read back whole, launched
// writer programs, pipes, a configured file appender, and a writer held on
// its lock so that a test decides when it writes.
#pragma once

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <spawn.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <barrier>
#include <cerrno>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <set>
#include <sstream>
#include <system_error>
#include <thread>
#include <vector>

#include "format/text_line.h"
#include "outputs/file/file_sink.h"
#include "support/files.h"
#include "support/log_file.h"
#include "support/sanitizers.h"

extern char** environ;

namespace file_appender_support {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using scrivane::LogEvent;
using scrivane::detail::makeFileAppender;
using syscommon::FileDescriptor;

// The events that may wait unless "queue" says otherwise.
constexpr int designedQueue = 10;

using testing_support::addressSanitizer;
using testing_support::ExclusiveLock;
using testing_support::readFile;
using testing_support::TempDir;
using testing_support::threadSanitizer;
using testing_support::writeFile;

class WorkingDirectory {
 public:
  explicit WorkingDirectory(const fs::path& path) : previous_(fs::current_path()) {
    fs::current_path(path);
  }
  WorkingDirectory(const WorkingDirectory&) = delete;
  WorkingDirectory& operator=(const WorkingDirectory&) = delete;
  ~WorkingDirectory() { fs::current_path(previous_); }

 private:
  fs::path previous_;
};

class Umask {
 public:
  explicit Umask(mode_t mask) : previous_(::umask(mask)) {}
  Umask(const Umask&) = delete;
  Umask& operator=(const Umask&) = delete;
  ~Umask() { ::umask(previous_); }

 private:
  mode_t previous_;
};

using log_file_support::pollUntil;

inline mode_t modeOf(const fs::path& path) {
  struct stat status {};
  if (::stat(path.c_str(), &status) != 0) return 0;
  return status.st_mode & 07777;
}

// What is written to `fd` until its last writer closes it, or, with
// `oneLine`, up to the first newline; at most what comes within the limit.
struct Received {
  std::string data;
  bool ended = false;  // the writers closed it, or the line is complete
};
inline Received readFrom(int fd, bool oneLine, std::chrono::milliseconds limit) {
  Received received;
  const auto deadline = std::chrono::steady_clock::now() + limit;
  char chunk[65536];
  for (;;) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left <= 0ms) return received;
    pollfd ready{fd, POLLIN, 0};
    if (::poll(&ready, 1, static_cast<int>(left.count())) < 0 && errno != EINTR) {
      return received;
    }
    if (ready.revents == 0) continue;
    const ssize_t n = ::read(fd, chunk, oneLine ? 1 : sizeof chunk);
    if (n == 0) {
      received.ended = true;
      return received;
    }
    if (n < 0) {
      if (errno == EAGAIN || errno == EINTR) continue;
      return received;
    }
    received.data.append(chunk, static_cast<std::size_t>(n));
    if (oneLine && received.data.back() == '\n') {
      received.ended = true;
      return received;
    }
  }
}
inline Received readUntilEnd(int fd, std::chrono::milliseconds limit = 30s) {
  return readFrom(fd, false, limit);
}
inline Received readLine(int fd, std::chrono::milliseconds limit = 30s) {
  return readFrom(fd, true, limit);
}

inline LogEvent event(int64_t level, scrivane::ItemList items) {
  return LogEvent{"file.test", std::chrono::system_clock::now(), level, std::move(items)};
}

// Numbered lines carry a payload whose length follows from the number, so
// a line cut short or glued to another does not read back.
using log_file_support::payloadOf;

inline LogEvent numbered(const std::string& tag, long i) {
  return event(scrivane::Info, {tag, i, payloadOf(tag, i)});
}

inline std::string formatted(const std::vector<LogEvent>& events) {
  std::string text;
  for (const auto& e : events) scrivane::detail::formatTo(text, e);
  return text;
}

using log_file_support::messageOf;

// Checks that every line of `text` is a whole numbered line of `category`,
// and that each tag's numbers run 0, 1, 2, ... in order; counts them by tag.
inline testing::AssertionResult readNumbered(const std::string& text, std::string_view category,
                                             std::map<std::string, long>& counts) {
  if (!text.empty() && text.back() != '\n') {
    return testing::AssertionFailure() << "the text ends inside a line";
  }
  std::istringstream lines(text);
  for (std::string line; std::getline(lines, line);) {
    const auto numbered = log_file_support::numberedLine(line, category);
    if (!numbered) return testing::AssertionFailure() << "not a whole line: " << line;
    const auto& [tag, number] = *numbered;
    if (number != counts[tag]) {
      return testing::AssertionFailure()
             << "tag " << tag << ": " << number << " where " << counts[tag] << " was next";
    }
    ++counts[tag];
  }
  return testing::AssertionSuccess();
}

// A launched process, killed and reaped if the test has not reaped it.
class Child {
 public:
  // Runs argv[0], looked up on PATH; its standard output goes to `out`
  // when given. `environment` replaces this process's environment when given.
  explicit Child(const std::vector<std::string>& argv, int out = -1,
                 const std::vector<std::string>* environment = nullptr) {
    std::vector<char*> pointers;
    for (const auto& arg : argv) pointers.push_back(const_cast<char*>(arg.c_str()));
    pointers.push_back(nullptr);
    std::vector<char*> variables;
    if (environment != nullptr) {
      for (const auto& entry : *environment) variables.push_back(const_cast<char*>(entry.c_str()));
      variables.push_back(nullptr);
    }
    posix_spawn_file_actions_t actions;
    ::posix_spawn_file_actions_init(&actions);
    if (out >= 0) ::posix_spawn_file_actions_adddup2(&actions, out, STDOUT_FILENO);
    error_ = ::posix_spawnp(&pid_, pointers[0], &actions, nullptr, pointers.data(),
                            environment != nullptr ? variables.data() : environ);
    ::posix_spawn_file_actions_destroy(&actions);
    if (error_ != 0) pid_ = 0;
  }
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;
  ~Child() {
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
  }

  int spawnError() const { return error_; }

  // The wait status, once the process ends within the limit.
  std::optional<int> wait(std::chrono::milliseconds limit = 30s) {
    if (pid_ <= 0) return {};
    int status = 0;
    const bool ended = pollUntil([&] { return ::waitpid(pid_, &status, WNOHANG) == pid_; }, limit);
    if (!ended) return {};
    pid_ = 0;
    return status;
  }

 private:
  pid_t pid_ = 0;
  int error_ = 0;
};

inline bool exitedCleanly(std::optional<int> status) {
  return status && WIFEXITED(*status) && WEXITSTATUS(*status) == 0;
}

inline std::vector<std::string> writerArgs(std::vector<std::string> args) {
  args.insert(args.begin(), FILE_WRITER);
  return args;
}

struct Pipe {
  Pipe() {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) {
      throw std::system_error(errno, std::generic_category(), "pipe2");
    }
    read = FileDescriptor(fds[0]);
    write = FileDescriptor(fds[1]);
  }
  FileDescriptor read;
  FileDescriptor write;
};

// A configured appender of type "file"; closed through its logger, as the
// registry keeps it for the life of the process. Existing loggers never
// change, so each call takes names no earlier call took.
inline scrivane::Logger& configureFile(const std::string& prefix,
                                       std::map<std::string, scrivane::Item, std::less<>> options) {
  static std::atomic<int> calls = 0;
  const std::string name = prefix + "." + std::to_string(++calls);
  scrivane::LoggersConfig config;
  config.Appenders[name] = {"file", std::move(options)};
  config.Categories[name] = {"info", {name}};
  scrivane::Configure(config);
  return scrivane::GetLogger(name);
}

// Every line of a writer's run, counted by tag; fails on a torn line.
inline std::map<std::string, long> countsIn(const fs::path& path) {
  std::map<std::string, long> counts;
  EXPECT_TRUE(readNumbered(readFile(path), "writer", counts));
  return counts;
}

// The resident memory of this process, in bytes.
inline long residentBytes() {
  std::ifstream status("/proc/self/status");
  for (std::string line; std::getline(status, line);) {
    if (line.starts_with("VmRSS:")) return std::stol(line.substr(6)) * 1024;
  }
  return -1;
}

// This process's environment, with the leak check of AddressSanitizer off:
// a child forked from a threaded process holds memory that only the
// parent's other threads refer to, which the check cannot see.
inline std::vector<std::string> withoutLeakCheck() {
  std::vector<std::string> entries;
  std::string asan = "ASAN_OPTIONS=detect_leaks=0";
  for (char** entry = environ; *entry != nullptr; ++entry) {
    const std::string_view variable = *entry;
    if (variable.starts_with("ASAN_OPTIONS=")) {
      asan = std::string(variable) + ":detect_leaks=0";
    } else {
      entries.emplace_back(variable);
    }
  }
  entries.push_back(asan);
  return entries;
}

// A directory another user may write in; CI runs as root.
inline void openToAll(const TempDir& dir) { fs::permissions(dir.path(), fs::perms::all); }

// A rotating appender takes a shared lock on its lock file before each
// write; the test holds that lock exclusively, and so decides when the
// writer gets on.
class HeldWriter : public testing::Test {
 protected:
  void SetUp() override {
    lock.emplace(path.string() + ".lock");
    ASSERT_TRUE(lock->held());
    struct stat status {};
    ASSERT_EQ(::fstat(lock->fd(), &status), 0);
    lockInode = status.st_ino;
    appender = makeFileAppender(
        {"file",
         {{"file", path.string()}, {"max_size", int64_t{1} << 40}, {"queue", queueOption()}}});
    for (int i = 0; i <= waiting(); ++i) queued.push_back(numbered("q", i));
  }

  // The option "queue" given, and how many events it lets wait.
  virtual scrivane::Item queueOption() const { return int64_t{designedQueue}; }
  virtual int waiting() const { return designedQueue; }

  void TearDown() override {
    startReading();
    if (appender) appender->Close();
  }

  // Returns once the writer waits for the lock to write one line.
  void holdWriter() {
    const LogEvent heldLine = event(scrivane::Info, {"held"});
    expected = formatted({heldLine});
    appender->Append(heldLine);
    ASSERT_TRUE(pollUntil([&] { return writerWaitsForLock(); }))
        << "the writer never waited for the lock";
  }

  // /proc/locks lists a waiting request with "->" before it.
  bool writerWaitsForLock() const {
    std::ifstream locks("/proc/locks");
    // Appended piece by piece: GCC 12 warns falsely (-Wrestrict) of `+` here.
    std::string inode = ":";
    inode += std::to_string(lockInode);
    inode += ' ';
    for (std::string line; std::getline(locks, line);) {
      if (line.find("->") != std::string::npos && line.find(inode) != std::string::npos) {
        return true;
      }
    }
    return false;
  }

  // Lets the writer on.
  void startReading() { lock.reset(); }

  Received stopReading() const { return {readFile(path), true}; }

  const TempDir dir;
  const fs::path path = dir / "held.log";
  std::optional<ExclusiveLock> lock;
  ino_t lockInode = 0;
  std::shared_ptr<scrivane::LoggerAppender> appender;
  std::vector<LogEvent> queued;  // waiting() + 1 events
  std::string expected;
};

struct QueueCase {
  scrivane::Item option;
  int waiting;
};
// Names the case in the test's listing instead of its bytes.
inline void PrintTo(const QueueCase& c, std::ostream* out) {
  const char* quote = c.option.text() != nullptr ? "\"" : "";
  *out << "queue " << quote << c.option << quote << ", " << c.waiting << " waiting";
}

class HeldWriterQueue : public HeldWriter, public testing::WithParamInterface<QueueCase> {
 protected:
  scrivane::Item queueOption() const override { return GetParam().option; }
  int waiting() const override { return GetParam().waiting; }
};

}  // namespace file_appender_support
