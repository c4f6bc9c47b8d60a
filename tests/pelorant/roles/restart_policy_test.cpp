// The restart policy: a task that keeps failing waits longer each time, one
// that lived long enough resets the wait, a reload does not wait, and the
// status tells of it all.
#include <gtest/gtest.h>

#include <regex>

#include "support/service.h"

using namespace testing_support;

namespace {

const fs::path service = SERVICE_EXE;

// The pauses the daemon announced, as "MS reason".
std::vector<std::string> pausesIn(const std::string& out) {
  std::vector<std::string> pauses;
  static const std::regex pause("next task held back for ([0-9]+) ms, ([^\\x1b\\n]*)");
  for (auto at = std::sregex_iterator(out.begin(), out.end(), pause); at != std::sregex_iterator();
       ++at) {
    pauses.push_back((*at)[1].str() + " " + (*at)[2].str());
  }
  return pauses;
}

}  // namespace

TEST(RestartPolicy, TheWaitDoublesUpToItsMaximum) {
  ServiceCopy copy(service);
  auto daemon = foregroundDaemon(copy, "exit;backoff=2000,10000");
  EXPECT_TRUE(
      daemon->readUntil([&](const std::string& out) { return pausesIn(out).size() >= 3; }, 15000ms))
      << daemon->out;
  auto pauses = pausesIn(daemon->out);
  pauses.resize(3);
  EXPECT_EQ(pauses, (std::vector<std::string>{"1000 after 1 failure in a row",
                                              "2000 after 2 failures in a row",
                                              "2000 after 3 failures in a row"}))
      << daemon->out;
  ::kill(daemon->pid(), SIGTERM);
  EXPECT_TRUE(exitedWith(daemon->finish(), 0));
}

TEST(RestartPolicy, ATaskThatLivedResetAfterKeepsTheDesignedPace) {
  ServiceCopy copy(service);
  auto daemon = foregroundDaemon(copy, "exit-later;backoff=60000,300");
  EXPECT_TRUE(
      daemon->readUntil([&](const std::string& out) { return pausesIn(out).size() >= 2; }, 10000ms))
      << daemon->out;
  for (const auto& pause : pausesIn(daemon->out)) {
    EXPECT_NE(pause.find("to launch at most one task a second"), std::string::npos) << pause;
  }
  std::string out;
  copy.master({"-s", "status"}, &out);
  EXPECT_EQ(statusReportFields(out)["status"], "running") << out;
  EXPECT_EQ(statusReportFields(out).count("failures in a row"), 0U) << out;
  ::kill(daemon->pid(), SIGTERM);
  EXPECT_TRUE(exitedWith(daemon->finish(), 0));
}

// With the policy or without it, a task that keeps failing shows in the
// status, and a reload during the wait launches at once.
TEST(RestartPolicy, StatusShowsTheFailuresAndAReloadDoesNotWait) {
  for (const std::string arguments : {"exit;backoff=60000,10000", "exit"}) {
    SCOPED_TRACE(arguments);
    const bool policy = arguments != "exit";
    ServiceCopy copy(service);
    auto daemon = foregroundDaemon(copy, arguments);
    // Three failures: with the policy, the wait is 4 s now.
    ASSERT_TRUE(daemon->readUntil([&](const std::string& out) { return pausesIn(out).size() >= 3; },
                                  15000ms))
        << daemon->out;
    std::string out;
    EXPECT_TRUE(exitedWith(copy.master({"-s", "status"}, &out), 0));
    auto fields = statusReportFields(out);
    EXPECT_EQ(fields["status"], "running, task failing") << out;
    EXPECT_GE(std::stoi(fields["failures in a row"]), 3) << out;
    if (policy) {
      EXPECT_EQ(fields["failures in a row"], "3") << out;
      EXPECT_NE(fields["next launch"].find(" (in "), std::string::npos) << out;
      const auto launches = countOf(daemon->out, "Starting new task");
      const auto before = std::chrono::steady_clock::now();
      EXPECT_TRUE(exitedWith(copy.master({"-s", "reload"}), 0));
      EXPECT_TRUE(daemon->readUntil(
          [&](const std::string& o) { return countOf(o, "Starting new task") > launches; }));
      // Well within the 4 s the pause had left.
      EXPECT_LT(std::chrono::steady_clock::now() - before, 3000ms);
    }
    ::kill(daemon->pid(), SIGTERM);
    EXPECT_TRUE(exitedWith(daemon->finish(), 0));
  }
}

// With TaskOutput, the status shows what the failing task printed last,
// and only in printable ASCII.
TEST(RestartPolicy, StatusShowsTheLastLinesAFailingTaskPrinted) {
  ServiceCopy copy(service);
  auto daemon = foregroundDaemon(copy, "complain;output=service;backoff=60000,10000");
  ASSERT_TRUE(
      daemon->readUntil([&](const std::string& out) { return pausesIn(out).size() >= 2; }, 10000ms))
      << daemon->out;
  std::string out;
  EXPECT_TRUE(exitedWith(copy.master({"-s", "status"}, &out), 0));
  auto fields = statusReportFields(out);
  EXPECT_EQ(fields["last output 1"], "problem 2") << out;
  EXPECT_EQ(fields["last output 2"], "problem 3") << out;
  EXPECT_EQ(fields["last output 3"], "problem 4 ?[31mred") << out;
  EXPECT_EQ(fields.count("last output 4"), 0U) << out;
  ::kill(daemon->pid(), SIGTERM);
  EXPECT_TRUE(exitedWith(daemon->finish(), 0));
}
