// Finding and ending a task of an earlier daemon.
#include "leftover_task.h"

#include <poll.h>
#include <signal.h>

#include <algorithm>
#include <cerrno>

#include "deadline.h"
#include "process_end.h"
#include "process_identity.h"
#include "roles.h"

namespace pelorant::detail {
namespace {

using Clock = std::chrono::steady_clock;

bool isAlive(pid_t pid) {
  const auto facts = processFacts(pid);
  return facts && facts->state != 'Z';
}

// Waits for the end through the handle, or, without one, by looking every
// 20 ms; true once it has ended, false at `until`.
bool awaitEnd(const LeftoverTask& task, std::optional<Clock::time_point> until) {
  for (;;) {
    if (!isAlive(task.pid)) return true;
    int timeout = 20;
    if (until) {
      const auto left = std::chrono::ceil<std::chrono::milliseconds>(*until - Clock::now());
      if (left <= std::chrono::milliseconds(0)) return false;
      if (task.handle) timeout = static_cast<int>(std::min<int64_t>(left.count(), 60'000));
    } else if (task.handle) {
      timeout = 60'000;
    }
    pollfd ended{task.handle.get(), POLLIN, 0};
    if (::poll(&ended, 1, timeout) < 0 && errno != EINTR) return !isAlive(task.pid);
  }
}

}  // namespace

std::optional<LeftoverTask> findLeftoverTask(const StatusRecord& record,
                                             const std::string& executable) {
  if (record.task == 0 || record.taskStart == 0 || executable.empty()) return std::nullopt;
  LeftoverTask task{record.task, openProcess(record.task)};
  const auto facts = processFacts(task.pid);
  if (!facts || facts->state == 'Z' || facts->startTicks != record.taskStart) return std::nullopt;
  if (executablePath(task.pid) != executable) return std::nullopt;
  const auto environment = environmentOf(task.pid);
  if (std::find(environment.begin(), environment.end(), taskRoleMarker) == environment.end()) {
    return std::nullopt;
  }
  return task;
}

void endLeftoverTask(const LeftoverTask& task, std::chrono::milliseconds grace,
                     const std::function<void(const std::string&)>& log) {
  log("task " + std::to_string(task.pid) +
      " of an earlier daemon still runs: sending SIGTERM");
  if (!sendSignal(task.handle, task.pid, SIGTERM)) return;
  if (awaitEnd(task, deadlineAfter(Clock::now(), grace))) return;
  log("task " + std::to_string(task.pid) + " has not ended " + describeDuration(grace) +
      " after SIGTERM: sending SIGKILL");
  if (!sendSignal(task.handle, task.pid, SIGKILL)) return;
  awaitEnd(task, std::nullopt);
}

}  // namespace pelorant::detail
