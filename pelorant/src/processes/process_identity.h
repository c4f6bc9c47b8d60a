// Telling one life of a process from another with the same pid, and so a
// status record that describes the daemon now running from one that does
// not.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <string>

#include "hostile_paths/status_record.h"

namespace pelorant::detail {

// The start time of process `pid` in clock ticks since boot; 0 when it is
// gone or cannot be read.
uint64_t startOf(pid_t pid);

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
