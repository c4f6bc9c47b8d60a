// The hand-over between the callers of an asynchronous appender and its
// writer.
#pragma once

#include <sched.h>

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <stop_token>
#include <utility>

#include "scrivane/scrivane.h"

namespace scrivane::detail {

// How long one side of the queue spins for the other before it sleeps:
// about the time of a write (the other side frees or fills slots within it,
// while a sleep and a wake-up would cost each batch tens of microseconds),
// halved each time a spin runs out and doubled each time one pays off. A
// spin runs out when the other side is not running: sharing this CPU, or
// preempted; spinning on would only keep it waiting. Shared by callers
// without a lock: a lost update only misjudges one spin.
class SpinBudget {
 public:
  static constexpr std::chrono::nanoseconds ceiling = std::chrono::microseconds(50);
  static constexpr std::chrono::nanoseconds floor = std::chrono::microseconds(1);

  std::chrono::nanoseconds limit() const;
  void paidOff();
  void ranOut();

 private:
  std::atomic<int64_t> nanoseconds_ = ceiling.count();
};

// The events between the callers and the writer: a fixed number of slots
// (the appender's "queue", ten unless set), each with a
// sequence number that tells whose turn it is, so callers and writer hand
// events over without a lock. A caller claims a slot by advancing the tail;
// the writer takes every published event at once and frees each slot as it
// takes it. Either side spins a little before it sleeps, and is woken only
// when it does sleep. The writer also counts the events it has written, so
// a caller may wait for its own.
//
// Memory is bounded in bytes too ("queue_bytes"): a slot keeps what its
// event allocated only up to an equal share of the bound (at most
// `keptBytes`), so the slots between events hold at most the bound; and
// the events larger than that share wait only while their bytes together
// stay within the bound, beyond which callers wait as for a full queue
// (the oldest of them always passes, so one event larger than the bound
// still goes, alone).
class EventRing {
 public:
  // The most that a slot keeps of what its last event allocated.
  static constexpr std::size_t keptBytes = 64 * 1024;

  // `capacity` slots, at least one, allocated at once; `bytes` the bound
  // on what waits, at least one.
  explicit EventRing(std::size_t capacity, std::size_t bytes = SIZE_MAX);

  // Copies the event into the queue, waiting while `capacity` events, or
  // the bytes bound, wait, and returns its position. Once a stop is
  // requested, or the writer has closed the queue, it queues nothing and
  // returns nothing at once.
  std::optional<uint64_t> push(const LogEvent& event, const std::stop_source& stop);

  // The writer's part: waits for events or a stop; true when it had to
  // sleep for them.
  bool waitForEvents(const std::stop_source& stop);
  // The same, returning at `deadline` at the latest.
  bool waitForEventsUntil(const std::stop_source& stop,
                          std::chrono::steady_clock::time_point deadline);
  // Then takes every waiting event in queue order, handing each to `take`
  // just before its slot is freed. Returns how many it took: none only when
  // a stop was requested and nothing is left, and then the queue is closed:
  // no caller claims a slot after it. A caller taking them (see
  // letCallersWrite) leaves the writer's own state alone. Whoever takes
  // holds the owner's lock over it.
  enum class Taker { Writer, Caller };
  template <class Take>
  std::size_t takeWaiting(const std::stop_source& stop, bool slept, Take take,
                          Taker taker = Taker::Writer);

  // The writer's part: events wait to be taken.
  bool eventsWaiting() const { return published(head()); }

  // What a caller that finds the queue full, on the CPU where the writer
  // last ran, does instead of waiting for it: the writer cannot run there
  // until the caller sleeps, and each such hand-over costs two context
  // switches for a few lines. `writeWaiting` takes and writes the waiting
  // events as the writer would (takeWaiting as a caller, then
  // confirmWritten), serialised with the writer by its owner; false when it
  // did not. Set before the first push.
  void letCallersWrite(std::function<bool()> writeWaiting) {
    callerWrite_ = std::move(writeWaiting);
  }

  // Wakes both sides after a stop request.
  void wake();

  // The writer's part: every event taken so far has been written.
  void confirmWritten();
  // Waits until the event at `position`, and so every one before it, has
  // been written.
  void waitUntilWritten(uint64_t position);
  // Waits at most `limit` for every event queued so far to be written;
  // false when the limit came first.
  bool waitUntilQueuedWritten(std::chrono::nanoseconds limit);

