// Tasks that outlived their daemon (killed by SIGKILL, crashed): the next
// daemon of the service finds them by the marks every task carries in its
// environment, its role's and its service's PID file, whatever path its
// executable has now (moved, upgraded, deleted) and whether or not a record
// tells of it, and ends them before it launches one of its own, so that one
// service never runs two tasks.
#pragma once

#include <sys/types.h>

#include <optional>
#include <string>
#include <vector>

#include "hostile_paths/status_record.h"
#include "processes/process_facts.h"

namespace pelorant::detail {

struct LeftoverTask {
  pid_t pid = 0;
  syscommon::FileDescriptor handle;  // taken before the checks: signals reach only it
};

// The processes of this user that carry the marks of a task of the service
// whose PID file is `pidFile`, and whose parent carries none and is no
// daemon: tasks of earlier daemons, and what such a task left that kept its
// environment. A process that merely reuses a task's pid carries no marks;
// the task of a daemon that still runs (its PID file removed under it) is
// that daemon's. Besides them, the task that `last`, the service's last
// status record, names, when that very process (its start time) still runs
// in the task role: one launched before tasks carried their service's mark.
// `taskUser` is the effective user the service's tasks run as.
std::vector<LeftoverTask> findLeftoverTasks(const std::string& pidFile,
                                            const std::optional<StatusRecord>& last = {},
                                            std::optional<uid_t> taskUser = {});

// True once the process has ended (or can no longer be seen).
bool hasEnded(const LeftoverTask& task);

}  // namespace pelorant::detail
