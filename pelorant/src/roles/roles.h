// The three roles one executable plays, which the service object picks
// from the environment (role_protocol.h says what passes between them).
#pragma once

#include <string>

#include "pelorant/pelorant.h"

namespace pelorant::detail {

// The master's own options, which hold their values once it has parsed
// the command line.
struct MasterFlags {
  const std::string& signal;  // -s: "reload", "quit", "status"
  const bool& version;        // -version
};

// The master: starts the daemon, or sends it the command `flags.signal`
// names and waits for its effect, or prints the version.
void runMaster(Pelorant& service, const std::string& pidFile, const MasterFlags& flags);

// The daemon: claims the PID file and supervises tasks until a quit.
void runDaemon(Pelorant& service, const std::string& pidFile);

// The task: runs the start callback, waits for the daemon's SIGTERM or
// SIGHUP, then runs the stop callback.
void runTask(Pelorant& service);

}  // namespace pelorant::detail