 private:
  struct Slot {
    std::atomic<uint64_t> sequence;  // freeMark or filledMark of a position
    LogEvent event;
  };

  // Set in the tail once the writer has ended: a caller that read no stop
  // just before must still not claim a slot nobody would take.
  static constexpr uint64_t closedBit = uint64_t{1} << 63;

  // Twice the position, so that a slot filled for one position never reads
  // as free for the next, even in a queue of one.
  static uint64_t freeMark(uint64_t position) { return 2 * position; }
  static uint64_t filledMark(uint64_t position) { return 2 * position + 1; }

  bool published(uint64_t position) const;
  bool written(uint64_t position) const;
  bool freeFor(uint64_t position) const;
  // The writer's part after a stop: no slot is claimed from now on. Returns
  // the position past the last one claimed.
  uint64_t closeTail();
  static bool closed(uint64_t tail) { return (tail & closedBit) != 0; }
  // Waits, as callers wait for a full queue, until `ready` holds.
  template <class Ready>
  void waitForSpace(Ready ready);
  // Counts the bytes of the large event just copied into the claimed slot
  // at `position`, waiting while they would pass the bound.
  void admitLarge(uint64_t position, std::size_t bytes, const std::stop_source& stop);
  // Frees the slot at the head once its event has been taken.
  void release();
  void wakeSleepingCallers();

  Slot& slotOf(uint64_t position) const { return slots_[position % capacity_]; }

  const std::size_t capacity_;
  const std::size_t boundBytes_;
  const std::size_t slotShare_;  // what a slot keeps between events
  const std::unique_ptr<Slot[]> slots_;
  // The bytes of the waiting events larger than a slot's share.
  alignas(64) std::atomic<std::size_t> largeBytes_ = 0;
  alignas(64) std::atomic<uint64_t> tail_ = 0;  // the next position to claim
  uint64_t head() const { return head_.load(std::memory_order_relaxed); }

  // The next position to take; changed by whoever takes, under the owner's
  // lock, and read without it only by the writer waiting for events.
  alignas(64) std::atomic<uint64_t> head_ = 0;
  std::atomic<int> writerCpu_ = -1;  // where the writer took its last events
  // A writer in a burst (it found events without sleeping, or a full
  // queue) spins for the next ones; a moderate rate, even with a few lines
  // at once, never makes it spin.
  std::atomic<bool> inBurst_ = false;  // the writer's last events came in a burst
  std::function<bool()> callerWrite_;
  SpinBudget burstSpin_;  // writer only
  alignas(64) std::atomic<uint32_t> spaceFreed_ = 0;
  std::atomic<uint32_t> callersAsleep_ = 0;
  std::atomic<unsigned> callersSpinning_ = 0;
  SpinBudget fullQueueSpin_;  // of callers that find the queue full
  alignas(64) std::atomic<uint32_t> eventsPublished_ = 0;
  std::atomic<bool> writerAsleep_ = false;
  alignas(64) std::atomic<uint64_t> written_ = 0;  // events written, in queue order
  std::atomic<uint32_t> writtenSignal_ = 0;
  std::atomic<uint32_t> flushersAsleep_ = 0;
};

void cpuRelax();

template <class Take>
std::size_t EventRing::takeWaiting(const std::stop_source& stop, bool slept, Take take,
                                   Taker taker) {
  // Callers that find the queue full spin only on other CPUs than this.
  if (const int cpu = ::sched_getcpu();
      taker == Taker::Writer && cpu != writerCpu_.load(std::memory_order_relaxed)) {
    writerCpu_.store(cpu, std::memory_order_relaxed);
  }
  std::size_t taken = 0;
  while (taken < capacity_) {
    if (!published(head())) {
      // After a stop, a claimed slot is being filled: wait for it, so an
      // event accepted before the stop is still written.
      if (!stop.stop_requested() || closeTail() == head()) break;
      cpuRelax();
      continue;
    }
    take(std::as_const(slotOf(head()).event));
    ++taken;
    release();
  }
  if (taken > 0) wakeSleepingCallers();
  // Events without a sleep, or a full queue: callers are busy.
  if (taker == Taker::Writer) {
    inBurst_.store(!slept || taken == capacity_, std::memory_order_relaxed);
  }
  return taken;
}

}  // namespace scrivane::detail
