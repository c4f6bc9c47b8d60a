// Telling one life of a process from another with the same pid: the one
// answer to "is this process that task?", and so whether a status record
// describes the daemon now running.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "hostile_paths/status_record.h"
#include "processes/process_facts.h"

namespace pelorant::detail {

// The start time of process `pid` in clock ticks since boot; 0 when it is
// gone or cannot be read.
uint64_t startOf(pid_t pid);

// What a process must show to be the task one looks for; each look that is
// set is made, those of its /proc stat first.
struct TaskLook {
  std::optional<pid_t> parent{};    // the daemon it is the child of
  std::optional<uint64_t> start{};  // its start time: this life of the pid, not a later one
  bool mayHaveEnded = false;        // an ended task its parent has not reaped yet counts
  // How its environment begins, entries ended by NUL as environmentPrefix
  // makes them: the task role (taskRolePrefix), or a service's marks too.
  std::string_view environment{};
  std::optional<uid_t> user{};  // its effective user
};

// The environment's beginning that every task shows: the task role's marker.
std::string_view taskRolePrefix();

// The facts of process `pid` when it is the task `look` describes; none
// when it is not, or is gone.
std::optional<ProcessFacts> taskFacts(pid_t pid, const TaskLook& look);
inline bool isTask(pid_t pid, const TaskLook& look) { return taskFacts(pid, look).has_value(); }

// True when `record` can be believed as the state of `daemon` now. Of a
// running daemon: it names this life of the daemon (its pid and start
// time), and the task it names is the daemon's child in the life it names
// (or, naming none, the daemon has no live child running `executable`), so
// that a record the daemon could not bring up to date after a launch is not
// taken as current. Of a daemon that no longer runs: it names that pid, and
// no other process has taken the pid since.
bool recordFitsDaemon(const StatusRecord& record, pid_t daemon, bool running,
                      const std::string& executable);

}  // namespace pelorant::detail
