// The status record: what the daemon publishes beside its PID file and
// masters read, for what /proc cannot tell (how many tasks were launched,
// how the last one ended, the stop deadline, whether the daemon stopped on
// a quit). The PID file itself stays as it is.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "processes/process_end.h"

namespace pelorant::detail {

struct TaskEndRecord {
  pid_t pid = 0;
  ProcessEnd end;
  std::chrono::milliseconds ran{0};
  int64_t atUnixMs = 0;  // wall-clock time of the end
  EndCause cause = EndCause::None;

  bool operator==(const TaskEndRecord&) const = default;
};

// What the daemon tells of itself: "running", "stopping" (after a quit) or
// "stopped".
enum class DaemonState { Running, Stopping, Stopped };
std::string_view stateText(DaemonState state);

struct StatusRecord {
  pid_t daemon = 0;
  // The daemon's and the task's start times as /proc gives them (clock
  // ticks since boot), which tell their lives apart from those of later
  // processes with the same pids; 0 when not known.
  uint64_t daemonStart = 0;
  DaemonState state = DaemonState::Running;
  int64_t launches = 0;
  pid_t task = 0;  // the task that runs now; 0 between tasks
  uint64_t taskStart = 0;
  // Reloads carried out: each taken SIGHUP counts once a task is launched
  // after it, so a master sees its reload done and not an earlier launch.
  int64_t reloads = 0;
  std::optional<TaskEndRecord> lastEnd;
  std::optional<std::chrono::milliseconds> stopTimeout;
  // Tasks in a row that ended by themselves (or could not be launched)
  // sooner than `resetAfter` after their launch; a task that runs now
  // counts as failing only until it has lived that long.
  int64_t failures = 0;
  std::chrono::milliseconds resetAfter{0};
  // The last lines the last task that ended printed, as LineTail keeps
  // them, with TaskOutput; while tasks keep failing only.
  std::vector<std::string> lastLines;
  // The last lines the flight recorder kept of the last task that a signal
  // ended having recorded calls it had not written ("debug: text"), kept as
  // LineTail keeps lines; until another such task replaces them.
  std::vector<std::string> lastRecorded;
  // Wall-clock time of the next launch, while the daemon waits for it.
  std::optional<int64_t> nextLaunchAtUnixMs;
  // With a notify socket: whether the task that runs has sent READY=1, the
  // last STATUS= text it sent, and how many notifications came from
  // outside the task and were ignored.
  std::optional<bool> ready{};
  // With ReadyTimeout, its value: a reload is done once the new task is ready.
  std::optional<std::chrono::milliseconds> readyTimeout{};
  std::string taskStatus{};
  int64_t notificationsIgnored = 0;
  // Why a daemon that stopped at its start could not run (printable).
  std::string problem{};
  // With ReloadOverlap: the task a reload replaces, while it runs beside
  // the new one; and why the last reload failed (the new task ended or was
  // not ready in time, and the previous one serves on).
  pid_t previousTask = 0;
  std::string reloadProblem{};

  bool operator==(const StatusRecord&) const = default;
};

// The PID file's path with ".status" in place of ".pid", or added to a
// chosen name that does not end in ".pid"; empty for an empty path.
std::string statusPathFor(const std::string& pidFile);

// One "key value" line per field.
std::string formatStatusRecord(const StatusRecord& record);
// None unless the text is exactly what formatStatusRecord makes of a record.
std::optional<StatusRecord> parseStatusRecord(std::string_view text);

// Replaces the record at `path` at once: a new file made beside it (never
// through a link) takes its place, so readers see the old record or the new
// one, never a part. Whatever another account planted at `path` (a file, a
// directory, a link, a FIFO) root moves aside, never following or removing
// it; anyone else leaves it there and publishes nothing.
struct Publication {
  std::string problem;     // why it could not; empty when it is in place
  std::string movedAside;  // "found a directory of user 65534 at PATH, moved aside to ..."
};
Publication publishStatusRecord(const std::string& path, const StatusRecord& record);
// Removes the service's own record at `path`, one that can no longer be
// kept current; anything else there stays.
void withdrawStatusRecord(const std::string& path);
// The record at `path`, when that is a small regular file of this user or
// root that holds one; read without following a link or blocking.
std::optional<StatusRecord> readStatusRecord(const std::string& path);

}  // namespace pelorant::detail
