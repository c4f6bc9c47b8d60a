// The task: the service's own work, between its start and stop callbacks.
#include <pthread.h>

#include "roles.h"
#include "signal_sets.h"

namespace pelorant::detail {

void runTask(Pelorant& service) {
  // The start callback runs with the signals' default actions: one that
  // never returns ends by SIGTERM.
  if (service.StartFn) service.StartFn(&service);
  // From here SIGTERM and SIGHUP end the wait instead of the process; they
  // are routed before the line that tells the task is waiting for them.
  const sigset_t signals = commandSignals();
  pthread_sigmask(SIG_BLOCK, &signals, nullptr);
  service.Info("daemon task is started");
  siginfo_t info{};
  while (::sigwaitinfo(&signals, &info) < 0) {
  }
  service.Info("daemon task will be stopped");
  if (service.StopFn) service.StopFn(&service);
}

}  // namespace pelorant::detail
