// Process lives from /proc, and the check of a status record against them.
#include "processes/process_identity.h"

#include <algorithm>

#include "processes/process_facts.h"

namespace pelorant::detail {

uint64_t startOf(pid_t pid) {
  const auto facts = processFacts(pid);
  return facts ? facts->startTicks : 0;
}

bool recordFitsDaemon(const StatusRecord& record, pid_t daemon, bool running,
                      const std::string& executable) {
  if (record.daemon != daemon) return false;
  const uint64_t start = startOf(daemon);
  if (!running) return start == 0 || start == record.daemonStart;
  if (record.daemonStart == 0 || record.daemonStart != start) return false;
  if (record.task != 0) {
    const auto task = processFacts(record.task);
    return task && task->parent == daemon && task->startTicks == record.taskStart;
  }
  const auto children = childrenOf(daemon);
  return std::none_of(children.begin(), children.end(),
                      [&](pid_t child) { return executablePath(child) == executable; });
}

}  // namespace pelorant::detail
