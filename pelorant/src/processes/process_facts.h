// What /proc tells of a process, this one or another (its executable, its
// arguments, its state, parent and start, its environment, its user, its
// children), and handles that signal only the process they were taken for.
#pragma once

#include <sys/types.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "syscommon/file_descriptor.h"
#include "syscommon/path_trust.h"

namespace pelorant::detail {

// The target of /proc/PID/exe (self when pid is 0) with a trailing
// " (deleted)" removed, read anew at each call; empty when unreadable, with
// the reason in `error` when one is given.
std::string executablePath(pid_t pid = 0, int* error = nullptr);

// This process's argument vector, program name first.
std::vector<std::string> commandLine();

// What /proc tells of a process.
struct ProcessFacts {
  pid_t parent = 0;
  char state = '?';  // 'Z' for a zombie
  // When it started, in clock ticks since boot: with the pid, it names one
  // life of one process, which a later process with the same pid does not
  // share.
  uint64_t startTicks = 0;
};
std::optional<ProcessFacts> processFacts(pid_t pid);
// The time since boot, the clock that start times count on.
std::chrono::milliseconds sinceBoot();
// How long the process had run at `now`, a time since boot: uptimes taken
// at one `now` keep the order of their starts.
std::chrono::milliseconds uptimeAt(const ProcessFacts& facts, std::chrono::milliseconds now);
// The live children of a process, found by a scan of /proc.
std::vector<pid_t> childrenOf(pid_t parent);
// Every process /proc lists now.
std::vector<pid_t> processIds();

// A process handle (a pidfd): it becomes readable when the process ends, and
// a signal sent through it never reaches a process that reused the pid.
// Invalid when the system offers none.
syscommon::FileDescriptor openProcess(pid_t pid);
// Sends `signal` through the handle when it is valid, else to the pid; true
// when it was sent.
bool sendSignal(const syscommon::FileDescriptor& process, pid_t pid, int signal);

// How `entries` ("NAME=value" each) begin an environment, in their order,
// as /proc/PID/environ shows it.
std::string environmentPrefix(std::span<const std::string> entries);
// True when the environment process `pid` was started with begins with
// `prefix`; false when it cannot be read (another account's process, or
// gone). Only as much is read as the prefix takes.
bool environmentBeginsWith(pid_t pid, std::string_view prefix);
// True when that environment holds `entry` anywhere.
bool environmentHolds(pid_t pid, std::string_view entry);

// The processes the kernel's OOM killer has ended since boot (oom_kill of
// /proc/vmstat); none where the kernel does not count them.
std::optional<uint64_t> oomKillsSoFar();

// The effective user a process runs as; none when it cannot be read.
std::optional<uid_t> effectiveUserOf(pid_t pid);

}  // namespace pelorant::detail
