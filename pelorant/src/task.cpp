// The task: the service's own work, between its start and stop callbacks.
#include <pthread.h>

#include <cerrno>
#include <ctime>

#include "roles.h"
#include "signal_sets.h"

namespace pelorant::detail {

namespace {

// Takes a SIGTERM or SIGHUP that the daemon sent before this process could
// take it: the task was launched with them held. True when one was waiting.
bool takeEarlyCommand(const sigset_t& signals) {
  const timespec now{};
  siginfo_t info{};
  int taken;
  while ((taken = ::sigtimedwait(&signals, &info, &now)) < 0 && errno == EINTR) {
  }
  return taken > 0;
}

}  // namespace

void runTask(Pelorant& service) {
  const sigset_t signals = commandSignals();
  pthread_sigmask(SIG_BLOCK, &signals, nullptr);
  // Asked to end before it began (a quit right after a reload): it ends
  // through its stop callback, as it would a moment later.
  if (takeEarlyCommand(signals)) {
    service.Info("daemon task will be stopped");
    if (service.StopFn) service.StopFn(&service);
    return;
  }
  // The start callback runs with the signals' default actions, as ever: one
  // that never returns ends by SIGTERM.
  pthread_sigmask(SIG_UNBLOCK, &signals, nullptr);
  if (service.StartFn) service.StartFn(&service);
  // From here SIGTERM and SIGHUP end the wait instead of the process; they
  // are routed before the line that tells the task is waiting for them.
  pthread_sigmask(SIG_BLOCK, &signals, nullptr);
  service.Info("daemon task is started");
  siginfo_t info{};
  while (::sigwaitinfo(&signals, &info) < 0) {
  }
  service.Info("daemon task will be stopped");
  if (service.StopFn) service.StopFn(&service);
}

}  // namespace pelorant::detail
