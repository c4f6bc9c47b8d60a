// Finding the tasks of earlier daemons, by a scan of /proc.
#include "leftover_task.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <charconv>
#include <filesystem>
#include <string_view>

#include "roles.h"

namespace pelorant::detail {
namespace {

bool isAlive(pid_t pid) {
  const auto facts = processFacts(pid);
  return facts && facts->state != 'Z';
}

}  // namespace

std::vector<LeftoverTask> findLeftoverTasks(const std::string& pidFile) {
  const std::vector<std::string> marks = taskMarks(pidFile);
  const pid_t self = ::getpid();
  const uid_t user = ::geteuid();
  std::vector<LeftoverTask> found;
  std::error_code error;
  for (const auto& entry : std::filesystem::directory_iterator("/proc", error)) {
    const std::string name = entry.path().filename().string();
    pid_t pid = 0;
    const auto [end, failed] = std::from_chars(name.data(), name.data() + name.size(), pid);
    if (failed != std::errc{} || end != name.data() + name.size() || pid == self) continue;
    // /proc shows a process's directory as its effective user's (root's,
    // for one that may not be inspected): the cheap look first.
    struct stat owner {};
    if (::stat(entry.path().c_str(), &owner) != 0 || (owner.st_uid != user && owner.st_uid != 0)) {
      continue;
    }
    LeftoverTask task{pid, openProcess(pid)};
    if (!environmentBeginsWith(pid, marks)) continue;
    const auto facts = processFacts(pid);
    if (!facts || facts->state == 'Z' || effectiveUserOf(pid) != user) continue;
    // Started by a task (which goes with it), or by a daemon that runs.
    if (environmentBeginsWith(facts->parent, marks) ||
        environmentHolds(facts->parent, daemonRoleMarker)) {
      continue;
    }
    // Checked while the handle held this process: ended since, it is gone.
    if (task.handle && hasEnded(task)) continue;
    found.push_back(std::move(task));
  }
  return found;
}

bool hasEnded(const LeftoverTask& task) {
  if (!task.handle) return !isAlive(task.pid);
  pollfd ended{task.handle.get(), POLLIN, 0};
  return ::poll(&ended, 1, 0) != 0;
}

}  // namespace pelorant::detail
