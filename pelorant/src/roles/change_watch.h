// How a master waits for its daemon: until the daemon's records change or
// the daemon ends, without sleeping on a guess.
#pragma once

#include <algorithm>
#include <chrono>
#include <optional>
#include <string>

#include "syscommon/file_descriptor.h"

namespace pelorant::detail {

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
  void watchEnd(syscommon::FileDescriptor process) {
    process_ = std::move(process);
    if (!process_) pollEvery(fallbackTick);
  }
  // Stops watching for the end of a process that has ended, whose handle
  // would otherwise report it at every wait.
  void forgetEnd() { process_ = syscommon::FileDescriptor(); }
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
  syscommon::FileDescriptor changes_;
  std::optional<std::chrono::milliseconds> tick_;
  syscommon::FileDescriptor process_;
};

}  // namespace pelorant::detail
