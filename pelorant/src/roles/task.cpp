// The task: the service's own work, between its start and stop callbacks.
#include <pthread.h>

#include <cstdlib>
#include <sstream>
#include <string>

#include "processes/process_facts.h"
#include "role_protocol.h"
#include "roles/roles.h"
#include "roles/signal_sets.h"

namespace pelorant::detail {

namespace {

// Parses the task's arguments with the process-wide option set, so that the
// program's own options hold what they held in the master; the parser's
// report of a problem, or empty.
std::string parseTaskArguments() {
  std::ostringstream report;
  if (Options().Parse(commandLine(), report) != ParseOutcome::Failed) return {};
  const std::string text = report.str();
  return text.substr(0, text.find('\n'));
}

}  // namespace

void runTask(Pelorant& service) {
  if (const std::string problem = parseTaskArguments(); !problem.empty()) {
    service.Error("%s", problem);
    std::exit(optionsUnusable);
  }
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
