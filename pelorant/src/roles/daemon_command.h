// The commands a master sends its daemon: each is carried by its signal,
// and has its own test of whether it has taken effect.
#pragma once

#include <csignal>
#include <optional>
#include <string_view>

namespace pelorant::detail {

// The value of each command is the signal that carries it.
enum class DaemonCommand : int {
  Reload = SIGHUP,  // "-s reload": the daemon launches a new task
  Quit = SIGTERM,   // "-s quit": the daemon ends with its task
};

constexpr int signalOf(DaemonCommand command) { return static_cast<int>(command); }

// The command that "-s" names; none for "status" and anything else.
constexpr std::optional<DaemonCommand> commandNamed(std::string_view name) {
  if (name == "reload") return DaemonCommand::Reload;
  if (name == "quit") return DaemonCommand::Quit;
  return std::nullopt;
}

// Whether the effect is a new task, which the daemon's records and its
// children show; otherwise it is the daemon's end.
constexpr bool launchesTask(DaemonCommand command) { return command == DaemonCommand::Reload; }

// What one look finds of a command's effect.
enum class Effect {
  Pending,  // not yet
  Done,
  Missed,  // the daemon ended without bringing it about
};

// The test of a command's effect at one look: whether the daemon still runs,
// and for a reload whether it has launched a new task since the command
// (asked only then, as it reads the daemon's record or its children).
template <class NewTaskLaunched>
Effect effectOf(DaemonCommand command, bool daemonRuns, NewTaskLaunched newTaskLaunched) {
  switch (command) {
    case DaemonCommand::Quit: return daemonRuns ? Effect::Pending : Effect::Done;
    case DaemonCommand::Reload:
      if (!daemonRuns) return Effect::Missed;
      return newTaskLaunched() ? Effect::Done : Effect::Pending;
  }
  return Effect::Pending;
}

// How the master says that the effect has not come within its bound, after
// "the daemon (pid N)".
constexpr std::string_view stillPending(DaemonCommand command) {
  return command == DaemonCommand::Quit ? " is still stopping" : " has not launched a new task";
}

}  // namespace pelorant::detail
