// A task that outlived its daemon (killed by SIGKILL, crashed): the next
// daemon finds it through the last status record and ends it before it
// launches one of its own, so that one service never runs two tasks.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <functional>
#include <optional>
#include <string>

#include "platform.h"
#include "status_record.h"

namespace pelorant::detail {

struct LeftoverTask {
  pid_t pid = 0;
  FileDescriptor handle;  // taken before the checks: signals reach only it
};

// The task that `record` names, when that very process still runs: the
// same start time, `executable`, and the task's role marker in its
// environment. A process that merely reuses the pid is no leftover.
std::optional<LeftoverTask> findLeftoverTask(const StatusRecord& record,
                                             const std::string& executable);

// Sends SIGTERM, and SIGKILL when the task has not ended `grace` later;
// `log` is told of each signal before it is sent. Returns once the task has
// ended.
void endLeftoverTask(const LeftoverTask& task, std::chrono::milliseconds grace,
                     const std::function<void(const std::string&)>& log);

}  // namespace pelorant::detail
