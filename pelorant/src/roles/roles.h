// The three roles one executable plays, which the service object picks
// from the environment, and what passes between them.
#pragma once

#include <string>
#include <string_view>
#include <vector>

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

// The first entry of a task's environment, which a process of the daemon
// shows once it has executed the task role.
constexpr std::string_view taskRoleMarker = "_pelorant=p_dtask";
// The first entry of a daemon's environment.
constexpr std::string_view daemonRoleMarker = "_pelorant=p_daemon";
// The variable that names a task's service by its PID file, second in its
// environment: so the next daemon of that service knows the task for its
// own whatever else has changed.
constexpr std::string_view taskServiceVariable = "p_pidfile";

// The marks a task of the service with this PID file starts with, before
// what is passed to it.
inline std::vector<std::string> taskMarks(const std::string& pidFile) {
  return {std::string(taskRoleMarker), std::string(taskServiceVariable) + "=" + pidFile};
}

// The daemon's exit statuses besides 0, which the master that launched it
// reads to tell the user what went wrong.
constexpr int anotherDaemonHoldsThePidFile = 1;
// Also for an executable that cannot be trusted, which the master tells
// apart by checking it itself.
constexpr int pidFileUnusable = 2;

}  // namespace pelorant::detail
