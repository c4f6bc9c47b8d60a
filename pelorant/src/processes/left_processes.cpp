// Finding and ending the processes a task left below the daemon.
#include "processes/left_processes.h"

#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <map>
#include <set>
#include <thread>

#include "processes/deadline.h"
#include "processes/process_facts.h"

namespace pelorant::detail {
namespace {

using Clock = std::chrono::steady_clock;

// How long processes that got SIGKILL are waited for: only one the kernel
// holds in an uninterruptible sleep outlives it, and the daemon does not
// wait for that one for ever.
constexpr auto killBound = std::chrono::seconds(5);

// How often the tree is looked at while processes are ending.
constexpr auto lookEvery = std::chrono::milliseconds(10);

// Whether any child, ended or not, is left to this process.
bool hasChildren() {
  siginfo_t info{};
  for (;;) {
    if (::waitid(P_ALL, 0, &info, WEXITED | WNOHANG | WNOWAIT) == 0) return true;
    if (errno != EINTR) return errno != ECHILD;
  }
}

// Every ended child but `spared`, whose end is its waiter's to take.
void reapEndedChildren(pid_t spared) {
  if (spared == 0) {
    for (;;) {
      const pid_t reaped = ::waitpid(-1, nullptr, WNOHANG);
      if (reaped > 0 || (reaped < 0 && errno == EINTR)) continue;
      return;
    }
  }
  for (const pid_t pid : processIds()) {
    const auto facts = processFacts(pid);
    if (pid == spared || !facts || facts->parent != ::getpid() || facts->state != 'Z') continue;
    while (::waitpid(pid, nullptr, WNOHANG) < 0 && errno == EINTR) {
    }
  }
}

// Through a handle taken while the process is still below this one, so the
// signal never reaches a later process with its pid.
void signalIfBelow(pid_t pid, const std::set<pid_t>& below, int signal) {
  const auto handle = openProcess(pid);
  const auto facts = processFacts(pid);
  if (!facts || (facts->parent != ::getpid() && !below.contains(facts->parent))) return;
  sendSignal(handle, pid, signal);
  if (signal == SIGTERM && facts->state == 'T') sendSignal(handle, pid, SIGCONT);
}

}  // namespace

bool becomeSubreaper() { return ::prctl(PR_SET_CHILD_SUBREAPER, 1, 0, 0, 0) == 0; }

std::vector<pid_t> descendantsOf(pid_t ancestor) {
  std::multimap<pid_t, pid_t> childrenByParent;
  for (const pid_t pid : processIds()) {
    const auto facts = processFacts(pid);
    if (facts && facts->state != 'Z') childrenByParent.emplace(facts->parent, pid);
  }
  std::vector<pid_t> found;
  std::vector<pid_t> next{ancestor};
  while (!next.empty()) {
    const pid_t parent = next.back();
    next.pop_back();
    const auto [first, last] = childrenByParent.equal_range(parent);
    for (auto at = first; at != last; ++at) {
      found.push_back(at->second);
      next.push_back(at->second);
    }
  }
  return found;
}

LeftProcessesEnd endLeftProcesses(std::chrono::milliseconds grace, pid_t spared) {
  LeftProcessesEnd end;
  if (!hasChildren()) return end;
  const pid_t self = ::getpid();
  const auto start = Clock::now();
  // A grace too large for the clock is none: SIGKILL never comes.
  const auto killAt = deadlineAfter(start, grace);
  std::optional<Clock::time_point> giveUpAt;
  std::set<pid_t> seen;
  std::set<pid_t> killed;
  for (;;) {
    reapEndedChildren(spared);
    auto left = descendantsOf(self);
    if (spared != 0) {
      const auto sparedTree = descendantsOf(spared);
      std::erase_if(left, [&](pid_t pid) {
        return pid == spared || std::ranges::find(sparedTree, pid) != sparedTree.end();
      });
    }
    if (left.empty()) break;
    const std::set<pid_t> below(left.begin(), left.end());
    if (!giveUpAt && killAt && Clock::now() >= *killAt) giveUpAt = Clock::now() + killBound;
    for (const pid_t pid : left) {
      // After the grace, every one gets SIGKILL, one forked since at once.
      if (giveUpAt) {
        if (killed.insert(pid).second) signalIfBelow(pid, below, SIGKILL);
      } else if (seen.insert(pid).second) {
        signalIfBelow(pid, below, SIGTERM);
      }
    }
    seen.insert(left.begin(), left.end());
    if (giveUpAt && Clock::now() >= *giveUpAt) {
      end.allEnded = false;
      break;
    }
    std::this_thread::sleep_for(lookEvery);
  }
  end.killed = killed.size();
  end.found = seen.size();
  return end;
}

}  // namespace pelorant::detail
