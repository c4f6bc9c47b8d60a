// The three roles one executable plays, which the service object picks
// from the environment (role_protocol.h says what passes between them).
#pragma once

#include <string>

#include "pelorant/pelorant.h"

namespace pelorant::detail {

// The master: starts the daemon, or sends it the command `signalFlag`
// names ("reload", "quit", "status") and waits for its effect.
void runMaster(Pelorant& service, const std::string& pidFile, const std::string& signalFlag);

// The daemon: claims the PID file and supervises tasks until a quit.
void runDaemon(Pelorant& service, const std::string& pidFile);

// The task: runs the start callback, waits for the daemon's SIGTERM or
// SIGHUP, then runs the stop callback.
void runTask(Pelorant& service);

}  // namespace pelorant::detail
