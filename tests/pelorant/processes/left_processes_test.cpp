// What a task leaves behind ends with it: a double fork or a new session
// does not take a helper out of the task's tree, whether the task ends for
// a reload, for a quit or by itself; KeepTaskChildren leaves them alone.
#include <gtest/gtest.h>

#include <regex>

#include "support/service.h"

using namespace testing_support;

namespace {

const fs::path service = SERVICE_EXE;

// The pids of the helpers the daemon's tasks announced so far, in order.
std::vector<pid_t> helpersIn(const std::string& out) {
  std::vector<pid_t> helpers;
  static const std::regex announced("helper ([0-9]+) left");
  for (auto at = std::sregex_iterator(out.begin(), out.end(), announced);
       at != std::sregex_iterator(); ++at) {
    helpers.push_back(std::stoi((*at)[1]));
  }
  return helpers;
}

bool awaitHelpers(Child& daemon, std::size_t count) {
  return daemon.readUntil([&](const std::string& out) { return helpersIn(out).size() >= count; });
}

}  // namespace

TEST(LeftProcesses, EndWithTheirTaskAtAReloadAndAQuit) {
  struct Case {
    std::string arguments;
    std::string endLine;  // what the daemon says of each task's helper
  };
  const std::vector<Case> cases{
      {"double-fork", "left 1 process: ended with SIGTERM"},
      {"new-session", "left 1 process: ended with SIGTERM"},
      {"stubborn-helper;stop-after=300",
       "left 1 process: ended, 1 of them with SIGKILL after 0.300s"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.arguments);
    ServiceCopy copy(service);
    auto daemon = foregroundDaemon(copy, c.arguments);
    ASSERT_TRUE(awaitHelpers(*daemon, 1)) << daemon->out;
    const pid_t first = helpersIn(daemon->out)[0];
    ASSERT_TRUE(isRunning(first));

    ::kill(daemon->pid(), SIGHUP);
    ASSERT_TRUE(awaitHelpers(*daemon, 2)) << daemon->out;
    EXPECT_FALSE(isRunning(first));
    EXPECT_EQ(countOf(daemon->out, c.endLine), 1) << daemon->out;
    const pid_t second = helpersIn(daemon->out)[1];
    // The first helper was gone before the second task was launched.
    EXPECT_LT(daemon->out.find(c.endLine), daemon->out.find("helper " + std::to_string(second)));

    ::kill(daemon->pid(), SIGTERM);
    EXPECT_TRUE(exitedWith(daemon->finish(), 0)) << daemon->out;
    EXPECT_FALSE(isRunning(second));
    EXPECT_EQ(countOf(daemon->out, c.endLine), 2) << daemon->out;
  }
}

TEST(LeftProcesses, EndWithATaskThatEndsByItself) {
  ServiceCopy copy(service);
  auto daemon = foregroundDaemon(copy, "helper-exit");
  ASSERT_TRUE(awaitHelpers(*daemon, 2)) << daemon->out;
  const auto helpers = helpersIn(daemon->out);
  EXPECT_FALSE(isRunning(helpers[0]));
  EXPECT_GE(countOf(daemon->out, "left 1 process: ended with SIGTERM"), 1) << daemon->out;
  ::kill(daemon->pid(), SIGTERM);
  EXPECT_TRUE(exitedWith(daemon->finish(), 0)) << daemon->out;
  for (const pid_t helper : helpersIn(daemon->out)) EXPECT_FALSE(isRunning(helper)) << helper;
}

TEST(LeftProcesses, KeepTaskChildrenLeavesThemAlone) {
  ServiceCopy copy(service);
  auto daemon = foregroundDaemon(copy, "double-fork;keep-children");
  ASSERT_TRUE(awaitHelpers(*daemon, 1)) << daemon->out;
  ::kill(daemon->pid(), SIGHUP);
  ASSERT_TRUE(awaitHelpers(*daemon, 2)) << daemon->out;
  ::kill(daemon->pid(), SIGTERM);
  // The helpers hold the daemon's output: its end, not the output's.
  EXPECT_TRUE(exitedWith(daemon->awaitEnd(), 0)) << daemon->out;
  for (const pid_t helper : helpersIn(daemon->out)) EXPECT_TRUE(isRunning(helper)) << helper;
  EXPECT_EQ(daemon->out.find(" left 1 process"), std::string::npos) << daemon->out;
  // ServiceCopy ends them: they run its executable.
}
