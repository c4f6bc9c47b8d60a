// The three roles one executable plays, which the service object picks
// from the environment, and what passes between them.
#pragma once

#include <string>
#include <string_view>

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

// The whole environment of a task: the daemon gives it nothing else, and a
// process of the daemon that shows it has executed the task role.
constexpr std::string_view taskRoleMarker = "_pelorant=p_dtask";

// The daemon's exit statuses besides 0, which the master that launched it
// reads to tell the user what went wrong.
constexpr int anotherDaemonHoldsThePidFile = 1;
// Also for an executable that cannot be trusted, which the master tells
// apart by checking it itself.
constexpr int pidFileUnusable = 2;

}  // namespace pelorant::detail
