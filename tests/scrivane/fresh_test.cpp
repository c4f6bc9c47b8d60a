// The library before any configuration: this binary never calls Configure.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "scrivane/scrivane.h"
#include "support/capture.h"

// Checks what GetLogger hands out when nothing was configured, by reading logger fields and the
// text captured from standard output. The second test plays two roles, told apart by an
// environment variable: the parent starts this program again with a changed environment, and the
// child does the logging and the checks. Only the child's exit status travels back.
extern char** environ;

TEST(Unconfigured, DefaultLoggerIsBuiltInAtErrorOnTheConsole) {
  auto& fallback = scrivane::GetLogger("default");
  EXPECT_EQ(&fallback, &scrivane::GetLogger("default"));
  EXPECT_EQ(fallback.category, "");
  EXPECT_EQ(fallback.level, scrivane::Error);
  ASSERT_EQ(fallback.appenders.size(), 1U);
  EXPECT_EQ(fallback.appenders[0]->GetName(), "console");

  // A name nobody configured keeps its own category but takes level and appenders equal to the
  // default logger's.
  auto& x = scrivane::GetLogger("x");
  EXPECT_EQ(x.category, "x");
  EXPECT_EQ(x.level, scrivane::Error);
  EXPECT_EQ(x.appenders, fallback.appenders);

  const std::string out = testing_support::captureStdout([&] {
    x.Debug("dropped");
    x.Info("dropped");
    x.Error("kept");
    fallback.Error("blank category");
  });
  EXPECT_NE(out.find("] x : ERROR - kept\x1b[0m\n"), std::string::npos) << out;
  // The two spaces are the empty category between "] " and " : ".
  EXPECT_NE(out.find("]  : ERROR - blank category\x1b[0m\n"), std::string::npos) << out;
  EXPECT_EQ(out.find("dropped"), std::string::npos) << out;
}

// The shared console decides on colour when the library starts, so the
// check runs in a fresh copy of this program started with NO_COLOR set.
TEST(Unconfigured, NoColorReachesTheSharedConsole) {
  if (std::getenv("SCRIVANE_FRESH_CHILD") == nullptr) {
    std::vector<std::string> env{"NO_COLOR=1", "SCRIVANE_FRESH_CHILD=1"};
    // An inherited NO_COLOR is left out, so the value set above is the only one the child sees.
    for (char** e = environ; *e != nullptr; ++e) {
      if (!std::string(*e).starts_with("NO_COLOR=")) env.emplace_back(*e);
    }
    // Filled only once env is complete: growing env could move its strings and leave these
    // pointers dangling.
    std::vector<char*> envp;
    for (auto& e : env) envp.push_back(e.data());
    envp.push_back(nullptr);
    std::string self = "/proc/self/exe";
    std::string filter = "--gtest_filter=Unconfigured.NoColorReachesTheSharedConsole";
    char* argv[] = {self.data(), filter.data(), nullptr};
    // Its report stays out of this one's; its exit status says it all.
    posix_spawn_file_actions_t quiet;
    posix_spawn_file_actions_init(&quiet);
    posix_spawn_file_actions_addopen(&quiet, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
    pid_t child = 0;
    const int spawned = ::posix_spawn(&child, self.c_str(), &quiet, nullptr, argv, envp.data());
    posix_spawn_file_actions_destroy(&quiet);
    ASSERT_EQ(spawned, 0);
    int status = 0;
    // waitpid gives 0 while the child still runs; 10000 sleeps of 1 ms allow it at least ten
    // seconds.
    for (int waited = 0; ::waitpid(child, &status, WNOHANG) == 0; ++waited) {
      if (waited == 10000) {
        ::kill(child, SIGKILL);
        ::waitpid(child, &status, 0);
        FAIL() << "the child did not end";
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "the child's check failed";
    return;
  }
  // Only the child gets here.
  const std::string out =
      testing_support::captureStdout([] { scrivane::GetLogger("no-color").Error("plain"); });
  EXPECT_NE(out.find("] no-color : ERROR - plain\n"), std::string::npos) << out;
  EXPECT_EQ(out.find('\x1b'), std::string::npos) << out;
}
