// How a process ended, and the words used for it.
#include "processes/process_end.h"

#include <string.h>
#include <sys/wait.h>

#include <cstdio>

namespace pelorant::detail {

// Brings the two forms in which the system reports a child's end, a wait status and a siginfo_t,
// to one ProcessEnd, and puts that into words.
std::string_view causeText(EndCause cause) {
  switch (cause) {
    case EndCause::None: return "";
    case EndCause::NotReady: return "not ready in time";
    case EndCause::Watchdog: return "watchdog timeout";
  }
  return "";
}

ProcessEnd endFromWaitStatus(int status) {
  if (WIFSIGNALED(status)) return {true, WTERMSIG(status), WCOREDUMP(status) != 0};
  return {false, WEXITSTATUS(status), false};
}

ProcessEnd endFromSignalInfo(const siginfo_t& info) {
  // si_status is an exit status only for CLD_EXITED; for a killed process it is the signal, so
  // si_code has to be looked at first.
  if (info.si_code == CLD_EXITED) return {false, info.si_status, false};
  return {true, info.si_status, info.si_code == CLD_DUMPED};
}

std::string describeEnd(const ProcessEnd& end) {
  if (!end.killed) return "exit status " + std::to_string(end.number);
  std::string text = "killed by signal " + std::to_string(end.number);
  // Numbers without an abbreviation, such as real-time signals, give null and are shown by number
  // alone.
  if (const char* name = ::sigabbrev_np(end.number); name != nullptr) {
    text += std::string(" (SIG") + name + ")";
  }
  if (end.coreDumped) text += ", core dumped";
  return text;
}

std::string describeDuration(std::chrono::milliseconds duration) {
  // A negative remainder would spoil the decimals, so negative durations become 0; 1005 ms gives
  // "1.005s".
  const long long ms = duration.count() < 0 ? 0 : duration.count();
  char text[32];
  std::snprintf(text, sizeof text, "%lld.%03llds", ms / 1000, ms % 1000);
  return text;
}

std::string describeRun(const ProcessEnd& end, std::chrono::milliseconds ran) {
  return describeEnd(end) + " after " + describeDuration(ran);
}

}  // namespace pelorant::detail
