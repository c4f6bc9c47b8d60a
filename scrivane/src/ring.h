// The hand-over between the callers of a file appender and its writer.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <stop_token>
#include <utility>

#include "scrivane/scrivane.h"

namespace scrivane::detail {

// The events between the callers and the writer: a fixed number of slots
// (the appender's "queue", ten unless set), each with a
// sequence number that tells whose turn it is, so callers and writer hand
// events over without a lock. A caller claims a slot by advancing the tail;
// the writer takes every published event at once and frees each slot as it
// takes it. Either side spins a little before it sleeps, and is woken only
// when it does sleep. The writer also counts the events it has written, so
// a caller may wait for its own.
class EventRing {
 public:
  // A slot whose event held more than this gives it back once taken, so a
  // burst of large messages does not stay resident.
  static constexpr std::size_t keptBytes = 64 * 1024;

  // `capacity` slots, at least one, allocated at once.
  explicit EventRing(std::size_t capacity);

  // Copies the event into the queue, waiting while `capacity` events wait,
  // and returns its position. Once a stop is requested it queues nothing and
  // returns nothing at once.
  std::optional<uint64_t> push(const LogEvent& event, const std::stop_source& stop);

  // The writer's part: waits for events or a stop; true when it had to
  // sleep for them.
  bool waitForEvents(const std::stop_source& stop);
  // Then takes every waiting event in queue order, handing each to `take`
  // just before its slot is freed. Returns how many it took: none only when
  // a stop was requested and nothing is left.
  template <class Take>
  std::size_t takeWaiting(const std::stop_source& stop, bool slept, Take take);

  // The writer's part: events wait to be taken.
  bool eventsWaiting() const { return published(head_); }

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

  // Twice the position, so that a slot filled for one position never reads
  // as free for the next, even in a queue of one.
  static uint64_t freeMark(uint64_t position) { return 2 * position; }
  static uint64_t filledMark(uint64_t position) { return 2 * position + 1; }

  bool published(uint64_t position) const;
  bool written(uint64_t position) const;
  bool freeFor(uint64_t position) const;
  void waitForSpace(uint64_t position, const std::stop_source& stop);
  // Gives a busy caller about a microsecond to fill a partial batch.
  void waitBrieflyForAFullBatch(const std::stop_source& stop) const;
  // Frees the slot at the head once its event has been taken.
  void release();
  void wakeSleepingCallers();

  Slot& slotOf(uint64_t position) const { return slots_[position % capacity_]; }

  const std::size_t capacity_;
  const std::unique_ptr<Slot[]> slots_;
  alignas(64) std::atomic<uint64_t> tail_ = 0;  // the next position to claim
  alignas(64) uint64_t head_ = 0;               // the next position to take; writer only
  bool inBurst_ = false;  // the last events came in a burst; writer only
  alignas(64) std::atomic<uint32_t> spaceFreed_ = 0;
  std::atomic<uint32_t> callersAsleep_ = 0;
  std::atomic<unsigned> callersSpinning_ = 0;
  alignas(64) std::atomic<uint32_t> eventsPublished_ = 0;
  std::atomic<bool> writerAsleep_ = false;
  alignas(64) std::atomic<uint64_t> written_ = 0;  // events written, in queue order
  std::atomic<uint32_t> writtenSignal_ = 0;
  std::atomic<uint32_t> flushersAsleep_ = 0;
};

void cpuRelax();

template <class Take>
std::size_t EventRing::takeWaiting(const std::stop_source& stop, bool slept, Take take) {
  // After a sleep the rate is low: a full batch is not coming.
  if (!slept) waitBrieflyForAFullBatch(stop);
  std::size_t taken = 0;
  while (taken < capacity_) {
    if (!published(head_)) {
      // After a stop, a claimed slot is being filled: wait for it, so an
      // event accepted before the stop is still written.
      if (!stop.stop_requested() || tail_.load(std::memory_order_acquire) == head_) break;
      cpuRelax();
      continue;
    }
    take(std::as_const(slotOf(head_).event));
    ++taken;
    release();
  }
  if (taken > 0) wakeSleepingCallers();
  // Events without a sleep, or a full queue: callers are busy.
  inBurst_ = !slept || taken == capacity_;
  return taken;
}

}  // namespace scrivane::detail
