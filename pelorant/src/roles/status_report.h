// What `-s status` prints: one "key: value" line per item, the same keys in
// the same order whenever a daemon is recorded, and the exit status init
// scripts use (0 running, 1 the recorded daemon died without stopping, 3
// not running).
#pragma once

#include <sys/types.h>

#include <optional>
#include <string>

#include "hostile_paths/status_record.h"

namespace pelorant::detail {

struct StatusReport {
  std::string text;
  int exitStatus = 0;
};

// The report on `daemon`, the pid the PID file records (0 for none), which
// is `running` or not, with its status record when that names it. Uptimes
// and the task's parent come from /proc.
StatusReport statusReport(pid_t daemon, bool running, const std::optional<StatusRecord>& record);

}  // namespace pelorant::detail
