// Process lives from /proc: whether a process is the task looked for, and
// the check of a status record against the processes it names.
#include "processes/process_identity.h"

#include <algorithm>

#include "role_protocol.h"

namespace pelorant::detail {

// Decides whether a pid still stands for the process someone remembers, by comparing its start
// time, parent, environment and user with what is expected. taskFacts() makes these checks, and
// recordFitsDaemon() applies them to a status record.
uint64_t startOf(pid_t pid) {
  const auto facts = processFacts(pid);
  return facts ? facts->startTicks : 0;
}

std::string_view taskRolePrefix() {
  // Static, because the caller gets a view into it; the NUL closes the entry so that a longer
  // value does not match.
  static const std::string prefix = std::string(taskRoleMarker) + '\0';
  return prefix;
}

std::optional<ProcessFacts> taskFacts(pid_t pid, const TaskLook& look) {
  auto facts = processFacts(pid);
  if (!facts || (!look.mayHaveEnded && facts->state == 'Z') ||
      (look.parent && facts->parent != *look.parent) ||
      (look.start && facts->startTicks != *look.start)) {
    return std::nullopt;
  }
  if (!look.environment.empty() && !environmentBeginsWith(pid, look.environment)) {
    return std::nullopt;
  }
  // A user that cannot be read is nullopt, which differs from every uid and so refuses the
  // process.
  if (look.user && effectiveUserOf(pid) != *look.user) return std::nullopt;
  return facts;
}

bool recordFitsDaemon(const StatusRecord& record, pid_t daemon, bool running,
                      const std::string& executable) {
  if (record.daemon != daemon) return false;
  const uint64_t start = startOf(daemon);
  // Start 0 means no facts for that pid; a process found there must be the recorded one.
  if (!running) return start == 0 || start == record.daemonStart;
  if (record.daemonStart == 0 || record.daemonStart != start) return false;
  if (record.task != 0) {
    return isTask(record.task, {.parent = daemon, .start = record.taskStart, .mayHaveEnded = true});
  }
  const auto children = childrenOf(daemon);
  return std::none_of(children.begin(), children.end(),
                      [&](pid_t child) { return executablePath(child) == executable; });
}

}  // namespace pelorant::detail
