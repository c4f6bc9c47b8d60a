// Starting the daemon and its tasks as fresh processes, and the standard
// streams a process starts with.
#pragma once

#include <sys/types.h>

#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "pelorant/pelorant.h"
#include "processes/process_facts.h"
#include "processes/task_setup.h"

namespace pelorant::detail {

// Standard streams of a launched process: all three on the null device;
// input on the null device and output and error shared with the parent; or
// input on the null device and output and error on the given descriptors.
enum class Streams { NullDevice, SharedOutput, Given };

// Whether the launched process gets SIGTERM when the launching thread ends.
// The bond is made before the program is executed, so a parent that dies
// at any moment of the launch still takes the child with it.
enum class Bond { None, EndsWithLauncher };

// Whether the launched process keeps the launcher's session and process
// group, or leads a new session of its own, without a controlling terminal,
// so that nothing sent to the launcher's terminal or job reaches it.
enum class Session { Shared, Own };

struct SpawnResult {
  pid_t pid = 0;
  int error = 0;  // errno of a failed launch
  // The step that failed, when it was one of the task's setup ("cannot set
  // the limit", "cannot take its user"), and what it was about ("nofile");
  // empty for the launch's own steps.
  const char* step = "";
  const char* subject = "";
};

struct LaunchSetup {
  Streams streams = Streams::NullDevice;
  Bond bond = Bond::None;
  Session session = Session::Shared;
  // With Streams::Given, what becomes standard output and standard error.
  int output = -1;
  int error = -1;
  // What the child takes on before the program runs: the limits first,
  // while it may still raise them, then the account, for good. Both are
  // read in place, so they outlive the spawn.
  const TaskSetup* task = nullptr;
  // Where in the environment's entries the child writes its own pid, which
  // only it knows before its exec (WATCHDOG_PID, LISTEN_PID): each points at
  // the ownPidRoom bytes that end an entry made by ownPidEntry.
  std::span<char* const> ownPidSlots{};
  // Descriptors the program finds on 3, 4, ... in this order (the
  // socket-activation protocol's); at most maxPassedSockets.
  std::span<const int> passedSockets{};
  // The task's flight recorder region, which the program finds right after
  // the passed sockets (3 + their count), as its environment says; -1: none.
  int recordRegion = -1;
};

constexpr std::size_t maxPassedSockets = 64;

// Room for a pid's digits and their NUL.
constexpr std::size_t ownPidRoom = 11;
// "NAME=" and room for the pid a launch writes there; its slot is the
// entry's data from name.size() + 1.
std::string ownPidEntry(std::string_view name);

// The first of `limits` the system refuses (its index and errno), tried in
// a child that shares this process's memory and ends at once, as a launch
// sets them; none when it takes them all.
struct RefusedLimit {
  std::size_t index = 0;
  int error = 0;
};
std::optional<RefusedLimit> firstRefusedLimit(const std::vector<TaskLimit>& limits);

// Opens the null device in place of a closed standard stream of this
// process, so that no file it opens later lands on descriptor 0, 1 or 2.
void openMissingStandardStreams();

// Launches the program open at `program` (its path, `command.Path`, names it
// only in the argument vector) with `command`'s arguments and exactly its
// environment, every signal at its default disposition and unblocked, and
// no descriptor but 0, 1 and 2.
SpawnResult spawn(const Command& command, const syscommon::FileDescriptor& program,
                  const LaunchSetup& setup);

}  // namespace pelorant::detail
