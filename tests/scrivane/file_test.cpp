// The file appender: where its lines go, their order and integrity, when a
// caller waits, what Close and the end of a program write, and what a
// launched process or a signal sees of the writer.
#include "file.h"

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
#include <optional>
#include <set>
#include <sstream>
#include <system_error>
#include <thread>
#include <vector>

#include "text_line.h"
#include "log_file_support.h"
#include "support/files.h"
#include "support/sanitizers.h"

#include <nlohmann/json.hpp>

// POSIX leaves this declaration to the program. Child hands the array on when it is given no
// environment of its own, and withoutLeakCheck copies its entries.
extern char** environ;

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using scrivane::LogEvent;
using scrivane::detail::FileDescriptor;
using scrivane::detail::makeFileAppender;

// The events that may wait unless "queue" says otherwise.
constexpr int designedQueue = 10;

using testing_support::addressSanitizer;
using testing_support::readFile;
using testing_support::TempDir;
using testing_support::threadSanitizer;
using testing_support::writeFile;

// Enters a directory for one scope and goes back on destruction. The working directory belongs to
// the whole process, so other threads see the change too. Declare it after the TempDir it enters:
// it is then destroyed first, and the process has left the directory by the time the TempDir goes.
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

// Sets the file mode mask for one scope. umask has no call that only reads, so the old mask is
// what the setting call returns. The mask is process-wide and also holds for files that other
// threads create meanwhile.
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

