// The console appender: colour by level and by option, one whole line per
// write, no SIGPIPE from a reader that has gone, and frames for a daemon
// that captures the console.
#include "outputs/console/console_sink.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <pty.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <termios.h>

#include <csignal>
#include <cstdlib>
#include <optional>
#include <thread>

#include "format/text_line.h"
#include "support/capture.h"
#include "syscommon/file_descriptor.h"

using scrivane::LogEvent;

namespace {

// Sets or clears an environment variable for one scope.
class ScopedEnv {
 public:
  ScopedEnv(const char* name, std::optional<std::string> value) : name_(name) {
    if (const char* old = std::getenv(name)) previous_ = old;
    if (value) {
      ::setenv(name, value->c_str(), 1);
    } else {
      ::unsetenv(name);
    }
  }
  ~ScopedEnv() {
    if (previous_) {
      ::setenv(name_, previous_->c_str(), 1);
    } else {
      ::unsetenv(name_);
    }
  }
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

 private:
  const char* name_;
  std::optional<std::string> previous_;
};

// Where standard output points while an appender is made and writes.
enum class Target { Pipe, Terminal };

// Everything readable on `fd` within a short bound.
std::string drain(int fd) {
  std::string text;
  pollfd ready{fd, POLLIN, 0};
  char chunk[4096];
  while (::poll(&ready, 1, text.empty() ? 2000 : 50) > 0) {
    const ssize_t n = ::read(fd, chunk, sizeof chunk);
    if (n <= 0) break;
    text.append(chunk, static_cast<std::size_t>(n));
  }
  return text;
}

// What a console appender made from `options`, while standard output is
// `target`, writes for `event`.
std::string consoleOutput(Target target, const scrivane::LogAppenderConfig& config,
                          const LogEvent& event) {
  int readEnd = -1;
  int writeEnd = -1;
  if (target == Target::Pipe) {
    int fds[2];
    EXPECT_EQ(::pipe(fds), 0);
    readEnd = fds[0];
    writeEnd = fds[1];
  } else {
    termios raw{};
    ::cfmakeraw(&raw);  // no newline translation
    EXPECT_EQ(::openpty(&readEnd, &writeEnd, nullptr, &raw, nullptr), 0);
  }
  const int saved = ::dup(STDOUT_FILENO);
  ::dup2(writeEnd, STDOUT_FILENO);
  const auto console = scrivane::detail::makeConsoleAppender(config);
  console->Append(event);
  ::dup2(saved, STDOUT_FILENO);
  ::close(saved);
  ::close(writeEnd);
  std::string text = drain(readEnd);
  ::close(readEnd);
  return text;
}

}  // namespace

TEST(Console, ColourTemplatesByLevel) {
  const ScopedEnv noColor("NO_COLOR", std::nullopt);
  const auto ts = std::chrono::system_clock::now();
  const std::vector<std::pair<int64_t, std::string>> cases{
      {scrivane::Error, "\x1b[1;31m"}, {scrivane::Warn, "\x1b[1;33m"},
      {scrivane::Info, "\x1b[1;32m"},  {scrivane::Debug, "\x1b[1;34m"},
      {scrivane::Trace, "\x1b[1;35m"},
  };
  scrivane::detail::ConsoleAppender console;
  for (const auto& [level, colour] : cases) {
    SCOPED_TRACE(level);
    const LogEvent event{"task", ts, level, {"task running:", 812}};
    const std::string out = testing_support::captureStdout([&] { console.Append(event); });
    // The reset comes before the newline: a pager or a terminal would
    // otherwise carry the colour into the next line.
    std::string line = scrivane::detail::format(event);
    line.pop_back();
    EXPECT_EQ(out, colour + line + "\x1b[0m\n");
  }
}

