// How a process ended (an exit status, or the signal that killed it), and
// the words the daemon's log, the status report and the master use for it.
#pragma once

#include <signal.h>

#include <chrono>
#include <string>
#include <string_view>

namespace pelorant::detail {

struct ProcessEnd {
  bool killed = false;  // by a signal; else it exited
  int number = 0;       // the exit status or the signal
  bool coreDumped = false;

  bool operator==(const ProcessEnd&) const = default;
};

// Why the daemon ended a task, beside how it ended: none for a task that
// ended by itself or for a reload or a quit.
enum class EndCause { None, NotReady, Watchdog };
// "not ready in time", "watchdog timeout"; empty for none.
std::string_view causeText(EndCause cause);

ProcessEnd endFromWaitStatus(int status);
ProcessEnd endFromSignalInfo(const siginfo_t& info);

// "exit status 3", "killed by signal 9 (SIGKILL)"
std::string describeEnd(const ProcessEnd& end);
// A duration as seconds with three decimals: "1.250s".
std::string describeDuration(std::chrono::milliseconds duration);
// "exit status 3 after 1.250s": how a task ended and how long it ran.
std::string describeRun(const ProcessEnd& end, std::chrono::milliseconds ran);

}  // namespace pelorant::detail
