// Which signals each role takes itself, and how it holds them.
#pragma once

#include <csignal>

namespace pelorant::detail {

// SIGHUP and SIGTERM: a reload and a quit, which the daemon takes from a
// master and a task from its daemon.
sigset_t commandSignals();

// A container's process 1: the kernel gives it no default actions, and
// every orphan of its namespace becomes its child.
bool isProcessOne();

// What the daemon takes through its loop: the command signals, SIGCHLD,
// and as process 1 SIGINT, which stops it like SIGTERM so that Ctrl-C ends
// an interactive container; elsewhere SIGINT keeps its default action.
sigset_t daemonSignals();

}  // namespace pelorant::detail
