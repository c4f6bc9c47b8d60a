// Finding the tasks of earlier daemons, by a scan of /proc.
#include "processes/leftover_task.h"

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <memory>
#include <string_view>

#include "processes/process_identity.h"
#include "role_protocol.h"

namespace pelorant::detail {
namespace {

bool isAlive(pid_t pid) {
  const auto facts = processFacts(pid);
  return facts && facts->state != 'Z';
}

}  // namespace

// The task the record names, when that process still runs in the task
// role as this user.
std::optional<LeftoverTask> recordedTask(const std::optional<StatusRecord>& last, uid_t user) {
  if (!last || last->task == 0 || last->taskStart == 0) return std::nullopt;
  LeftoverTask task{last->task, openProcess(last->task)};
  if (!isTask(task.pid,
              {.start = last->taskStart, .environment = taskRolePrefix(), .user = user})) {
    return std::nullopt;
  }
  return task;
}

std::vector<LeftoverTask> findLeftoverTasks(const std::string& pidFile,
                                            const std::optional<StatusRecord>& last,
                                            std::optional<uid_t> taskUser) {
  const std::string marks = environmentPrefix(taskMarks(pidFile));
  const pid_t self = ::getpid();
  const uid_t user = taskUser.value_or(::geteuid());
  std::vector<LeftoverTask> found;
  const std::unique_ptr<DIR, int (*)(DIR*)> proc(::opendir("/proc"), ::closedir);
  while (const dirent* entry = proc ? ::readdir(proc.get()) : nullptr) {
    const std::string_view name = entry->d_name;
    pid_t pid = 0;
    const auto [end, failed] = std::from_chars(name.data(), name.data() + name.size(), pid);
    if (failed != std::errc{} || end != name.data() + name.size() || pid == self) continue;
    // The cheap looks first, over every process: /proc shows a process's
    // directory as its effective user's (root's, for one that may not be
    // inspected), and a task's marks open its environment.
    struct stat owner {};
    if (::geteuid() != 0 &&
        (::fstatat(::dirfd(proc.get()), entry->d_name, &owner, 0) != 0 || owner.st_uid != user)) {
      continue;
    }
    if (!environmentBeginsWith(pid, marks)) continue;
    // Then each look again, on the process the handle holds: the pid may
    // have been taken by another since.
    LeftoverTask task{pid, openProcess(pid)};
    const auto facts = taskFacts(pid, {.environment = marks, .user = user});
    if (!facts) continue;
    // Started by a task (which goes with it), or by a daemon that runs.
    if (environmentBeginsWith(facts->parent, marks) ||
        environmentHolds(facts->parent, daemonRoleMarker)) {
      continue;
    }
    // Checked while the handle held this process: ended since, it is gone.
    if (task.handle && hasEnded(task)) continue;
    found.push_back(std::move(task));
  }
  if (auto recorded = recordedTask(last, user);
      recorded && std::none_of(found.begin(), found.end(), [&](const LeftoverTask& task) {
        return task.pid == recorded->pid;
      })) {
    found.push_back(std::move(*recorded));
  }
  return found;
}

bool hasEnded(const LeftoverTask& task) {
  if (!task.handle) return !isAlive(task.pid);
  pollfd ended{task.handle.get(), POLLIN, 0};
  int ready = -1;
  do {
    ready = ::poll(&ended, 1, 0);
  } while (ready < 0 && errno == EINTR);
  return ready < 0 ? !isAlive(task.pid) : ready > 0;
}

}  // namespace pelorant::detail
