// The flight recorder beyond the task: a task that a signal ends leaves its
// last recorded calls in the region its daemon gave it, and the daemon
// writes them, once, in order and whole, with the cause, before the end
// line; a task that spoils its region spoils only its own lines.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/sanitizers.h"
#include "support/service.h"

using namespace testing_support;

namespace {

const fs::path service = SERVICE_EXE;

// The first task's pid, and what the daemon wrote up to its end line.
struct FirstEnd {
  std::string task;
  std::string out;
};
FirstEnd outputUntilFirstEnd(Child& daemon) {
  const std::string ended = " ended: ";
  EXPECT_TRUE(daemon.readUntil(
      [&](const std::string& out) { return out.find(ended) != std::string::npos; }, 20000ms))
      << daemon.out;
  const std::size_t end = daemon.out.find(ended);
  if (end == std::string::npos) return {};
  const std::size_t pid = daemon.out.rfind(' ', end - 1) + 1;
  return {daemon.out.substr(pid, end - pid), daemon.out.substr(0, pid)};
}

std::string recordedStep(int step) { return " - step " + std::to_string(step) + " recorded=true"; }

}  // namespace

TEST(FlightRecorder, TheDaemonWritesTheLastCallsOfATaskASignalEnded) {
  struct Case {
    std::string arguments;
    std::string end;                         // how the line before them says it ended
    std::vector<int> steps;                  // the steps written, in order
    std::size_t refused = 0;                 // records the daemon left out
    bool byTheTask = false;                  // its crash handler wrote them, not the daemon
    std::string category = "daemon : INFO";  // and level, of the lines
  };
  const std::vector<int> last8{993, 994, 995, 996, 997, 998, 999, 1000};
  std::vector<Case> cases{
      {"record=kill", "killed by signal 9 (SIGKILL)", last8},
      // The region's descriptor after the passed socket's, not on it.
      {"record=kill;listen=unix:{dir}/held.sock", "killed by signal 9 (SIGKILL)", last8},
      {"record=segv", "killed by signal 11 (SIGSEGV)", last8},
      {"record=abort", "killed by signal 6 (SIGABRT)", last8},
      {"record=hang;watchdog=400;stop-after=5000",
       "killed by signal 6 (SIGABRT) (watchdog timeout)", last8},
      {"record=corrupt", "killed by signal 9 (SIGKILL)", {993, 995, 997, 998, 999, 1000}, 2},
      {"record=abort-handled", "", last8, 0, true, "flight : DEBUG"},
      // With TaskOutput, in the task's output category.
      {"record=kill;output=task", "killed by signal 9 (SIGKILL)", last8, 0, false, "task : INFO"},
      // A child's calls stay out of its parent's region.
      {"record=fork-kill", "killed by signal 9 (SIGKILL)", last8},
  };
  // The sanitizers reserve more address space than any such limit.
  if (!addressSanitizer && !threadSanitizer) {
    cases.push_back({"record=memory;limit=as:1073741824", "killed by signal 6 (SIGABRT)", last8});
  }
  for (const auto& c : cases) {
    SCOPED_TRACE(c.arguments);
    ServiceCopy copy(service);
    std::string arguments = c.arguments;
    if (const auto dir = arguments.find("{dir}"); dir != std::string::npos) {
      arguments.replace(dir, 5, copy.dir().string());
    }
    auto daemon = foregroundDaemon(copy, arguments);
    const auto [task, out] = outputUntilFirstEnd(*daemon);
    ASSERT_FALSE(task.empty()) << daemon->out;
    const std::string header = "task " + task + " left " + std::to_string(c.steps.size()) +
                               " recorded lines it had not written, and was " + c.end;
    std::size_t at = c.byTheTask ? 0 : out.find(header);
    if (c.byTheTask) {
      EXPECT_EQ(out.find("recorded lines it had not written"), std::string::npos) << out;
    }
    EXPECT_NE(at, std::string::npos) << out;
    for (const int step : c.steps) {
      const std::string line =
          c.category + recordedStep(step) +
          (c.byTheTask ? "" : " recorded_level=debug recorded_category=flight task=" + task);
      EXPECT_EQ(countOf(out, line), 1) << line << "\n" << out;
      const std::size_t next = out.find(line, at == std::string::npos ? 0 : at);
      EXPECT_NE(next, std::string::npos) << "out of order: " << line << "\n" << out;
      at = next;
    }
    EXPECT_EQ(countOf(out, recordedStep(992)), 0) << out;
    EXPECT_EQ(countOf(out, "child step"), 0) << out;
    const std::string refused = "task " + task + ": " + std::to_string(c.refused) +
                                " records of its flight recorder were not well formed";
    EXPECT_EQ(countOf(out, refused), c.refused > 0 ? 1 : 0) << out;
    // The status shows the newest of them.
    if (!c.byTheTask) {
      auto fields = copy.statusFields();
      EXPECT_EQ(fields["last recorded 3"], "debug: step 1000");
      EXPECT_EQ(fields["last recorded 2"], "debug: step 999");
    }
    ::kill(daemon->pid(), SIGTERM);
    EXPECT_TRUE(exitedWith(daemon->finish(), 0));
  }
}

// SIGKILL from another thread while one logs without end: the slot being
// written may be lost, and with it the oldest call, never a line in pieces.
TEST(FlightRecorder, ASigkillInTheMiddleOfABurstLeavesTheLastCallsWhole) {
  ServiceCopy copy(service);
  auto daemon = foregroundDaemon(copy, "record=kill-burst");
  const auto [task, out] = outputUntilFirstEnd(*daemon);
  ASSERT_FALSE(task.empty()) << daemon->out;
  std::vector<long> steps;
  const std::string tail =
      " recorded=true recorded_level=debug recorded_category=flight task=" + task;
  for (std::size_t at = 0; (at = out.find(" - step ", at)) != std::string::npos; ++at) {
    // The console's colour ends the line.
    const std::size_t end = out.find_first_of("\x1b\n", at) - 1;
    const std::string line = out.substr(at, end + 1 - at);
    std::size_t digits = 0;
    const long step = std::stol(line.substr(8), &digits);
    EXPECT_EQ(line.substr(8 + digits), tail) << line;
    steps.push_back(step);
  }
  ASSERT_GE(steps.size(), 7U) << out;
  EXPECT_LE(steps.size(), 8U) << out;
  for (std::size_t i = 1; i < steps.size(); ++i) EXPECT_EQ(steps[i], steps[i - 1] + 1) << out;
  ::kill(daemon->pid(), SIGTERM);
  EXPECT_TRUE(exitedWith(daemon->finish(), 0));
}
