// The lines and the exit status of `-s status`.
#include "roles/status_report.h"

#include <algorithm>
#include <chrono>
#include <ctime>

#include "processes/process_identity.h"

namespace pelorant::detail {
namespace {

// Turns the daemon's pid, whether it runs and its optional record into "key: value" lines and an
// exit status. The state is settled first, then whether the task is failing, and these decide
// which later lines appear. Uptimes come from live process facts, the task history from the
// record. Times in the record are Unix milliseconds, which localTime cuts to whole seconds.
std::string localTime(int64_t unixMilliseconds) {
  const std::time_t seconds = static_cast<std::time_t>(unixMilliseconds / 1000);
  std::tm parts{};
  char text[32];
  if (::localtime_r(&seconds, &parts) == nullptr ||
      std::strftime(text, sizeof text, "%Y-%m-%d %H:%M:%S", &parts) == 0) {
    return "unknown";
  }
  return text;
}

int64_t unixNow() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

}  // namespace

StatusReport statusReport(pid_t daemon, bool running, const std::optional<StatusRecord>& record) {
  if (daemon == 0) return {"status: not running\n", 3};
  StatusReport report;
  std::string state;
  if (running) {
    // A live daemon outranks its record: only Stopping is taken from it, so a record that says
    // Stopped still reports Running here.
    state = stateText(record && record->state == DaemonState::Stopping ? DaemonState::Stopping
                                                                       : DaemonState::Running);
  } else if (record && record->state == DaemonState::Stopped) {
    state = stateText(DaemonState::Stopped);
    report.exitStatus = 3;
  } else {
    // Reached when the daemon is not running and its record is missing or holds a state other than
    // Stopped.
    state = "dead";  // what the daemon cannot say of itself
    report.exitStatus = 1;
  }
  // What the daemon's loop cannot see while a task runs: that it has lived
  // long enough for the failures before it not to count.
  const auto taskNow = running && record && record->task != 0
                           ? taskFacts(record->task, {.parent = daemon})
                           : std::nullopt;
  // The recorded count matters until the task has lived for resetAfter: with 3 failures and a
  // resetAfter of 10 s, an uptime of 4 s is failing and 12 s is not. Without facts on a live task,
  // a count above 0 is enough.
  const bool failing = running && record && record->failures > 0 &&
                       (!taskNow || uptimeAt(*taskNow, sinceBoot()) < record->resetAfter);
  // Stopping keeps its plain text, though the failure lines further down still appear.
  if (failing && state == stateText(DaemonState::Running)) state += ", task failing";
  const auto line = [&](const std::string& key, const std::string& value) {
    report.text += key + ": " + value + "\n";
  };
  // What the record would tell, when there is none to trust.
  const std::string unknown = "unknown";
  const auto daemonFacts = running ? processFacts(daemon) : std::nullopt;
  const auto& task = taskNow;
  const auto now = sinceBoot();
  line("status", state);
  line("daemon pid", std::to_string(daemon));
  line("daemon uptime", daemonFacts ? describeDuration(uptimeAt(*daemonFacts, now)) : "none");
  // "unknown" is for a running daemon without a record; a record with no task, or one taskFacts
  // finds nothing for, gives "none".
  line("task pid", task ? std::to_string(record->task) : running && !record ? unknown : "none");
  line("task uptime", task                 ? describeDuration(uptimeAt(*task, now))
                      : running && !record ? unknown
                                           : "none");
  line("tasks launched", record ? std::to_string(record->launches) : unknown);
  // The conditional yields a temporary, which this reference keeps alive for the lastItem calls
  // below.
  const auto& last = record ? record->lastEnd : std::nullopt;
  const auto lastItem = [&](const std::string& key, const auto& value) {
    line(key, !record ? unknown : last ? value(*last) : "none");
  };
  lastItem("last task pid", [](const TaskEndRecord& end) { return std::to_string(end.pid); });
  lastItem("last task end", [](const TaskEndRecord& end) {
    return end.cause == EndCause::None
               ? describeEnd(end.end)
               : describeEnd(end.end) + " (" + std::string(causeText(end.cause)) + ")";
  });
  lastItem("last task end at", [](const TaskEndRecord& end) { return localTime(end.atUnixMs); });
  lastItem("last task ran", [](const TaskEndRecord& end) { return describeDuration(end.ran); });
  line("stop timeout", !record               ? unknown
                       : record->stopTimeout ? describeDuration(*record->stopTimeout)
                                             : "none");
  // An unset ready leaves out the whole block, while one set to false still prints "ready: no".
  if (running && record && record->ready) {
    line("ready", *record->ready ? "yes" : "no");
    if (!record->taskStatus.empty()) line("task status", record->taskStatus);
    if (record->previousTask != 0) line("previous task pid", std::to_string(record->previousTask));
    if (record->notificationsIgnored > 0) {
      line("notifications ignored", std::to_string(record->notificationsIgnored));
    }
  }
  if (failing) {
    // failing implies a record, so it is dereferenced without another check.
    line("failures in a row", std::to_string(record->failures));
    for (std::size_t i = 0; i < record->lastLines.size(); ++i) {
      line("last output " + std::to_string(i + 1), record->lastLines[i]);
    }
  }
  if (record) {
    for (std::size_t i = 0; i < record->lastRecorded.size(); ++i) {
      line("last recorded " + std::to_string(i + 1), record->lastRecorded[i]);
    }
  }
  if (running && record && record->nextLaunchAtUnixMs) {
    const auto in = std::chrono::milliseconds(*record->nextLaunchAtUnixMs - unixNow());
    // A launch time already past gives a negative wait, say -1500 ms, which is shown as zero.
    line("next launch", localTime(*record->nextLaunchAtUnixMs) + " (in " +
                            describeDuration(std::max(in, std::chrono::milliseconds(0))) + ")");
  }
  return report;
}

}  // namespace pelorant::detail
