// The status record's text: what the daemon writes reads back the same, and
// anything else reads as no record.
#include "hostile_paths/status_record.h"

#include <gtest/gtest.h>

namespace pd = pelorant::detail;
using std::chrono::milliseconds;

TEST(StatusRecord, ReadsBackWhatItWrote) {
  pd::StatusRecord fresh;
  fresh.daemon = 4711;
  fresh.state = pd::DaemonState::Running;
  pd::StatusRecord full{
      .daemon = 4711,
      .state = pd::DaemonState::Stopping,
      .launches = 12,
      .task = 4800,
      .reloads = 3,
      .lastEnd = pd::TaskEndRecord{4790, {true, 11, true}, milliseconds(1250), 1797861483979},
      .stopTimeout = milliseconds(300),
      .failures = 4,
      .resetAfter = milliseconds(10000),
      .lastLines = {"out 1", "err 2 %s", ""},
      .lastRecorded = {"debug: step 9", "trace: x=1 %d"},
      .nextLaunchAtUnixMs = 1797861491979};
  pd::StatusRecord exited = full;
  exited.state = pd::DaemonState::Stopped;
  exited.task = 0;
  exited.lastEnd->end = {false, 255, false};
  // With the lives of the daemon and its task.
  pd::StatusRecord identified = full;
  identified.daemonStart = 18446744073709551ULL;
  identified.taskStart = 123456;
  pd::StatusRecord identifiedBetweenTasks = identified;
  identifiedBetweenTasks.task = 0;
  identifiedBetweenTasks.taskStart = 0;
  // With readiness: the task's word, the deadline and an end the daemon caused.
  pd::StatusRecord notified = full;
  notified.ready = true;
  notified.readyTimeout = milliseconds(30000);
  notified.taskStatus = "serving 3 clients";
  notified.notificationsIgnored = 2;
  notified.lastEnd->cause = pd::EndCause::Watchdog;
  pd::StatusRecord notReady = notified;
  notReady.ready = false;
  notReady.lastEnd->cause = pd::EndCause::NotReady;
  for (const auto& record :
       {fresh, full, exited, identified, identifiedBetweenTasks, notified, notReady}) {
    const std::string text = pd::formatStatusRecord(record);
    SCOPED_TRACE(text);
    EXPECT_EQ(pd::parseStatusRecord(text), std::optional(record));
  }
  EXPECT_EQ(pd::statusPathFor("/srv/bin/worker.pid"), "/srv/bin/worker.status");
  EXPECT_EQ(pd::statusPathFor(""), "");
  EXPECT_EQ(pd::statusPathFor("/run/worker"), "/run/worker.status");  // a PidFile of any name
}

TEST(StatusRecord, AnythingElseIsNoRecord) {
  const std::string good = "daemon 4711\nstate running\nlaunches 2\ntask 4800\n";
  ASSERT_TRUE(pd::parseStatusRecord(good));
  const std::vector<std::string> cases{
      "",
      "garbage",
      good.substr(0, good.size() - 1),             // no final newline
      "daemon 4711\nstate running\nlaunches 2\n",  // a field missing
      good + "daemon 4712\n",                      // a field twice
      good + "colour blue\n",                      // an unknown field
      good + "ready 2\n",
      good + "task-status bell \a\n",  // what a terminal would take
      good + "notifications-ignored 0\n",
      good + "last-pid 4790\nlast-end exit 0\nlast-ran-ms 5\nlast-at-ms 9\nlast-cause bored\n",
      "daemon 0\nstate running\nlaunches 2\ntask 4800\n",
      "daemon -5\nstate running\nlaunches 2\ntask 4800\n",
      "daemon 4294967296\nstate running\nlaunches 2\ntask 4800\n",
      "daemon 4711\nstate dreaming\nlaunches 2\ntask 4800\n",
      "daemon 4711\nstate running\nlaunches 2x\ntask 4800\n",
      "daemon  4711\nstate running\nlaunches 2\ntask 4800\n",
      good + "last-pid 4790\nlast-end exit 3\nlast-ran-ms 5\n",  // an end in part
      good + "failures 2\n",                                     // failures without their reset
      good + "failures 0\nreset-after-ms 10000\n",
      good + "next-launch-at-ms soon\n",
      good + "last-line-2 a second without a first\n",
      good + "last-line-1 \x1b[2K a control\n",
      good + "last-line-1 " + std::string(201, 'x') + "\n",
      good + "last-recorded-1 \x1b[2K a control\n",
      good + "last-recorded-3 a third without a first\n",
      good + "last-pid 4790\nlast-end exit 256\nlast-ran-ms 5\nlast-at-ms 0\n",
      good + "last-pid 4790\nlast-end signal 0\nlast-ran-ms 5\nlast-at-ms 0\n",
      good + "last-pid 4790\nlast-end quit 1\nlast-ran-ms 5\nlast-at-ms 0\n",
      good + "stop-timeout-ms -1\n",
      good + "reloads 0\n",  // never written: no reload is no line
      good + "reloads many\n",
      good + "daemon-start 0\n",
      good + "daemon-start -3\n",
      good + "task-start 12x\n",
      "daemon 4711\nstate running\nlaunches 2\ntask 0\ntask-start 99\n",  // the start of no task
      std::string("daemon 4711\0\nstate running\nlaunches 2\ntask 4800\n", 45),
  };
  for (const auto& text : cases) {
    SCOPED_TRACE(::testing::PrintToString(text));
    EXPECT_FALSE(pd::parseStatusRecord(text));
  }
}
