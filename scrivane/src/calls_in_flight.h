// Which threads are inside a log call, so that a new configuration knows
// when no thread still reads the appenders it replaced, without a lock or
// a reference count on the call's path.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>

namespace scrivane::detail {

// A thread's count of entries and exits: odd while it is inside a call.
struct CallMark {
  std::atomic<uint64_t> count{0};
  std::atomic<bool> taken{false};
};

// Marks the calling thread as inside a call for its scope; nested scopes
// count as one.
class InCall {
 public:
  InCall() noexcept;
  ~InCall();
  InCall(const InCall&) = delete;
  InCall& operator=(const InCall&) = delete;

 private:
  CallMark* mark_;
};

// Returns true once every other thread that was inside a call when it was
// called has left that call; false when `bound` passed first.
bool waitForCallsInFlight(std::chrono::milliseconds bound);

}  // namespace scrivane::detail
