#include "ring.h"

#include <thread>

namespace scrivane::detail {
namespace {

// Spins before sleeping: a hand-over between busy threads takes a few
// microseconds, a sleep and a wake-up far more. The pauses cover the usual
// wait; the yields a longer one, and let the other side run when both share
// a CPU.
constexpr int pauseSpins = 128;
constexpr int yieldSpins = 128;
// Before it takes a partial batch, the writer gives a busy caller about a
// microsecond to fill it: one write request then carries more lines. No
// event is taken yet, and no caller waits for it.
constexpr int fillSpins = 32;

// True once `ready` holds; false when the spins ran out first.
template <class Ready>
bool spinUntil(Ready ready) {
  for (int i = 0; i < pauseSpins; ++i) {
    if (ready()) return true;
    cpuRelax();
  }
  for (int i = 0; i < yieldSpins; ++i) {
    if (ready()) return true;
    std::this_thread::yield();
  }
  return ready();
}

// Sleeping waits for a change of the counter read before the last look at
// the condition, so a wake-up between the look and the sleep is not lost.
// Each side marks itself asleep and the other publishes its change with
// sequentially consistent operations, so at least one of them sees the
// other: the sleeper its condition, or the waker the sleeper.
template <class Ready, class MarkAsleep>
void sleepUntil(std::atomic<uint32_t>& counter, Ready ready, MarkAsleep asleep) {
  const uint32_t seen = counter.load(std::memory_order_acquire);
  asleep(true);
  if (!ready()) counter.wait(seen, std::memory_order_acquire);
  asleep(false);
}

void wakeIf(bool sleeping, std::atomic<uint32_t>& counter) {
  if (!sleeping) return;
  counter.fetch_add(1, std::memory_order_release);
  counter.notify_all();
}

}  // namespace

void cpuRelax() {
#if defined(__x86_64__) || defined(__i386__)
  __builtin_ia32_pause();
#elif defined(__aarch64__)
  asm volatile("yield");
#else
  std::this_thread::yield();
#endif
}

EventRing::EventRing() {
  for (std::size_t i = 0; i < capacity; ++i) {
    slots_[i].sequence.store(i, std::memory_order_relaxed);
  }
}

bool EventRing::published(uint64_t position) const {
  return slots_[position % capacity].sequence.load(std::memory_order_seq_cst) ==
         position + 1;
}

bool EventRing::freeFor(uint64_t position) const {
  const uint64_t sequence =
      slots_[position % capacity].sequence.load(std::memory_order_seq_cst);
  return static_cast<int64_t>(sequence - position) >= 0;
}

void EventRing::waitForSpace(uint64_t position, const std::stop_source& stop) {
  const auto ready = [&] {
    return freeFor(position) || tail_.load(std::memory_order_relaxed) != position ||
           stop.stop_requested();
  };
  if (spinUntil(ready)) return;
  sleepUntil(spaceFreed_, ready, [this](bool asleep) {
    if (asleep) {
      callersAsleep_.fetch_add(1, std::memory_order_seq_cst);
    } else {
      callersAsleep_.fetch_sub(1, std::memory_order_relaxed);
    }
  });
}

void EventRing::waitForEvents(const std::stop_source& stop) {
  const auto ready = [&] { return published(head_) || stop.stop_requested(); };
  while (!spinUntil(ready)) {
    sleepUntil(eventsPublished_, ready, [this](bool asleep) {
      writerAsleep_.store(asleep, std::memory_order_seq_cst);
    });
  }
}

void EventRing::waitBrieflyForAFullBatch(const std::stop_source& stop) const {
  for (int i = 0; i < fillSpins && !published(head_ + capacity - 1) && !stop.stop_requested();
       ++i) {
    cpuRelax();
  }
}

void EventRing::release() {
  slots_[head_ % capacity].sequence.store(head_ + capacity, std::memory_order_seq_cst);
  ++head_;
}

void EventRing::wakeSleepingCallers() {
  wakeIf(callersAsleep_.load(std::memory_order_seq_cst) > 0, spaceFreed_);
}

bool EventRing::push(const LogEvent& event, const std::stop_source& stop) {
  uint64_t position = tail_.load(std::memory_order_relaxed);
  for (;;) {
    if (stop.stop_requested()) return false;
    const uint64_t sequence =
        slots_[position % capacity].sequence.load(std::memory_order_acquire);
    const auto ahead = static_cast<int64_t>(sequence - position);
    if (ahead == 0) {
      if (tail_.compare_exchange_weak(position, position + 1,
                                      std::memory_order_relaxed)) {
        break;
      }
    } else if (ahead < 0) {
      waitForSpace(position, stop);  // ten events wait
      position = tail_.load(std::memory_order_relaxed);
    } else {
      position = tail_.load(std::memory_order_relaxed);
    }
  }
  Slot& slot = slots_[position % capacity];
  slot.event = event;  // reuses what the slot's last event allocated
  slot.sequence.store(position + 1, std::memory_order_seq_cst);
  wakeIf(writerAsleep_.load(std::memory_order_seq_cst), eventsPublished_);
  return true;
}

void EventRing::wake() {
  wakeIf(true, eventsPublished_);
  wakeIf(true, spaceFreed_);
}

}  // namespace scrivane::detail
