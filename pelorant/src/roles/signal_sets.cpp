// Which signals each role takes itself.
#include "roles/signal_sets.h"

#include <unistd.h>

#include "roles/daemon_command.h"

namespace pelorant::detail {

// Builds the signal sets on top of one another: daemonSignals starts from commandSignals, so a
// signal changed in signalOf changes in both.
sigset_t commandSignals() {
  sigset_t signals;
  // sigaddset needs a set that has been initialized first.
  sigemptyset(&signals);
  sigaddset(&signals, signalOf(DaemonCommand::Reload));
  sigaddset(&signals, signalOf(DaemonCommand::Quit));
  return signals;
}

bool isProcessOne() { return ::getpid() == 1; }

sigset_t daemonSignals() {
  sigset_t signals = commandSignals();
  sigaddset(&signals, SIGCHLD);
  if (isProcessOne()) sigaddset(&signals, SIGINT);
  return signals;
}

}  // namespace pelorant::detail
