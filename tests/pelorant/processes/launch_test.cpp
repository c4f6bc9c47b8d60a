// Starting a process: a step that fails in the child comes back as its errno
// with nothing left running, a program that runs is the launcher's child, and
// the launcher's own signals are as they were.
#include "processes/launch.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>

#include "support/files.h"

using namespace testing_support;
namespace pd = pelorant::detail;

namespace {

syscommon::FileDescriptor programAt(const std::filesystem::path& path) {
  return syscommon::FileDescriptor(::open(path.c_str(), O_PATH | O_CLOEXEC));
}

bool blocked(int signal) {
  sigset_t mask;
  pthread_sigmask(SIG_SETMASK, nullptr, &mask);
  return sigismember(&mask, signal) == 1;
}

}  // namespace

TEST(Spawn, AStepThatFailsInTheChildIsReportedAndLeavesNoChild) {
  TempDir dir("launch");
  const auto text = dir / "not-a-program";
  writeFile(text, "no interpreter line, no ELF header\n");
  ::chmod(text.c_str(), 0755);
  struct Case {
    const char* what;
    std::filesystem::path program;
    pd::LaunchSetup setup;
    int error;
  };
  const Case cases[] = {
      {"exec refused", text, {}, ENOEXEC},
      {"stream not open",
       "/bin/true",
       {.streams = pd::Streams::Given, .output = 1000, .error = 2},
       EBADF},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    pelorant::Command command;
    command.Path = c.program.string();
    command.Args = {command.Path};
    const auto result = pd::spawn(command, programAt(c.program), c.setup);
    EXPECT_EQ(result.pid, 0);
    EXPECT_EQ(result.error, c.error);
    // The failed child was reaped: the test process has none.
    EXPECT_EQ(::waitpid(-1, nullptr, WNOHANG), -1);
    EXPECT_EQ(errno, ECHILD);
  }
}

TEST(Spawn, ProgramRunsAsAChildWithItsArgumentsAndTheLaunchersSignalsStay) {
  sigset_t onlyUsr1;
  sigemptyset(&onlyUsr1);
  sigaddset(&onlyUsr1, SIGUSR1);
  pthread_sigmask(SIG_BLOCK, &onlyUsr1, nullptr);

  pelorant::Command command;
  command.Path = "/bin/sh";
  command.Args = {command.Path, "-c", "exit 7"};
  // The program's descriptor anywhere, even where the child's standard
  // input goes (a launcher started with its streams closed).
  const syscommon::FileDescriptor savedInput(::dup(STDIN_FILENO));
  for (const bool onStandardInput : {false, true}) {
    SCOPED_TRACE(onStandardInput ? "program on descriptor 0" : "program above 2");
    syscommon::FileDescriptor program = programAt(command.Path);
    if (onStandardInput) {
      ASSERT_EQ(::dup2(program.get(), STDIN_FILENO), STDIN_FILENO);
      program = syscommon::FileDescriptor(STDIN_FILENO);
    }
    const auto result = pd::spawn(command, program, {});
    ASSERT_GT(result.pid, 0) << result.error;
    EXPECT_EQ(result.error, 0);
    int status = 0;
    ASSERT_EQ(::waitpid(result.pid, &status, 0), result.pid);
    EXPECT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 7);
  }
  ::dup2(savedInput.get(), STDIN_FILENO);
  // Every signal was held only while the child started.
  EXPECT_TRUE(blocked(SIGUSR1));
  EXPECT_FALSE(blocked(SIGUSR2));
  pthread_sigmask(SIG_UNBLOCK, &onlyUsr1, nullptr);
}

// What runs is the file the launcher holds open, whatever its path names
// by then: the master's own program, the daemon's checked executable. The
// path only goes into the argument vector.
TEST(Spawn, RunsTheFileItHoldsWhateverLiesAtThePath) {
  TempDir dir("launch");
  const auto path = dir / "service";
  std::filesystem::copy_file("/bin/true", path);
  const syscommon::FileDescriptor held = programAt(path);
  // Replaced at the path after it was opened, as a swap would.
  std::filesystem::remove(path);
  std::filesystem::copy_file("/bin/false", path);
  pelorant::Command command;
  command.Path = path.string();
  command.Args = {command.Path};
  const auto result = pd::spawn(command, held, {});
  ASSERT_GT(result.pid, 0) << result.error;
  int status = 0;
  ASSERT_EQ(::waitpid(result.pid, &status, 0), result.pid);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
}