// Gives the permission bits with setuid, setgid and sticky, without the file type. A failed stat
// gives 0, which equals none of the modes the tests expect, so a missing file shows up as a
// mismatch.
mode_t modeOf(const fs::path& path) {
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
// Polls and reads until end, newline, error or deadline, and hands back whatever came so far; only
// the first two set `ended`. The deadline is fixed once at the start, so a writer that sends a
// little at a time cannot stretch the limit.
Received readFrom(int fd, bool oneLine, std::chrono::milliseconds limit) {
  Received received;
  const auto deadline = std::chrono::steady_clock::now() + limit;
  char chunk[65536];
  for (;;) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    // The remainder is cut to whole milliseconds, so less than one counts as expired. Leaving here
    // also keeps poll's timeout positive; a negative one would wait without end.
    if (left <= 0ms) return received;
    pollfd ready{fd, POLLIN, 0};
    // An interrupted poll leaves revents at 0, so the next check goes round again with the
    // remaining time worked out afresh.
    if (::poll(&ready, 1, static_cast<int>(left.count())) < 0 && errno != EINTR) {
      return received;
    }
    if (ready.revents == 0) continue;
    // In line mode one byte is taken at a time, so nothing after the newline is drawn out of the
    // pipe and lost to a later reader.
    const ssize_t n = ::read(fd, chunk, oneLine ? 1 : sizeof chunk);
    // poll reports a hang-up even though only POLLIN was asked for. The read then returns 0 once
    // the pipe is drained and no write end is open in any process.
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
Received readUntilEnd(int fd, std::chrono::milliseconds limit = 30s) {
  return readFrom(fd, false, limit);
}
Received readLine(int fd, std::chrono::milliseconds limit = 30s) {
  return readFrom(fd, true, limit);
}

LogEvent event(int64_t level, scrivane::ItemList items) {
  return LogEvent{"file.test", std::chrono::system_clock::now(), level,
                  std::move(items)};
}

// Numbered lines carry a payload whose length follows from the number, so
// a line cut short or glued to another does not read back.
using log_file_support::payloadOf;

LogEvent numbered(const std::string& tag, long i) {
  return event(scrivane::Info, {tag, i, payloadOf(tag, i)});
}

// Renders events with the library's own formatter, so tests that compare with it check order and
// completeness, not the layout. Each event carries the time it was built with, so this may run
// before or after the event is logged.
std::string formatted(const std::vector<LogEvent>& events) {
  std::string text;
  for (const auto& e : events) scrivane::detail::formatTo(text, e);
  return text;
}

using log_file_support::messageOf;

// Checks that every line of `text` is a whole numbered line of `category`,
// and that each tag's numbers run 0, 1, 2, ... in order; counts them by tag.
testing::AssertionResult readNumbered(const std::string& text,
                                      std::string_view category,
                                      std::map<std::string, long>& counts) {
  // getline would hand out an unfinished last line like any other, so the cut is caught here.
  // Empty text passes and counts nothing, which is why callers must check `counts` as well.
  if (!text.empty() && text.back() != '\n') {
    return testing::AssertionFailure() << "the text ends inside a line";
  }
  std::istringstream lines(text);
  for (std::string line; std::getline(lines, line);) {
    const auto numbered = log_file_support::numberedLine(line, category);
    if (!numbered) return testing::AssertionFailure() << "not a whole line: " << line;
    const auto& [tag, number] = *numbered;
    // A tag seen for the first time starts at 0 through operator[]. After a0 and a1 the next must
    // be a2: a3 fails as a gap and a second a1 as a repeat. Lines missing at the end of a run
    // leave no gap and show only in the final count.
    if (number != counts[tag]) {
      return testing::AssertionFailure()
             << "tag " << tag << ": " << number << " where " << counts[tag]
             << " was next";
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
    // posix_spawnp wants arrays of char* closed by a null pointer. The pointers borrow from `argv`
    // and `environment`, which outlive the call, so nothing is copied.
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
    // dup2 leaves the copy without close-on-exec. A pipe end opened with O_CLOEXEC therefore
    // reaches the program as standard output only, and the original closes at exec.
    if (out >= 0) ::posix_spawn_file_actions_adddup2(&actions, out, STDOUT_FILENO);
    // The error number is the return value, not errno, so it is kept for spawnError.
    error_ = ::posix_spawnp(&pid_, pointers[0], &actions, nullptr, pointers.data(),
                            environment != nullptr ? variables.data() : environ);
    ::posix_spawn_file_actions_destroy(&actions);
    // After a failed launch the pid has no defined value. Zero stands for "no child", which makes
    // both wait and the destructor leave it alone.
    if (error_ != 0) pid_ = 0;
  }
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;
  // Ends a child that no wait has reaped, so a failed assertion leaves no process running on. The
  // waitpid after the kill keeps a zombie from staying behind.
  ~Child() {
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
  }

  int spawnError() const { return error_; }

  // The wait status, once the process ends within the limit.
  std::optional<int> wait(std::chrono::milliseconds limit = 30s) {
    // An empty result has three causes: the launch failed, the child was reaped by an earlier
    // call, or it is still running at the limit. In the last case wait may be called again.
    if (pid_ <= 0) return {};
    int status = 0;
    // With WNOHANG waitpid gives 0 while the child runs, so only a return equal to the pid means
    // that it ended and `status` is filled in.
    const bool ended = pollUntil(
        [&] { return ::waitpid(pid_, &status, WNOHANG) == pid_; }, limit);
    if (!ended) return {};
    // Once reaped, the pid may be given to another process, so it is forgotten here and the
    // destructor cannot kill a stranger.
    pid_ = 0;
    return status;
  }

 private:
  pid_t pid_ = 0;
  int error_ = 0;
};

// No status, as after a timeout, and death by a signal both count as unclean, so one check covers
// a hang, a crash and a non-zero exit.
bool exitedCleanly(std::optional<int> status) {
  return status && WIFEXITED(*status) && WEXITSTATUS(*status) == 0;
}

// Puts the writer program in front of its arguments. FILE_WRITER must expand to a string literal,
// because the skip messages further down join it to the literals beside it.
std::vector<std::string> writerArgs(std::vector<std::string> args) {
  args.insert(args.begin(), FILE_WRITER);
  return args;
}

// Both ends are close-on-exec, so a child gets only the copy made for its standard output. A test
// must reset its own write end after the launch; while that stays open, a read to the end cannot
// finish.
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
scrivane::Logger& configureFile(const std::string& prefix,
                                std::map<std::string, scrivane::Item, std::less<>> options) {
  // One counter serves every prefix, so the numbers of a single prefix may have gaps, but no full
  // name comes twice. It is atomic, so two threads calling at once would also get different names.
  static std::atomic<int> calls = 0;
  const std::string name = prefix + "." + std::to_string(++calls);
  scrivane::LoggersConfig config;
  // Appender and category share the name, and the category lists this appender alone. Tests can
  // therefore reach it as the logger's first appender and close it there.
  config.Appenders[name] = {"file", std::move(options)};
  config.Categories[name] = {"info", {name}};
  scrivane::Configure(config);
  return scrivane::GetLogger(name);
}

}  // namespace

TEST(FilePath, WithoutTextTheFileIsDefaultLogInTheWorkingDirectory) {
  struct Case {
    std::string name;
    std::map<std::string, scrivane::Item, std::less<>> options;
  };
  // An option "file" that is missing or holds something other than text has to end at the default
  // name. Another option with a path in it must not be taken for the file.
  const std::vector<Case> cases{
      {"absent", {}},
      {"other option only", {{"path", "elsewhere.log"}}},
      {"integer", {{"file", 42}}},
      {"bool", {{"file", true}}},
      {"real", {{"file", 2.5}}},
      {"error code", {{"file", std::make_error_code(std::errc::io_error)}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const TempDir dir;
    // Entered before the appender is configured, because the relative default path is resolved
    // against the directory of that moment.
    const WorkingDirectory inside(dir.path());
    auto& logger = configureFile("default.path", c.options);
    ASSERT_EQ(logger.appenders.size(), 1U);
    EXPECT_EQ(logger.appenders[0]->GetName(), "default.log");
    logger.Info("case", c.name);
    logger.appenders[0]->Close();
    // The exact set also rules out stray files, such as one named after the integer 42 or
    // "elsewhere.log".
    EXPECT_EQ(dir.entries(), std::set<std::string>{"default.log"});
    EXPECT_NE(readFile(dir / "default.log").find(" - case " + c.name + "\n"),
              std::string::npos);
  }
}

TEST(FilePath, MissingDirectoriesExistOnceConfigureReturns) {
  struct Case {
    mode_t umask;
    mode_t directoryMode;
    mode_t fileMode;
  };
  // The modes are 0755 for directories and 0644 for files with the mask's bits taken away. Under
  // 027 that gives 0750 and 0640. Under 002 nothing changes, as neither mode has the group write
  // bit in the first place.
  const std::vector<Case> cases{
      {022, 0755, 0644}, {002, 0755, 0644}, {027, 0750, 0640}, {077, 0700, 0600}};
  for (const auto& c : cases) {
    // Spells the mask in octal by its two digits: 027 is 23 in decimal, 23 / 8 is 2 and 23 % 8 is
    // 7.
    SCOPED_TRACE("umask 0" + std::to_string(c.umask / 8) + std::to_string(c.umask % 8));
    const TempDir dir;
    const Umask mask(c.umask);
    // The "." component names no directory of its own, so creating the parents one after another
    // has to get past it.
    auto& logger = configureFile("made.dirs",
                                 {{"file", (dir / "a/./b/c/x.log").string()}});
    // Checked before anything is logged, so directories and file must come from Configure itself
    // and not from the first write.
    for (const char* made : {"a", "a/b", "a/b/c"}) {
      SCOPED_TRACE(made);
      EXPECT_TRUE(fs::is_directory(dir / made));
      EXPECT_EQ(modeOf(dir / made), c.directoryMode);
    }
    EXPECT_TRUE(fs::is_regular_file(dir / "a/b/c/x.log"));
    EXPECT_EQ(modeOf(dir / "a/b/c/x.log"), c.fileMode);
    logger.Info("after");
    logger.appenders.at(0)->Close();
    EXPECT_NE(readFile(dir / "a/b/c/x.log").find(" - after\n"), std::string::npos);
  }
}

TEST(FilePath, ExistingFileKeepsItsContentAndLinesFollowIt) {
  const TempDir dir;
  const fs::path path = dir / "kept.log";
  writeFile(path, "an earlier line\n");
  const std::vector<LogEvent> events{event(scrivane::Info, {"one"}),
                                     event(scrivane::Warn, {"two", 2})};
  const auto appender = makeFileAppender({"file", {{"file", path.string()}}});
  for (const auto& e : events) appender->Append(e);
  appender->Close();
  EXPECT_EQ(readFile(path), "an earlier line\n" + formatted(events));
}

TEST(FilePath, EmptyPathCreatesNothingAndDropsLinesWithoutBlocking) {
  const TempDir dir;
  const WorkingDirectory inside(dir.path());
  const auto appender = makeFileAppender({"file", {{"file", ""}}});
  EXPECT_EQ(appender->GetName(), "");
  // Thirty events are three times the default queue. If they were kept with nothing taking them
  // off, this loop would hang instead of reaching Close.
  for (int i = 0; i < 3 * designedQueue; ++i) appender->Append(numbered("e", i));
  appender->Close();
  EXPECT_TRUE(dir.entries().empty());
}

TEST(FileLines, OneThreadsLinesAreWholeInCallOrderWithoutColour) {
  const TempDir dir;
  const fs::path path = dir / "order.log";
  std::vector<LogEvent> events;
  for (int i = 0; i < 1000; ++i) {
    const int64_t level = scrivane::Error + i % 5;
    // Every third event goes through a format string, with a run of 0 to 297 letters, so line
    // lengths vary widely. The others are plain items, among them a real number.
    events.push_back(i % 3 == 0 ? event(level, {"%d:%s", i, std::string(i % 300, 'p')})
                                : event(level, {"line", i, i * 0.5}));
  }
  const auto appender = makeFileAppender({"file", {{"file", path.string()}}});
  for (const auto& e : events) appender->Append(e);
  appender->Close();
  const std::string text = readFile(path);
  // Compared inside EXPECT_TRUE, so that a failure prints the message and not both texts in full.
  EXPECT_TRUE(text == formatted(events)) << "the file differs from the lines logged";
  // The escape character begins a terminal colour sequence; none may reach the file at any of the
  // levels used.
  EXPECT_EQ(text.find('\x1b'), std::string::npos);
}

// With "layout" "json" each line is one JSON object, in call order, whatever
// the message holds: newlines, quotes, controls, invalid UTF-8 (as U+FFFD).
TEST(FileLines, JsonLayoutWritesOneParsableObjectPerLine) {
  const TempDir dir;
  const fs::path path = dir / "json.log";
  const auto appender =
      makeFileAppender({"file", {{"file", path.string()}, {"layout", "json"}}});
  const std::vector<std::pair<std::string, std::string>> messages = {
      {"plain", "plain"},
      {"two\nlines", "two\nlines"},
      {"a \"quote\" and \\", "a \"quote\" and \\"},
      {"\x01\xff", "\x01\xef\xbf\xbd"},
  };
  for (const auto& [logged, parsed] : messages) appender->Append(event(scrivane::Warn, {logged}));
  appender->Close();
  std::istringstream lines(readFile(path));
  std::size_t n = 0;
  for (std::string line; std::getline(lines, line); ++n) {
    // Guards the index used below. A raw newline inside an object would yield more lines than
    // messages, and a fragment would not parse either.
    ASSERT_LT(n, messages.size()) << line;
    const auto object = nlohmann::json::parse(line);
    EXPECT_EQ(object.at("level"), "WARN");
    EXPECT_EQ(object.at("message"), messages[n].second);
  }
  EXPECT_EQ(n, messages.size());
}

// More callers than slots keep a small queue full, so most of them wait and
// are woken in turn; a large one takes long batches.
class ManyCallers : public testing::TestWithParam<int64_t> {};

// Twelve threads append 2000 numbered lines each. readNumbered proves that each thread's lines are
// whole and in its own order; how the threads interleave is left open.
TEST_P(ManyCallers, LoseNothingAndKeepTheirOwnOrder) {
  const TempDir dir;
  const fs::path path = dir / "callers.log";
  constexpr int callers = 12;
  constexpr long lines = 2000;
  {
    const auto appender =
        makeFileAppender({"file", {{"file", path.string()}, {"queue", GetParam()}}});
    // Releases the callers together, so that they compete for the queue from the first line and do
    // not run one after another as they are started.
    std::barrier start(callers);
    std::vector<std::jthread> threads;
    for (int t = 0; t < callers; ++t) {
      threads.emplace_back([&, tag = std::string(1, static_cast<char>('a' + t))] {
        start.arrive_and_wait();
        for (long i = 0; i < lines; ++i) appender->Append(numbered(tag, i));
      });
    }
    // Every Append must have returned before Close begins, since Close turns away callers that are
    // still waiting, and their lines would be missing from the counts.
    for (auto& thread : threads) thread.join();
    appender->Close();
  }
  std::map<std::string, long> counts;
  EXPECT_TRUE(readNumbered(readFile(path), "file.test", counts));
  // A tag whose lines were all lost would not appear in the map at all, so the number of tags is
  // checked before the count of each.
  EXPECT_EQ(counts.size(), static_cast<std::size_t>(callers));
  for (const auto& [tag, count] : counts) EXPECT_EQ(count, lines) << "tag " << tag;
}

INSTANTIATE_TEST_SUITE_P(FileLines, ManyCallers, testing::Values(1, designedQueue, 8192));

// The writer holds no line once callers stop: a burst into a long queue is
// in the file, whole and in order, without Close or another line to push it.
TEST(FileLines, ABurstIsInTheFileWhenItsCallersPause) {
  const TempDir dir;
  const fs::path path = dir / "burst.log";
  constexpr int callers = 4;
  constexpr long lines = 3000;
  const auto appender =
      makeFileAppender({"file", {{"file", path.string()}, {"queue", int64_t{8192}}}});
  std::uintmax_t bytes = 0;
  std::vector<std::jthread> threads;
  for (int t = 0; t < callers; ++t) {
    const std::string tag(1, static_cast<char>('a' + t));
    // Adds up the size the file must reach. The threads build their own events later, with other
    // times, so the sum holds only as long as the time in a line has a fixed width.
    for (long i = 0; i < lines; ++i) bytes += formatted({numbered(tag, i)}).size();
    // The tag is captured by value because the string ends with this pass of the loop while the
    // thread is still using it.
    threads.emplace_back([&appender, tag] {
      for (long i = 0; i < lines; ++i) appender->Append(numbered(tag, i));
    });
  }
  for (auto& thread : threads) thread.join();
  // Watches the size while the appender stays open. If the file cannot be queried, file_size gives
  // the largest value of its type, which does not match the sum, so polling goes on.
  EXPECT_TRUE(pollUntil([&] {
    std::error_code ignored;
    return fs::file_size(path, ignored) == bytes;
  })) << "lines of the burst stay out of the file";
  std::map<std::string, long> counts;
  EXPECT_TRUE(readNumbered(readFile(path), "file.test", counts));
  EXPECT_EQ(counts, (std::map<std::string, long>{
                        {"a", lines}, {"b", lines}, {"c", lines}, {"d", lines}}));
  // Comes after the checks on purpose: Close writes out what is queued and would hide a line the
  // writer was still holding.
  appender->Close();
}

TEST(FileLines, TwoAppendersOnOnePathLoseAndTearNothing) {
  const TempDir dir;
  const std::string path = (dir / "shared.log").string();
  constexpr long lines = 3000;
  {
    const auto first = makeFileAppender({"file", {{"file", path}}});
    const auto second = makeFileAppender({"file", {{"file", path}}});
    std::barrier start(2);
    // Each thread closes its own appender when it is done, so one may close while the other still
    // writes to the same file. The threads are declared last in the block and so are joined before
    // the barrier and appenders go, and before the file is read.
    const auto logTo = [&](scrivane::LoggerAppender& appender, std::string tag) {
      start.arrive_and_wait();
      for (long i = 0; i < lines; ++i) appender.Append(numbered(tag, i));
      appender.Close();
    };
    std::jthread a(logTo, std::ref(*first), "a");
    std::jthread b(logTo, std::ref(*second), "b");
  }
  std::map<std::string, long> counts;
  EXPECT_TRUE(readNumbered(readFile(path), "file.test", counts));
  EXPECT_EQ(counts, (std::map<std::string, long>{{"a", lines}, {"b", lines}}));
}

TEST(FileLines, TwoProcessesOnOnePathLoseAndTearNothing) {
  const TempDir dir;
  const std::string path = (dir / "shared.log").string();
  constexpr long lines = 5000;
  // Both programs are launched before either is waited for, so that their writes can overlap.
  Child a(writerArgs({"path=" + path, "tag=a", "count=" + std::to_string(lines)}));
  Child b(writerArgs({"path=" + path, "tag=b", "count=" + std::to_string(lines)}));
  ASSERT_EQ(a.spawnError(), 0);
  ASSERT_EQ(b.spawnError(), 0);
  EXPECT_TRUE(exitedCleanly(a.wait()));
  EXPECT_TRUE(exitedCleanly(b.wait()));
  std::map<std::string, long> counts;
  EXPECT_TRUE(readNumbered(readFile(path), "writer", counts));
  EXPECT_EQ(counts, (std::map<std::string, long>{{"a", lines}, {"b", lines}}));
}

// A rotating appender takes a shared lock on its lock file before each
// write; the test holds that lock exclusively, and so decides when the
// writer gets on.
class HeldWriter : public testing::Test {
 protected:
  // Takes the lock before the appender exists, so the writer has no chance to write ahead of the
  // test. A fatal failure here leaves `appender` null, which TearDown allows for.
  void SetUp() override {
    lock = FileDescriptor(
        ::open((path.string() + ".lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600));
    ASSERT_TRUE(lock);
    // The other members are zero: start and length 0 cover the whole file, and open file
    // description locks require a pid of 0. Such a lock belongs to the open description and not to
    // the process, so it can hold up a writer thread in this same process.
    struct flock exclusive {};
    exclusive.l_type = F_WRLCK;
    exclusive.l_whence = SEEK_SET;
    ASSERT_EQ(::fcntl(lock.get(), F_OFD_SETLK, &exclusive), 0);
    struct stat status {};
    ASSERT_EQ(::fstat(lock.get(), &status), 0);
    lockInode = status.st_ino;
    // The huge "max_size" is there to make the appender a rotating one, which uses the lock file;
    // these tests write far too little to reach it.
    appender = makeFileAppender({"file",
                                 {{"file", path.string()},
                                  {"max_size", int64_t{1} << 40},
                                  {"queue", queueOption()}}});
    // One event more than the queue holds: with room for 10 these are q0 to q10, and q10 is the
    // one that has to wait. The virtual calls reach the derived fixture because SetUp runs after
    // construction.
    for (int i = 0; i <= waiting(); ++i) queued.push_back(numbered("q", i));
  }

  // The option "queue" given, and how many events it lets wait.
  virtual scrivane::Item queueOption() const { return int64_t{designedQueue}; }
  virtual int waiting() const { return designedQueue; }

  // The lock has to go first. Close waits for the writer, and the writer waits for the lock, so
  // the other order would hang. Tests that already released the lock or closed the appender pass
  // through here again without effect.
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

  // A file has no end signal to wait for, so `ended` is simply true. Call it after Close has
  // returned, or the text may still be growing.
  Received stopReading() const { return {readFile(path), true}; }

  const TempDir dir;
  // Built from `dir`, which must therefore stay declared above it.
  const fs::path path = dir / "held.log";
  FileDescriptor lock;
  ino_t lockInode = 0;
  std::shared_ptr<scrivane::LoggerAppender> appender;
  std::vector<LogEvent> queued;  // waiting() + 1 events
  std::string expected;
};

// Pairs the value given for "queue" with the number of events that must then be able to wait. The
// two differ where the value is not accepted: 0 and the text "64" both lead to 10.
struct QueueCase {
  scrivane::Item option;
  int waiting;
};
// Names the case in the test's listing instead of its bytes.
void PrintTo(const QueueCase& c, std::ostream* out) {
  // Only text gets quotes, so the listing tells the string "64" from a number.
  const char* quote = c.option.text() != nullptr ? "\"" : "";
  *out << "queue " << quote << c.option << quote << ", " << c.waiting << " waiting";
}

class HeldWriterQueue : public HeldWriter, public testing::WithParamInterface<QueueCase> {
 protected:
  scrivane::Item queueOption() const override { return GetParam().option; }
  int waiting() const override { return GetParam().waiting; }
};

// With a queue of 1 the writer holds "held", q0 is taken in and its Append returns, and the Append
// of q1 waits until the lock is released. Afterwards the file must read held, q0, q1.
TEST_P(HeldWriterQueue, AnAppendWaitsOnlyOnceTheQueueIsFull) {
  const int full = waiting();
  ASSERT_NO_FATAL_FAILURE(holdWriter());
  std::atomic<int> returned = 0;
  std::jthread caller([&] {
    for (const auto& e : queued) {
      appender->Append(e);
      ++returned;
    }
  });
  EXPECT_TRUE(pollUntil([&] { return returned == full; }));
  // That a call keeps waiting can only be seen by giving it time: 200 ms pass, in which the count
  // must not go beyond the queue's length.
  EXPECT_FALSE(pollUntil([&] { return returned > full; }, 200ms))
      << "an Append returned while " << full << " events were waiting";
  startReading();
  EXPECT_TRUE(pollUntil([&] { return returned == full + 1; }));
  caller.join();
  appender->Close();
  const Received got = stopReading();
  EXPECT_TRUE(got.ended);
  EXPECT_TRUE(got.data == expected + formatted(queued)) << "lines lost or out of order";
}

// A value out of range falls back to the designed queue.
INSTANTIATE_TEST_SUITE_P(FileQueue, HeldWriterQueue,
                         testing::Values(QueueCase{int64_t{1}, 1},
                                         QueueCase{int64_t{designedQueue}, designedQueue},
                                         QueueCase{int64_t{8192}, 8192},
                                         QueueCase{int64_t{0}, designedQueue},
                                         QueueCase{std::string("64"), designedQueue}));

TEST_F(HeldWriter, CloseWritesWhatWaitsAndTurnsAwayAWaitingCaller) {
  ASSERT_NO_FATAL_FAILURE(holdWriter());
  // Everything but the last event fits in the queue, so these Appends return on the test's own
  // thread although the writer is held.
  const std::vector<LogEvent> accepted(queued.begin(), queued.end() - 1);
  for (const auto& e : accepted) appender->Append(e);
  std::atomic<bool> lastReturned = false;
  std::jthread last([&] {
    appender->Append(queued.back());
    lastReturned = true;
  });
  EXPECT_FALSE(pollUntil([&] { return lastReturned.load(); }, 200ms));

  std::atomic<bool> closed = false;
  // Close needs a thread of its own: it returns only once the queue is written, and the test
  // releases the lock further down.
  std::jthread closer([&] {
    appender->Close();
    closed = true;
  });
  EXPECT_TRUE(pollUntil([&] { return lastReturned.load(); }))
      << "a caller waiting for room still waits after Close began";
  // The lock is still held, so the queued events cannot be in the file yet and a finished Close
  // would have left them behind.
  EXPECT_FALSE(closed) << "Close returned while events were still waiting";
  startReading();
  EXPECT_TRUE(pollUntil([&] { return closed.load(); }));
  const Received got = stopReading();
  EXPECT_TRUE(got.ended);
  // q10 must be absent: its caller was let go by Close, but its event was not taken in.
  EXPECT_TRUE(got.data == expected + formatted(accepted)) << "lines lost or out of order";
}

TEST(FileClose, LaterClosesAndAppendsDoNothing) {
  const TempDir dir;
  const fs::path path = dir / "closed.log";
  const std::vector<LogEvent> events{numbered("c", 0), numbered("c", 1)};
  const auto appender = makeFileAppender({"file", {{"file", path.string()}}});
  for (const auto& e : events) appender->Append(e);
  appender->Close();
  // Read before the second Close, so the lines are shown to come from the first one.
  EXPECT_EQ(readFile(path), formatted(events));
  appender->Close();
  // More than fit in the queue: a queued one would leave the caller waiting.
  for (int i = 0; i < 3 * designedQueue; ++i) appender->Append(numbered("late", i));
  appender->Close();
  EXPECT_EQ(readFile(path), formatted(events));
  EXPECT_EQ(appender->GetName(), path.string());
}

// Eight threads close one appender while four are logging. Each caller's lines must form an
// unbroken run from 0, so once one of its lines is dropped, no later one may get in.
TEST(FileClose, ConcurrentClosesWhileCallersLogKeepWholePrefixes) {
  const TempDir dir;
  const fs::path path = dir / "race.log";
  const auto appender = makeFileAppender({"file", {{"file", path.string()}}});
  constexpr int callers = 4;
  constexpr int closers = 8;
  constexpr long perCaller = 20000;
  std::atomic<long> appended = 0;
  std::barrier closeTogether(closers);
  {
    std::vector<std::jthread> threads;
    for (int t = 0; t < callers; ++t) {
      threads.emplace_back([&, tag = std::string(1, static_cast<char>('a' + t))] {
        for (long i = 0; i < perCaller; ++i) {
          appender->Append(numbered(tag, i));
          // Counts calls that returned, including those turned away after a Close, so it says when
          // logging is under way and not what was written.
          ++appended;
        }
      });
    }
    // Waits until the callers are well into their 80000 lines, so that the closes fall in the
    // middle of the stream.
    ASSERT_TRUE(pollUntil([&] { return appended >= 200; }));
    for (int t = 0; t < closers; ++t) {
      threads.emplace_back([&] {
        closeTogether.arrive_and_wait();
        appender->Close();
      });
    }
  }
  std::map<std::string, long> counts;
  EXPECT_TRUE(readNumbered(readFile(path), "file.test", counts));
  long written = 0;
  for (const auto& [tag, count] : counts) written += count;
  EXPECT_GT(written, 0);
}

TEST(FileExit, QueuedLinesAreWrittenWhenTheProgramEnds) {
  for (const std::string end : {"return", "exit"}) {
    SCOPED_TRACE("end by " + end);
    const TempDir dir;
    const fs::path path = dir / "exit.log";
    // A rotating appender takes a shared lock on the lock file before each
    // write: holding it exclusively holds the writer, so the numbered lines
    // are still queued when the program ends.
    const FileDescriptor lock(
        ::open((path.string() + ".lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600));
    ASSERT_TRUE(lock);
    struct flock exclusive {};
    exclusive.l_type = F_WRLCK;
    exclusive.l_whence = SEEK_SET;
    ASSERT_EQ(::fcntl(lock.get(), F_OFD_SETLK, &exclusive), 0);
    // The child's standard output goes in here; its "queued" line tells the test that the numbered
    // lines have been handed over.
    Pipe announce;
    Child child(writerArgs({"path=" + path.string(), "tag=q",
                            "count=" + std::to_string(designedQueue), "max_size=1000000000",
                            "end=" + end, "announce=1"}),
                announce.write.get());
    ASSERT_EQ(child.spawnError(), 0);
    // Without this a child that died before announcing would keep readLine waiting for its full
    // limit, as the pipe would still have a writer.
    announce.write.reset();
    EXPECT_EQ(readLine(announce.read.get()).data, "queued\n");
    // A program that does not wait for its writer is gone by now.
    EXPECT_FALSE(child.wait(200ms));
    // `lock` is const here and cannot be reset, so the range is unlocked by request. The child may
    // then write its lines and end.
    struct flock unlock = exclusive;
    unlock.l_type = F_UNLCK;
    ASSERT_EQ(::fcntl(lock.get(), F_OFD_SETLK, &unlock), 0);
    EXPECT_TRUE(exitedCleanly(child.wait()));

    std::map<std::string, long> counts;
    EXPECT_TRUE(readNumbered(readFile(path), "writer", counts));
    EXPECT_EQ(counts, (std::map<std::string, long>{{"q", designedQueue}}));
  }
}

TEST(FileExit, ThreadStillLoggingDuringExitNeitherCrashesNorCostsLines) {
  const TempDir dir;
  const fs::path path = dir / "racer.log";
  constexpr long lines = 1000;
  Child child(writerArgs({"path=" + path.string(), "tag=m",
                          "count=" + std::to_string(lines), "racer=1"}));
  ASSERT_EQ(child.spawnError(), 0);
  EXPECT_TRUE(exitedCleanly(child.wait()));
  std::map<std::string, long> counts;
  EXPECT_TRUE(readNumbered(readFile(path), "writer", counts));
  // Only the main thread's lines have a known number. Lines under other tags depend on when the
  // exit cuts them off, but readNumbered has already required them to be whole and without gaps.
  EXPECT_EQ(counts["m"], lines);
}

TEST(FileProcess, LaunchedProgramDoesNotInheritTheDescriptor) {
  const TempDir dir;
  const fs::path logPath = dir / "inherit.log";
  const fs::path controlPath = dir / "control";
  writeFile(controlPath, "");
  // Inherited on purpose, to show that the listing would reveal the log file.
  const FileDescriptor control(::open(controlPath.c_str(), O_RDONLY));
  ASSERT_TRUE(control);
  const auto appender = makeFileAppender({"file", {{"file", logPath.string()}}});
  ASSERT_TRUE(fs::exists(logPath));

  Pipe out;
  // /proc/self is the ls process itself, which holds what the shell inherited from this test. The
  // long listing shows each descriptor's target, so an inherited file appears by its path.
  Child child({"/bin/sh", "-c", "ls -l /proc/self/fd/"}, out.write.get());
  ASSERT_EQ(child.spawnError(), 0);
  // The test's own write end has to go, or the read to the end below would run until its time
  // limit.
  out.write.reset();
  const std::string listing = readUntilEnd(out.read.get()).data;
  EXPECT_TRUE(exitedCleanly(child.wait()));
  EXPECT_NE(listing.find(controlPath.string()), std::string::npos) << listing;
  EXPECT_EQ(listing.find(logPath.string()), std::string::npos) << listing;
  appender->Close();
}

TEST(FileSignals, WriterThreadBlocksSignalsSentToTheProcess) {
  const std::vector<int> signals{SIGHUP, SIGINT, SIGQUIT, SIGUSR1,
                                 SIGUSR2, SIGPIPE, SIGTERM, SIGCHLD};
  sigset_t before;
  // With a null set pthread_sigmask changes nothing and only reports the mask. Starting a writer
  // may block signals for the new thread, but the caller's mask must come back as it was.
  ASSERT_EQ(pthread_sigmask(SIG_SETMASK, nullptr, &before), 0);
  const TempDir dir;
  const auto appender =
      makeFileAppender({"file", {{"file", (dir / "signals.log").string()}}});

  sigset_t after;
  ASSERT_EQ(pthread_sigmask(SIG_SETMASK, nullptr, &after), 0);
  for (const int signal : signals) {
    EXPECT_EQ(sigismember(&after, signal), sigismember(&before, signal))
        << "the caller's mask changed for signal " << signal;
  }

  int writers = 0;
  // Each entry is one thread of this process. A signal sent to the process goes to any thread that
  // does not block it, so each writer thread must have all the listed ones blocked.
  for (const auto& task : fs::directory_iterator("/proc/self/task")) {
    std::string name;
    std::getline(std::ifstream(task.path() / "comm"), name);
    if (name != "scrivane-file") continue;
    ++writers;
    std::ifstream status(task.path() / "status");
    // Stays 0 if the SigBlk line is missing, which makes the checks below fail instead of passing
    // unseen.
    unsigned long long blocked = 0;
    for (std::string line; std::getline(status, line);) {
      // The mask is in hexadecimal after the seven characters of the label, with signal n at bit n
      // - 1. SIGINT, number 2, is 0x2 and SIGTERM, number 15, is 0x4000.
      if (line.starts_with("SigBlk:")) blocked = std::stoull(line.substr(7), nullptr, 16);
    }
    for (const int signal : signals) {
      EXPECT_NE(blocked & (1ULL << (signal - 1)), 0U)
          << "signal " << signal << " reaches writer " << task.path();
    }
  }
  EXPECT_GE(writers, 1) << "no writer thread found";
  appender->Close();
}

TEST(FilePermissions, UnwritableLocationsLeaveTheProgramRunning) {
  std::vector<std::string> asUser;
  // Root may write in spite of the mode bits, so the writer has to run as another user. Otherwise
  // the prefix stays empty and the program is started directly.
  if (::geteuid() == 0) {
    asUser = {"setpriv", "--reuid=65534", "--regid=65534", "--clear-groups"};
    std::vector<std::string> probe = asUser;
    probe.insert(probe.end(), {FILE_WRITER, "probe=1"});
    // A trial run shows whether setpriv works and the other user can run the program. Without it,
    // a failure of the setup would look like a failure of the appender.
    Child prober(probe);
    if (prober.spawnError() != 0 || !exitedCleanly(prober.wait())) {
      GTEST_SKIP() << "running as root, and " FILE_WRITER
                      " cannot be run as user 65534 through setpriv; "
                      "permission checks do not apply to root";
    }
  }
  struct Case {
    std::string name;
    std::string path;  // under a read-only directory
  };
  const std::vector<Case> cases{
      {"directory cannot be made", "locked/new/deeper/x.log"},
      {"file cannot be created", "locked/x.log"},
      {"file cannot be opened", "locked/existing.log"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const TempDir dir;
    // Mode 0755 lets the other user pass through the directory to reach "locked".
    fs::permissions(dir.path(), fs::perms::owner_all | fs::perms::group_read |
                                    fs::perms::group_exec | fs::perms::others_read |
                                    fs::perms::others_exec);
    fs::create_directory(dir / "locked");
    writeFile(dir / "locked/existing.log", "kept\n");
    fs::permissions(dir / "locked/existing.log", fs::perms::owner_read |
                                                     fs::perms::group_read |
                                                     fs::perms::others_read);
    // Mode 0555 comes last, because a test not run as root could no longer create the file inside
    // after it.
    fs::permissions(dir / "locked", fs::perms::owner_read | fs::perms::owner_exec |
                                        fs::perms::group_read | fs::perms::group_exec |
                                        fs::perms::others_read | fs::perms::others_exec);
    std::vector<std::string> argv = asUser;
    // Thirty lines are more than the default queue holds, so a program that kept them with nowhere
    // to write would hang and fail the clean exit.
    argv.insert(argv.end(), {FILE_WRITER, "path=" + (dir / c.path).string(),
                             "count=" + std::to_string(3 * designedQueue)});
    Child child(argv);
    ASSERT_EQ(child.spawnError(), 0);
    EXPECT_TRUE(exitedCleanly(child.wait()));
    std::set<std::string> inLocked;
    for (const auto& entry : fs::directory_iterator(dir / "locked")) {
      inLocked.insert(entry.path().filename().string());
    }
    EXPECT_EQ(inLocked, std::set<std::string>{"existing.log"});
    EXPECT_EQ(readFile(dir / "locked/existing.log"), "kept\n");
  }
}

namespace {

// Every line of a writer's run, counted by tag; fails on a torn line.
std::map<std::string, long> countsIn(const fs::path& path) {
  std::map<std::string, long> counts;
  EXPECT_TRUE(readNumbered(readFile(path), "writer", counts));
  return counts;
}

// The resident memory of this process, in bytes.
long residentBytes() {
  std::ifstream status("/proc/self/status");
  for (std::string line; std::getline(status, line);) {
    if (line.starts_with("VmRSS:")) return std::stol(line.substr(6)) * 1024;
  }
  return -1;
}

// This process's environment, with the leak check of AddressSanitizer off:
// a child forked from a threaded process holds memory that only the
// parent's other threads refer to, which the check cannot see.
std::vector<std::string> withoutLeakCheck() {
  std::vector<std::string> entries;
  std::string asan = "ASAN_OPTIONS=detect_leaks=0";
  for (char** entry = environ; *entry != nullptr; ++entry) {
    const std::string_view variable = *entry;
    if (variable.starts_with("ASAN_OPTIONS=")) {
      // The switch goes at the end because the sanitizer lets a later option override an earlier
      // one. The entry is rewritten, not added a second time, so the variable appears once.
      asan = std::string(variable) + ":detect_leaks=0";
    } else {
      entries.emplace_back(variable);
    }
  }
  entries.push_back(asan);
  return entries;
}

// A directory another user may write in; CI runs as root.
void openToAll(const TempDir& dir) {
  fs::permissions(dir.path(), fs::perms::all);
}

}  // namespace

// A line that was queued at the fork and written by both sides would repeat its number, and a
// child that lost its writer would hang or miss lines. Parent and children each use their own tag,
// so either fault is traced to its side.
TEST(FileFork, ChildrenThatForkWithoutExecWriteEveryLineOnceAndWhole) {
  if (addressSanitizer || threadSanitizer) {
    // ThreadSanitizer, moreover, stops checking in a child of a threaded
    // process, so the run would prove nothing there.
    GTEST_SKIP() << "a sanitizer's allocator is not kept whole across fork: a child "
                    "inherits its lock taken while another thread was allocating, and hangs";
  }
  constexpr long lines = 20;
  for (const int children : {1, 4}) {
    SCOPED_TRACE(std::to_string(children) + " children");
    const TempDir dir;
    const fs::path path = dir / "forked.log";
    // A parent thread logs throughout, so forks come while slots are being
    // filled; its lines are the parent's own.
    const std::vector<std::string> environment = withoutLeakCheck();
    Child parent(writerArgs({"path=" + path.string(), "tag=p", "count=" + std::to_string(lines),
                             "children=" + std::to_string(children), "racer=1"}),
                 -1, &environment);
    ASSERT_EQ(parent.spawnError(), 0);
    EXPECT_TRUE(exitedCleanly(parent.wait())) << "a child hung or failed";
    std::map<std::string, long> counts = countsIn(path);
    // The number of lines logged by the racing thread is not fixed. They were already checked for
    // order and wholeness, so they are left out of the comparison.
    counts.erase("r");
    std::map<std::string, long> expected{{"p", lines}};
    // With four children the tags are c0 to c3, each with the same 20 lines as the parent's p.
    for (int k = 0; k < children; ++k) expected[std::string("c").append(std::to_string(k))] = lines;
    EXPECT_EQ(counts, expected);
  }
}

TEST(FileFork, DaemonKeepsTheLinesOfBothSidesOfTheFork) {
  if (threadSanitizer) {
    GTEST_SKIP() << "ThreadSanitizer does not see the fork inside daemon(3), and takes the "
                    "daemon's first thread for one of its parent's";
  }
  constexpr long lines = 20;
  const TempDir dir;
  const fs::path path = dir / "daemon.log";
  Pipe out;
  const std::vector<std::string> environment = withoutLeakCheck();
  Child starter(writerArgs({"path=" + path.string(), "tag=d", "count=" + std::to_string(lines),
                            "daemon=1"}),
                out.write.get(), &environment);
  ASSERT_EQ(starter.spawnError(), 0);
  out.write.reset();
  EXPECT_TRUE(exitedCleanly(starter.wait()));
  // The daemon holds standard output until it ends.
  const Received got = readUntilEnd(out.read.get(), 20s);
  // The output begins with "pid " and the number; stoi stops at the first character that is not a
  // digit. Anything else gives 0, and no process is signalled.
  const auto pid = got.data.starts_with("pid ") ? std::stoi(got.data.substr(4)) : 0;
  // The daemon is not a child of this test, so Child can neither wait for it nor kill it. The
  // announced pid is the only hold on one that hangs.
  if (!got.ended && pid > 0) ::kill(pid, SIGKILL);
  ASSERT_TRUE(got.ended) << "the daemon hung";
  EXPECT_EQ(countsIn(path), (std::map<std::string, long>{{"d", lines}, {"e", lines}}));
}

TEST(FileWithoutWriter, AProcessLimitLeavesDirectWrites) {
  const TempDir dir;
  // The writer may run as another user and must be able to create its file here.
  openToAll(dir);
  std::vector<std::string> argv;
  // The kernel does not apply the process limit to root, so the user has to change before prlimit
  // sets it.
  if (::geteuid() == 0) {
    argv = {"setpriv", "--reuid=65534", "--regid=65534", "--clear-groups"};
  }
  // One process for the user: no thread can be started.
  argv.insert(argv.end(), {"prlimit", "--nproc=1", FILE_WRITER});
  // The trial uses the same prefix and limit as the real run, so a machine where the program
  // cannot start like this skips the test.
  std::vector<std::string> probe = argv;
  probe.emplace_back("probe=1");
  Child prober(probe);
  if (prober.spawnError() != 0 || !exitedCleanly(prober.wait())) {
    GTEST_SKIP() << "cannot run " FILE_WRITER " through setpriv and prlimit --nproc=1 "
                    "(a sanitizer's runtime starts threads of its own)";
  }
  // Three times the default queue: with no thread to take lines off, they reach the file only if
  // the logging calls write them.
  constexpr long lines = 3 * designedQueue;
  const fs::path path = dir / "limited.log";
  argv.insert(argv.end(), {"path=" + path.string(), "count=" + std::to_string(lines)});
  Child child(argv);
  ASSERT_EQ(child.spawnError(), 0);
  EXPECT_TRUE(exitedCleanly(child.wait()));
  EXPECT_EQ(countsIn(path), (std::map<std::string, long>{{"w", lines}}));
}

TEST(FileExit, LineOfAGlobalsDestructorIsWritten) {
  const TempDir dir;
  const fs::path path = dir / "late.log";
  Child child(writerArgs({"path=" + path.string(), "count=3", "global=1"}));
  ASSERT_EQ(child.spawnError(), 0);
  EXPECT_TRUE(exitedCleanly(child.wait()));
  // The single g line comes from a destructor that runs after main has returned, and it must not
  // cost any of the three lines logged before.
  EXPECT_EQ(countsIn(path), (std::map<std::string, long>{{"g", 1}, {"w", 3}}));
}

TEST(FileMemory, LargeLinesGiveTheirMemoryBackOnceWritten) {
  if (addressSanitizer || threadSanitizer) {
    GTEST_SKIP() << "a sanitizer's allocator keeps freed memory";
  }
  const TempDir dir;
  const fs::path path = dir / "large.log";
  const auto appender = makeFileAppender({"file", {{"file", path.string()}}});
  // 40 MiB a line, so the four lines come to 160 MiB and any that stays allocated stands out from
  // ordinary growth.
  constexpr std::size_t large = 40 << 20;
  constexpr int largeLines = 4;
  const long before = residentBytes();
  std::uintmax_t bytes = 0;
  for (int i = 0; i < largeLines; ++i) {
    const LogEvent e = event(scrivane::Info, {std::string(large, 'm')});
    bytes += formatted({e}).size();
    appender->Append(e);
  }
  // A hundred small lines go round the default queue several times, so places that held a large
  // line are used again before the memory is measured.
  for (int i = 0; i < 10 * designedQueue; ++i) {
    const LogEvent e = numbered("s", i);
    bytes += formatted({e}).size();
    appender->Append(e);
  }
  // Waits on the file's size instead of calling Close, so the memory is measured while the
  // appender is still open.
  ASSERT_TRUE(pollUntil([&] {
    std::error_code ignored;
    return fs::file_size(path, ignored) == bytes;
  }));
  const long after = residentBytes();
  // The allowance of 16 MiB is less than half of one large line, so even a single one that is kept
  // fails the test.
  EXPECT_LT(after - before, 16L << 20) << "resident before " << before << ", after " << after;
  appender->Close();
}

TEST(FileFlush, AnErrorCallReturnsOnceItAndEveryEarlierLineIsInTheFile) {
  const TempDir dir;
  const fs::path path = dir / "flushed.log";
  const auto appender =
      makeFileAppender({"file", {{"file", path.string()}, {"flush_on", "error"}}});
  // Megabytes ahead of it keep the writer busy well past the call.
  std::vector<LogEvent> events;
  for (int i = 0; i < 8; ++i) events.push_back(event(scrivane::Info, {std::string(1 << 20, 'b')}));
  events.push_back(event(scrivane::Error, {"flushed"}));
  // Formatted before anything is logged, so no slow work comes between the last Append and the
  // look at the file's size.
  const std::string expected = formatted(events);
  for (const auto& e : events) appender->Append(e);
  std::error_code ignored;
  // Looked at once, without polling and before Close: the error call itself has to have waited for
  // the 8 MiB ahead of it and for its own line.
  EXPECT_EQ(fs::file_size(path, ignored), expected.size())
      << "the file lacks lines of calls that returned";
  appender->Close();
  EXPECT_TRUE(readFile(path) == expected);
}

TEST(FileFlush, AnErrorLineSurvivesSigkillRightAfterTheCall) {
  const TempDir dir;
  const fs::path path = dir / "killed.log";
  constexpr long lines = 100;
  Child child(writerArgs({"path=" + path.string(), "count=" + std::to_string(lines),
                          "flush_on=error", "kill=1"}));
  ASSERT_EQ(child.spawnError(), 0);
  const std::optional<int> status = child.wait();
  // SIGKILL lets no handler, destructor or exit routine run, so whatever the file holds was
  // written before the signal.
  ASSERT_TRUE(status && WIFSIGNALED(*status) && WTERMSIG(*status) == SIGKILL);
  const std::string text = readFile(path);
  const std::string last = " writer : ERROR - killed\n";
  // Keeps the subtraction below from wrapping round when the file is shorter than the expected
  // ending.
  ASSERT_GE(text.size(), last.size());
  EXPECT_EQ(text.substr(text.size() - last.size()), last);
  // The numbered lines, the eight long ones, the error line.
  EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), lines + 8 + 1);
}