TEST(Console, LevelsOutsideOneToFiveWriteNothing) {
  scrivane::detail::ConsoleAppender console;
  const std::string out = testing_support::captureStdout([&] {
    for (int64_t level : {int64_t{0}, int64_t{6}, int64_t{-1}, INT64_MAX}) {
      console.Append(LogEvent{"c", std::chrono::system_clock::now(), level, {"m"}});
    }
  });
  EXPECT_EQ(out, "");
}

TEST(Console, ColourFollowsOptionTerminalAndNoColor) {
  struct Case {
    const char* what;
    scrivane::LogAppenderConfig config;
    Target target;
    std::optional<std::string> noColor;
    bool coloured;
  };
  using Options = decltype(scrivane::LogAppenderConfig::Options);
  const auto console = [](Options options) {
    return scrivane::LogAppenderConfig{"console", options};
  };
  const std::vector<Case> cases{
      {"designed default into a pipe", console({}), Target::Pipe, std::nullopt, true},
      {"always into a pipe", console({{"color", "always"}}), Target::Pipe, std::nullopt, true},
      {"auto into a pipe", console({{"color", "auto"}}), Target::Pipe, std::nullopt, false},
      {"auto on a terminal", console({{"color", "AUTO"}}), Target::Terminal, std::nullopt, true},
      {"never on a terminal", console({{"color", "never"}}), Target::Terminal, std::nullopt, false},
      {"NO_COLOR beats always", console({{"color", "always"}}), Target::Terminal, "1", false},
      {"NO_COLOR beats the default", console({}), Target::Pipe, "yes", false},
      {"an empty NO_COLOR is unset", console({{"color", "auto"}}), Target::Terminal, "", true},
      {"an unusable value keeps always", console({{"color", "sometimes"}}), Target::Pipe,
       std::nullopt, true},
      {"json is never coloured", console({{"color", "always"}, {"layout", "json"}}),
       Target::Terminal, std::nullopt, false},
  };
  const LogEvent event{"task", std::chrono::system_clock::now(), scrivane::Info, {"up"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const ScopedEnv noColor("NO_COLOR", c.noColor);
    const std::string out = consoleOutput(c.target, c.config, event);
    const std::string line = out.starts_with("{") ? out : scrivane::detail::format(event);
    const std::string coloured = "\x1b[1;32m" + line.substr(0, line.size() - 1) + "\x1b[0m\n";
    EXPECT_EQ(out, c.coloured ? coloured : line);
  }
}

// Under SCRIVANE_CONSOLE=framed each line is a frame with its level, time
// and category, never coloured, whatever the options; a message of two
// lines two frames; any other value keeps the designed line.
TEST(Console, FramesForADaemonThatCapturesIt) {
  using namespace std::chrono;
  const ScopedEnv noColor("NO_COLOR", std::nullopt);
  const auto ts = system_clock::time_point(microseconds(1'767'456'000'123'456));
  const std::string at = "@1767456000123456 ";
  // 126 bytes and one of two bytes, which as %C3%B6 would pass 128.
  const std::string longCategory = std::string(126, 'c') + "\xc3\xb6";
  using Options = decltype(scrivane::LogAppenderConfig::Options);
  const struct {
    const char* what;
    std::string value;
    Options options;
    std::string category;
    int64_t level;
    std::string message;
    bool field;                         // with status=200
    std::optional<std::string> frames;  // none: the designed line
  } cases[] = {
      {"a line",
       "framed",
       {},
       "worker",
       scrivane::Error,
       "disk full",
       false,
       "<1>" + at + "worker disk full\n"},
      {"colour always, on a terminal",
       "framed",
       {{"color", "always"}},
       "worker",
       scrivane::Trace,
       "traced",
       false,
       "<5>" + at + "worker traced\n"},
      {"json",
       "framed",
       {{"layout", "json"}},
       "worker",
       scrivane::Info,
       "up",
       false,
       "<3>" + at + "worker up\n"},
      {"fields",
       "framed",
       {},
       "worker",
       scrivane::Info,
       "served",
       true,
       "<3>" + at + "worker served status=200\n"},
      {"a category of other bytes",
       "framed",
       {},
       "night shift/\xc3\xb6:x",
       scrivane::Warn,
       "w",
       false,
       "<2>" + at + "night%20shift%2F%C3%B6%3Ax w\n"},
      {"an empty category", "framed", {}, "", scrivane::Warn, "w", false, "<2>" + at + "%00 w\n"},
      {"a category cut at a whole escape",
       "framed",
       {},
       longCategory,
       scrivane::Warn,
       "w",
       false,
       "<2>" + at + std::string(126, 'c') + " w\n"},
      {"two lines, controls escaped",
       "framed",
       {},
       "worker",
       scrivane::Debug,
       "one\n\x1b[31mtwo",
       false,
       "<4>" + at + "worker one\n<4>" + at + "worker \\x1b[31mtwo\n"},
      {"another value", "yes", {}, "worker", scrivane::Error, "disk full", false, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const ScopedEnv framed("SCRIVANE_CONSOLE", c.value);
    const LogEvent event{c.category, ts, c.level,
                         c.field ? scrivane::ItemList::of(c.message, scrivane::Field("status", 200))
                                 : scrivane::ItemList::of(c.message)};
    std::string designed = "\x1b[1;31m" + scrivane::detail::format(event);
    designed.insert(designed.size() - 1, "\x1b[0m");
    EXPECT_EQ(consoleOutput(Target::Terminal, {"console", c.options}, event),
              c.frames.value_or(designed));
  }
}

TEST(Console, FactoryMakesConsoleAppenders) {
  const auto made = scrivane::detail::makeConsoleAppender({"console", {{"file", "x"}}});
  ASSERT_NE(made, nullptr);
  EXPECT_EQ(made->GetName(), "console");
}

// A write interrupted by signal handlers, into a pipe smaller than the data,
// returns short counts; the whole text must still arrive.
TEST(WriteAll, CompletesPartialAndInterruptedWrites) {
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  ::fcntl(fds[1], F_SETPIPE_SZ, 4096);
  struct sigaction action {};
  action.sa_handler = [](int) {};  // no SA_RESTART: writes return early
  struct sigaction previous {};
  ::sigaction(SIGALRM, &action, &previous);
  itimerval every{{0, 200}, {0, 200}};
  ::setitimer(ITIMER_REAL, &every, nullptr);

  std::string data(1 << 20, '\0');
  for (std::size_t i = 0; i < data.size(); ++i) data[i] = static_cast<char>('a' + i % 26);
  std::string received;
  std::thread reader([&] {
    sigset_t block;
    sigemptyset(&block);
    sigaddset(&block, SIGALRM);
    pthread_sigmask(SIG_BLOCK, &block, nullptr);
    char chunk[512];
    for (ssize_t n; (n = ::read(fds[0], chunk, sizeof chunk)) > 0;) {
      received.append(chunk, static_cast<std::size_t>(n));
      std::this_thread::sleep_for(std::chrono::microseconds(5));
    }
  });
  const bool ok = syscommon::writeAll(fds[1], data);
  itimerval off{};
  ::setitimer(ITIMER_REAL, &off, nullptr);
  ::sigaction(SIGALRM, &previous, nullptr);
  ::close(fds[1]);
  reader.join();
  ::close(fds[0]);
  EXPECT_TRUE(ok);
  EXPECT_EQ(received.size(), data.size());
  EXPECT_TRUE(received == data);
}

TEST(WriteAll, ReportsAFailedDescriptor) {
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  ::close(fds[0]);
  const auto previous = std::signal(SIGPIPE, SIG_IGN);
  EXPECT_FALSE(syscommon::writeAll(fds[1], "line\n"));
  std::signal(SIGPIPE, previous);
  ::close(fds[1]);
}

namespace {

// How a child that logs to the console into a pipe without a reader ends.
struct SigpipeRun {
  bool exited;
  int code;  // the exit status, or the signal that ended it
};

// Runs `body` in a child whose standard output is a pipe whose reader has
// gone; the child exits with what `body` returns. Waits at most 10 s.
SigpipeRun runIntoClosedPipe(int (*body)()) {
  const pid_t child = ::fork();
  if (child == 0) {
    int fds[2];
    if (::pipe(fds) != 0) ::_exit(100);
    ::close(fds[0]);
    ::dup2(fds[1], STDOUT_FILENO);
    ::close(fds[1]);
    ::_exit(body());
  }
  int status = 0;
  for (int waited = 0; ::waitpid(child, &status, WNOHANG) == 0; ++waited) {
    if (waited == 10000) {
      ::kill(child, SIGKILL);
      ::waitpid(child, &status, 0);
      ADD_FAILURE() << "the child did not end";
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return WIFEXITED(status) ? SigpipeRun{true, WEXITSTATUS(status)}
                           : SigpipeRun{false, WTERMSIG(status)};
}

void logTwoLines() {
  const auto console = scrivane::detail::makeConsoleAppender({"console", {}});
  for (int i = 0; i < 2; ++i) {
    console->Append(LogEvent{"c", std::chrono::system_clock::now(), scrivane::Error, {"lost"}});
  }
}

bool sigpipePending() {
  sigset_t pending;
  ::sigpending(&pending);
  return sigismember(&pending, SIGPIPE) == 1;
}

void blockSigpipe() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGPIPE);
  ::pthread_sigmask(SIG_BLOCK, &set, nullptr);
}

}  // namespace

// The console's failed writes are ignored; the program's own writes still
// raise SIGPIPE as before, and a SIGPIPE the program had pending stays.
TEST(Console, ClosedPipeNeverKillsTheProgram) {
  struct Case {
    const char* what;
    int (*body)();
    SigpipeRun expected;
  };
  const std::vector<Case> cases{
      {"the console alone",
       [] {
         logTwoLines();
         return 0;
       },
       {true, 0}},
      {"a plain write afterwards still dies of it",
       [] {
         logTwoLines();
         (void)!::write(STDOUT_FILENO, "x", 1);
         return 0;
       },
       {false, SIGPIPE}},
      {"blocked by the program: the console's signal is taken",
       [] {
         blockSigpipe();
         logTwoLines();
         return sigpipePending() ? 1 : 0;
       },
       {true, 0}},
      {"blocked and pending before: it stays pending",
       [] {
         blockSigpipe();
         ::raise(SIGPIPE);
         logTwoLines();
         return sigpipePending() ? 0 : 1;
       },
       {true, 0}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const SigpipeRun run = runIntoClosedPipe(c.body);
    EXPECT_EQ(run.exited, c.expected.exited);
    EXPECT_EQ(run.code, c.expected.code);
  }
}

// On the main thread at exit, thread_local objects are destroyed before
// static destructors and atexit handlers run, which may still log: their
// lines reach the console whole, and nothing touches a buffer already
// freed (an address sanitizer build stops the child where one is).
TEST(Console, LinesLoggedAtExitAreWrittenWhole) {
  const auto run = testing_support::runInChildThenExit([] {
    scrivane::LoggersConfig config;
    config.Appenders["exit.out"] = {"console", {{"color", "never"}}};
    config.Categories["exit.cat"] = {"info", {"exit.out"}};
    scrivane::Configure(config);
    // Long enough that the thread's buffers hold them on the heap.
    scrivane::GetLogger("exit.cat").Info("a line before the end, longer than any short text");
    std::atexit([] {
      scrivane::GetLogger("exit.cat").Info("%s: a line from an atexit handler, with \x01", "late");
    });
  });
  EXPECT_TRUE(WIFEXITED(run.status) && WEXITSTATUS(run.status) == 0) << run.status;
  EXPECT_NE(run.out.find("exit.cat : INFO - a line before the end, longer than any short text\n"),
            std::string::npos)
      << run.out;
  EXPECT_NE(run.out.find("exit.cat : INFO - late: a line from an atexit handler, with \\x01\n"),
            std::string::npos)
      << run.out;
}
