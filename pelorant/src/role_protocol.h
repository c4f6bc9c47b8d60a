// What passes between the three roles one executable plays: the
// environment variables that name a process's role, carry the master's
// arguments to every task and name a task's service, and the exit statuses
// by which a daemon tells its master why it could not start.
#pragma once

#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace pelorant::detail {

// The variable that names the role: unset or empty in the master.
inline constexpr std::string_view roleVariable = "_pelorant";
inline constexpr std::string_view daemonRole = "p_daemon";
// Any other value names the task; the daemon gives this one.
inline constexpr std::string_view taskRole = "p_dtask";

// The master's arguments, joined, which the daemon gives each task; unset
// for a daemon started directly, which gives its own.
inline constexpr std::string_view argumentsVariable = "p_args";

// The variable that names a task's service by its PID file, second in its
// environment: so the next daemon of that service knows the task for its
// own whatever else has changed.
inline constexpr std::string_view taskServiceVariable = "p_pidfile";

// The first entry of a daemon's environment, and of a task's, which a
// process shows once it has executed that role.
inline constexpr std::string_view daemonRoleMarker = "_pelorant=p_daemon";
inline constexpr std::string_view taskRoleMarker = "_pelorant=p_dtask";

constexpr bool isEntry(std::string_view entry, std::string_view name, std::string_view value) {
  return entry.size() == name.size() + 1 + value.size() && entry.starts_with(name) &&
         entry[name.size()] == '=' && entry.ends_with(value);
}
static_assert(isEntry(daemonRoleMarker, roleVariable, daemonRole));
static_assert(isEntry(taskRoleMarker, roleVariable, taskRole));

// The arguments joined with ";" and split again: without escapes, so an
// argument holding ";" comes back as two.
std::string joinArguments(std::span<const std::string> arguments);
std::vector<std::string> splitArguments(std::string_view joined);

// The environment a master launches its daemon with, before what it passes
// on: the daemon's role, and the arguments for its tasks.
std::vector<std::string> daemonEnvironment(std::span<const std::string> arguments);

// The marks a task of the service with this PID file starts with, before
// what is passed to it.
std::vector<std::string> taskMarks(const std::string& pidFile);

// The daemon's exit statuses besides 0, which the master that launched it
// reads to tell the user what went wrong.
inline constexpr int anotherDaemonHoldsThePidFile = 1;
// Also for an executable that cannot be trusted, which the master tells
// apart by checking it itself.
inline constexpr int pidFileUnusable = 2;
// The status of a daemon or a task whose arguments do not parse, which a
// master never hands over.
inline constexpr int optionsUnusable = 2;

}  // namespace pelorant::detail
