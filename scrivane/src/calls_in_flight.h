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

// The calling thread's mark, taken at its first call.
struct ThisThread {
  CallMark* mark = nullptr;
};
extern thread_local constinit ThisThread thisThread;
[[gnu::noinline, gnu::cold]] CallMark* claimMark() noexcept;
// Whether calls may leave their fence to a new configuration (membarrier).
extern std::atomic<bool> heavyBarrier;

// Marks the calling thread as inside a call for its scope; a scope inside
// another (an appender that logs) leaves the mark to the outer one. Inline:
// it is on every accepted call's path.
class InCall {
 public:
  InCall() noexcept : mark_(thisThread.mark != nullptr ? thisThread.mark : claimMark()) {
    // Only this thread writes its count.
    const uint64_t count = mark_->count.load(std::memory_order_relaxed);
    if (count % 2 != 0) return;  // inside already
    entered_ = count + 1;
    if (heavyBarrier.load(std::memory_order_relaxed)) {
      mark_->count.store(entered_, std::memory_order_relaxed);
      std::atomic_signal_fence(std::memory_order_seq_cst);
    } else {
      // Ordered before the logger's read of its appenders, itself
      // sequentially consistent.
      mark_->count.exchange(entered_, std::memory_order_seq_cst);
    }
  }
  ~InCall() {
    if (entered_ != 0) mark_->count.store(entered_ + 1, std::memory_order_release);
  }
  InCall(const InCall&) = delete;
  InCall& operator=(const InCall&) = delete;

 private:
  CallMark* const mark_;
  uint64_t entered_ = 0;  // the odd count this scope set; 0 when it set none
};

// Returns true once every other thread that was inside a call when it was
// called has left that call; false when `bound` passed first.
bool waitForCallsInFlight(std::chrono::milliseconds bound);

}  // namespace scrivane::detail
