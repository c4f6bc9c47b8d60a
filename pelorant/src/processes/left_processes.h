// What a task leaves behind: the processes below the daemon once its task
// has ended and been reaped. The daemon is their child subreaper, so a
// double fork or a new session does not take one out of its tree.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstddef>
#include <vector>

namespace pelorant::detail {

// Makes this process the one that orphans below it are handed to.
bool becomeSubreaper();

// The processes below `ancestor` in the tree /proc shows now.
std::vector<pid_t> descendantsOf(pid_t ancestor);

struct LeftProcessesEnd {
  std::size_t found = 0;   // every process ended, those forked meanwhile too
  std::size_t killed = 0;  // those still there `grace` after SIGTERM
  bool allEnded = true;    // false when some outlived SIGKILL's bound too
};

// Ends every process below this one: SIGTERM (and SIGCONT to a stopped
// one), SIGKILL to those still there after `grace`, each reaped as it
// ends. Returns once none is left, or a bound after SIGKILL. Nothing is
// signalled where no child is left, which one system call tells. With
// `spared`, that process and its tree are left alone, and its end unreaped
// (the other task, while a reload overlaps two).
LeftProcessesEnd endLeftProcesses(std::chrono::milliseconds grace, pid_t spared = 0);

}  // namespace pelorant::detail
