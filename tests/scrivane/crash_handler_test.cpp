// The crash handler, seen from the parent of a program that crashes: every
// line logged before the crash is in the file, then one line naming the
// cause, and the program ends as the same program without the handler
// does: the same signal or exit status, a core dump where that one dumps.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <cstdlib>
#include <sstream>
#include <string>
#include <vector>

#include "support/files.h"

namespace {

namespace fs = std::filesystem;
using testing_support::ExclusiveLock;
using testing_support::readFile;
using testing_support::TempDir;

constexpr int lines = 300;   // as crash_helper logs them
constexpr int recorded = 4;  // the last of the lines it logs below its level

struct Ended {
  int status = 0;
  std::string said;  // on standard error
};

// Runs the helper in `dir` (where a core dump would land) and waits for it.
Ended crashIn(const TempDir& dir, const std::string& crash, bool handler) {
  const std::string errors = (dir / "stderr").string();
  const pid_t pid = ::fork();
  if (pid == 0) {
    if (::chdir(dir.path().c_str()) != 0) ::_exit(126);
    const int err = ::open(errors.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (err < 0 || ::dup2(err, STDERR_FILENO) < 0) ::_exit(126);
    // The console appender has the last line too.
    const int out = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
    if (out < 0 || ::dup2(out, STDOUT_FILENO) < 0) ::_exit(126);
    // Dumps allowed, so that a dump made or not made shows in the status.
    struct rlimit core {};
    ::getrlimit(RLIMIT_CORE, &core);
    core.rlim_cur = std::min<rlim_t>(core.rlim_max, 256 << 20);
    ::setrlimit(RLIMIT_CORE, &core);
    // The sanitizers' own handlers would report instead of the program;
    // without them the crash handler runs under every sanitizer.
    const char* handlersOff =
        "handle_segv=0:handle_sigbus=0:handle_sigfpe=0:handle_sigill=0:handle_abort=0:"
        "allow_user_segv_handler=1:disable_coredump=0";
    ::setenv("ASAN_OPTIONS", handlersOff, 1);
    ::setenv("TSAN_OPTIONS", handlersOff, 1);
    ::setenv("UBSAN_OPTIONS", handlersOff, 1);
    ::execl(CRASH_HELPER, CRASH_HELPER, dir.path().c_str(), crash.c_str(), handler ? "1" : "0",
            nullptr);
    ::_exit(127);
  }
  Ended ended;
  EXPECT_EQ(::waitpid(pid, &ended.status, 0), pid);
  ended.said = readFile(errors);
  return ended;
}

std::string describe(int status) {
  if (WIFSIGNALED(status)) {
    return "signal " + std::to_string(WTERMSIG(status)) + (WCOREDUMP(status) ? " (core)" : "");
  }
  return "exit " + std::to_string(WEXITSTATUS(status));
}

// The lines of the log file, each without its time.
std::vector<std::string> untimedLines(const std::string& text) {
  std::vector<std::string> untimed;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) {
    const auto end = line.find("] ");
    untimed.push_back(line.starts_with('[') && end != std::string::npos ? line.substr(end + 2)
                                                                        : "unshaped: " + line);
  }
  return untimed;
}

struct CrashCase {
  const char* name;    // what crash_helper does
  std::string ending;  // as describe() gives the status, core left out
  std::string cause;   // of the last line
  std::string said;    // a text its standard error holds
};

class CrashHandler : public testing::TestWithParam<CrashCase> {};

TEST_P(CrashHandler, WritesEveryLineAndTheCauseThenEndsAsWithout) {
  const CrashCase& c = GetParam();
  const TempDir with;
  const TempDir without;
  const Ended handled = crashIn(with, c.name, true);
  const Ended bare = crashIn(without, c.name, false);

  std::string ending = describe(handled.status);
  if (const auto core = ending.find(" (core)"); core != std::string::npos) ending.erase(core);
  EXPECT_EQ(ending, c.ending) << handled.said;
  EXPECT_EQ(describe(handled.status), describe(bare.status)) << handled.said;
  EXPECT_NE(handled.said.find(c.said), std::string::npos) << handled.said;

  const std::vector<std::string> written = untimedLines(readFile(with / "app.log"));
  std::vector<std::string> expected;
  for (int i = 0; i < lines; ++i) expected.push_back("crash : INFO - line " + std::to_string(i));
  for (int i = 2; i < recorded + 2; ++i) {
    expected.push_back("crash : DEBUG - detail " + std::to_string(i) + " recorded=true");
  }
  expected.push_back("scrivane : ERROR - " + c.cause);
  EXPECT_EQ(written, expected);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, CrashHandler,
    testing::Values(
        CrashCase{"null", "signal 11", "fatal signal 11 (SIGSEGV)", ""},
        CrashCase{"abort", "signal 6", "fatal signal 6 (SIGABRT)", ""},
        CrashCase{"exception", "signal 6", "terminate: uncaught exception: the disk is on fire",
                  "terminate called after throwing an instance of 'std::runtime_error'"},
        CrashCase{"divide", "signal 8", "fatal signal 8 (SIGFPE)", ""},
        CrashCase{"bus", "signal 7", "fatal signal 7 (SIGBUS)", ""},
        CrashCase{"trap", "signal 4", "fatal signal 4 (SIGILL)", ""},
        CrashCase{"own handler", "exit 42", "fatal signal 11 (SIGSEGV)", "own handler\n"},
        CrashCase{"own plain handler", "exit 43", "fatal signal 11 (SIGSEGV)",
                  "own plain handler\n"}),
    [](const auto& info) {
      std::string name = info.param.name;
      std::replace(name.begin(), name.end(), ' ', '_');
      return name;
    });

// A writer that cannot write (another process holds the file's lock) still
// lets the crash end the program, with its own signal, within the
// handler's two-second limit.
TEST(CrashHandlerLimit, AStuckWriterDoesNotHoldTheEndBack) {
  const TempDir dir;
  ExclusiveLock lock(dir / "app.log.lock");
  ASSERT_TRUE(lock.held());
  const auto began = std::chrono::steady_clock::now();
  const Ended ended = crashIn(dir, "stuck", true);
  const auto took = std::chrono::steady_clock::now() - began;
  EXPECT_TRUE(lock.release());
  std::string ending = describe(ended.status);
  if (const auto core = ending.find(" (core)"); core != std::string::npos) ending.erase(core);
  EXPECT_EQ(ending, "signal 11") << ended.said;
  // Two seconds at most for the handler, however loaded the machine.
  EXPECT_LT(took, std::chrono::seconds(15));
  EXPECT_EQ(readFile(dir / "app.log"), "");  // the writer never got to write
}

}  // namespace
