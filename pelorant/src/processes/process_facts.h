// The operating-system facts and operations the roles are built from.
#pragma once

#include <sys/types.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <span>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "syscommon/file_descriptor.h"
#include "syscommon/path_trust.h"

namespace pelorant::detail {

using syscommon::FileDescriptor;
using syscommon::readSmallFile;
using syscommon::writeAll;

// The target of /proc/PID/exe (self when pid is 0) with a trailing
// " (deleted)" removed, read anew at each call; empty when unreadable, with
// the reason in `error` when one is given.
std::string executablePath(pid_t pid = 0, int* error = nullptr);

// The directory part of an absolute path.
std::string directoryOf(const std::string& path);

// The system's message for an errno value.
std::string systemMessage(int error);

// This process's argument vector, program name first.
std::vector<std::string> commandLine();

std::string joinArguments(std::span<const std::string> arguments);
std::vector<std::string> splitArguments(std::string_view joined);

// Opens the null device in place of a closed standard stream.
void openMissingStandardStreams();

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

// A process handle (a pidfd): it becomes readable when the process ends, and
// a signal sent through it never reaches a process that reused the pid.
// Invalid when the system offers none.
FileDescriptor openProcess(pid_t pid);
// Sends `signal` through the handle when it is valid, else to the pid; true
// when it was sent.
bool sendSignal(const FileDescriptor& process, pid_t pid, int signal);

// How `entries` ("NAME=value" each) begin an environment, in their order,
// as /proc/PID/environ shows it.
std::string environmentPrefix(std::span<const std::string> entries);
// True when the environment process `pid` was started with begins with
// `prefix`; false when it cannot be read (another account's process, or
// gone). Only as much is read as the prefix takes.
bool environmentBeginsWith(pid_t pid, std::string_view prefix);
// True when that environment holds `entry` anywhere.
bool environmentHolds(pid_t pid, std::string_view entry);

// The effective user a process runs as; none when it cannot be read.
std::optional<uid_t> effectiveUserOf(pid_t pid);

// Waits until something changes in a directory or a process ends, so that a
// master can wait for the daemon's records without sleeping on a guess.
//
// The first waits are short looks, and only then is the directory watched:
// most waits are over within a few milliseconds, and an inotify instance
// that is closed makes the process wait until the kernel has retired its
// watch (half a millisecond as a rule, at times 15 ms or more), which every
// command would pay at its end.
class ChangeWatch {
 public:
  // No directory ("") watches only for the process's end.
  explicit ChangeWatch(std::string directory);
  // Without a handle (the system offers none) it looks again at the pace
  // of `fallbackTick`.
  void watchEnd(FileDescriptor process) {
    process_ = std::move(process);
    if (!process_) pollEvery(fallbackTick);
  }
  // Stops watching for the end of a process that has ended, whose handle
  // would otherwise report it at every wait.
  void forgetEnd() { process_ = FileDescriptor(); }
  // Reports a change at least this often, for what no event shows.
  void pollEvery(std::chrono::milliseconds tick) { tick_ = tick_ ? std::min(*tick_, tick) : tick; }
  enum class Woke { Changed, Ended, Deadline };
  // Where the directory cannot be watched, it reports a change at the pace
  // of `fallbackTick`, so callers look again that often.
  Woke wait(std::chrono::steady_clock::time_point deadline);

 private:
  // Short beside the waits it serves, long enough that a wait of seconds
  // wakes a bounded few hundred times.
  static constexpr std::chrono::milliseconds fallbackTick{20};
  // Looks this far apart, this many times, before the directory is watched.
  static constexpr std::chrono::microseconds quickLookTick{250};
  static constexpr int quickLooks = 20;

  void watchDirectory();

  std::string directory_;
  int quickLooksLeft_;
  FileDescriptor changes_;
  std::optional<std::chrono::milliseconds> tick_;
  FileDescriptor process_;
};

}  // namespace pelorant::detail
