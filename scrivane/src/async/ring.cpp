// The queue between the callers of an asynchronous appender and its writer:
// claiming, filling and taking slots, spinning a little, sleeping on futexes.
#include "async/ring.h"

#include <linux/futex.h>
#include <sched.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <climits>
#include <memory>
#include <thread>
#include <variant>

namespace scrivane::detail {
namespace {

// Spins a little before sleeping: long enough for a busy caller's next
// event to arrive (a few hundred nanoseconds), too short to cost an idle
// process anything beside the sleep itself.
constexpr int pauseSpins = 8;
// Half the CPUs, at least one. Known before main, so that no thread is
// ever inside its initialisation when the process forks.
const unsigned spinningCallers = std::max(2U, std::thread::hardware_concurrency()) / 2;

// True once `ready` holds; false when the spins ran out first.
template <class Ready>
bool spinUntil(Ready ready) {
  for (int i = 0; i < pauseSpins; ++i) {
    if (ready()) return true;
    cpuRelax();
  }
  return ready();
}

// The same for about the budget's time, however long a pause takes on
// this CPU; the budget learns whether the spin paid off.
template <class Ready>
bool spinFor(Ready ready, SpinBudget& budget) {
  const auto deadline = std::chrono::steady_clock::now() + budget.limit();
  bool met = spinUntil(ready);
  while (!met && std::chrono::steady_clock::now() < deadline) met = spinUntil(ready);
  if (met) {
    budget.paidOff();
  } else {
    budget.ranOut();
  }
  return met;
}

// What an event allocated beside its slot: its texts longer than a string
// holds in place, and its items when they do not fit in place.
std::size_t allocatedBytes(const LogEvent& event) {
  static const std::size_t inPlace = std::string().capacity();
  const auto heap = [](const std::string& text) {
    return text.capacity() > inPlace ? text.capacity() : 0;
  };
  const std::span<const Item> items = event.Data.items();
  std::size_t bytes = 0;
  if (items.size() > ItemList::inlineCapacity) bytes += items.size() * sizeof(Item);
  for (const Item& item : items) {
    if (const auto* text = std::get_if<std::string>(&item.value())) {
      bytes += heap(*text);
    } else if (const auto* streamed = std::get_if<Item::Streamed>(&item.value())) {
      bytes += heap(streamed->Text);
    } else if (const auto* named = std::get_if<Item::Named>(&item.value())) {
      bytes += heap(named->Text);
    }
  }
  return bytes;
}

// The futex calls themselves: std::atomic's wait spins and yields the CPU
// before it sleeps, which an idle writer would pay on every line.
static_assert(sizeof(std::atomic<uint32_t>) == sizeof(uint32_t) &&
              std::atomic<uint32_t>::is_always_lock_free);

uint32_t* futexWord(std::atomic<uint32_t>& counter) {
  return reinterpret_cast<uint32_t*>(&counter);
}

// `limit` null: no time limit.
void sleepWhile(std::atomic<uint32_t>& counter, uint32_t seen, const timespec* limit = nullptr) {
  // Returns at a change, a wake-up, a signal, the limit or spuriously: the
  // caller looks again.
  ::syscall(SYS_futex, futexWord(counter), FUTEX_WAIT_PRIVATE, seen, limit, nullptr, 0);
}

void wakeAll(std::atomic<uint32_t>& counter) {
  ::syscall(SYS_futex, futexWord(counter), FUTEX_WAKE_PRIVATE, INT_MAX, nullptr, nullptr, 0);
}

// Sleeping waits for a change of the counter read before the last look at
// the condition, so a wake-up between the look and the sleep is not lost.
// Each side marks itself asleep and the other publishes its change with
// sequentially consistent operations, so at least one of them sees the
// other: the sleeper its condition, or the waker the sleeper.
template <class Ready, class MarkAsleep>
void sleepUntil(std::atomic<uint32_t>& counter, Ready ready, MarkAsleep asleep,
                const timespec* limit = nullptr) {
  const uint32_t seen = counter.load(std::memory_order_acquire);
  asleep(true);
  if (!ready()) sleepWhile(counter, seen, limit);
  asleep(false);
}

// What is left of the time until `deadline`, none once it has passed.
std::optional<timespec> timeLeft(std::chrono::steady_clock::time_point deadline) {
  const auto left = deadline - std::chrono::steady_clock::now();
  if (left <= std::chrono::steady_clock::duration::zero()) return std::nullopt;
  const auto seconds = std::chrono::floor<std::chrono::seconds>(left);
  timespec limit{};
  limit.tv_sec = static_cast<time_t>(seconds.count());
  limit.tv_nsec = static_cast<long>(std::chrono::nanoseconds(left - seconds).count());
  return limit;
}

void wakeIf(bool sleeping, std::atomic<uint32_t>& counter) {
  if (!sleeping) return;
  counter.fetch_add(1, std::memory_order_release);
  wakeAll(counter);
}

}  // namespace

std::chrono::nanoseconds SpinBudget::limit() const {
  return std::chrono::nanoseconds(nanoseconds_.load(std::memory_order_relaxed));
}

void SpinBudget::paidOff() {
  const int64_t now = nanoseconds_.load(std::memory_order_relaxed);
  if (now < ceiling.count()) {
    nanoseconds_.store(std::min(2 * now, ceiling.count()), std::memory_order_relaxed);
  }
}

void SpinBudget::ranOut() {
  const int64_t now = nanoseconds_.load(std::memory_order_relaxed);
  if (now > floor.count()) {
    nanoseconds_.store(std::max(now / 2, floor.count()), std::memory_order_relaxed);
  }
}

void cpuRelax() {
#if defined(__x86_64__) || defined(__i386__)
  __builtin_ia32_pause();
#elif defined(__aarch64__)
  asm volatile("yield");
#else
  std::this_thread::yield();
#endif
}

EventRing::EventRing(std::size_t capacity, std::size_t bytes)
    : capacity_(std::max<std::size_t>(capacity, 1)),
      boundBytes_(std::max<std::size_t>(bytes, 1)),
      slotShare_(std::min(keptBytes, boundBytes_ / capacity_)),
      slots_(std::make_unique<Slot[]>(capacity_)) {
  for (std::size_t i = 0; i < capacity_; ++i) {
    slots_[i].sequence.store(freeMark(i), std::memory_order_relaxed);
  }
}

bool EventRing::published(uint64_t position) const {
  return slotOf(position).sequence.load(std::memory_order_seq_cst) == filledMark(position);
}

bool EventRing::written(uint64_t position) const {
  return written_.load(std::memory_order_seq_cst) > position;
}

bool EventRing::freeFor(uint64_t position) const {
  const uint64_t sequence = slotOf(position).sequence.load(std::memory_order_seq_cst);
  return static_cast<int64_t>(sequence - freeMark(position)) >= 0;
}

template <class Ready>
void EventRing::waitForSpace(Ready ready) {
  // Some callers spin through the burst, leaving a CPU to the writer; the
  // others sleep. None spins on the writer's CPU, where the writer cannot
  // run until it stops.
  bool freed = false;
  if (::sched_getcpu() == writerCpu_.load(std::memory_order_relaxed)) {
    if (callerWrite_ && callerWrite_()) return;
    freed = spinUntil(ready);
  } else if (callersSpinning_.fetch_add(1, std::memory_order_relaxed) < spinningCallers) {
    freed = spinFor(ready, fullQueueSpin_);
    callersSpinning_.fetch_sub(1, std::memory_order_relaxed);
  } else {
    callersSpinning_.fetch_sub(1, std::memory_order_relaxed);
    freed = spinUntil(ready);
  }
  if (freed) return;
  sleepUntil(spaceFreed_, ready, [this](bool asleep) {
    if (asleep) {
      callersAsleep_.fetch_add(1, std::memory_order_seq_cst);
    } else {
      callersAsleep_.fetch_sub(1, std::memory_order_relaxed);
    }
  });
}

void EventRing::admitLarge(uint64_t position, std::size_t bytes, const std::stop_source& stop) {
  // The slot is claimed, so the writer takes nothing after it until it is
  // published: once everything before it is taken, it goes whatever waits
  // (a later event counted meanwhile cannot be taken before it), and so
  // does everything after a stop.
  const auto mayGo = [&](std::size_t waiting) {
    return waiting == 0 || bytes <= boundBytes_ - std::min(waiting, boundBytes_) ||
           head() == position || stop.stop_requested();
  };
  std::size_t waiting = largeBytes_.load(std::memory_order_seq_cst);
  for (;;) {
    if (mayGo(waiting)) {
      if (largeBytes_.compare_exchange_weak(waiting, waiting + bytes, std::memory_order_seq_cst)) {
        return;
      }
      continue;
    }
    waitForSpace([&] { return mayGo(largeBytes_.load(std::memory_order_seq_cst)); });
    waiting = largeBytes_.load(std::memory_order_seq_cst);
  }
}

bool EventRing::waitForEvents(const std::stop_source& stop) {
  const auto ready = [&] { return published(head()) || stop.stop_requested(); };
  bool slept = false;
  if (inBurst_.load(std::memory_order_relaxed) && spinFor(ready, burstSpin_)) return false;
  while (!spinUntil(ready)) {
    sleepUntil(eventsPublished_, ready,
               [this](bool asleep) { writerAsleep_.store(asleep, std::memory_order_seq_cst); });
    slept = true;
  }
  return slept;
}

bool EventRing::waitForEventsUntil(const std::stop_source& stop,
                                   std::chrono::steady_clock::time_point deadline) {
  const auto ready = [&] { return published(head()) || stop.stop_requested(); };
  bool slept = false;
  while (!spinUntil(ready)) {
    const std::optional<timespec> limit = timeLeft(deadline);
    if (!limit) break;
    sleepUntil(
        eventsPublished_, ready,
        [this](bool asleep) { writerAsleep_.store(asleep, std::memory_order_seq_cst); }, &*limit);
    slept = true;
  }
  return slept;
}

uint64_t EventRing::closeTail() {
  return tail_.fetch_or(closedBit, std::memory_order_acq_rel) & ~closedBit;
}

void EventRing::release() {
  const uint64_t position = head();
  Slot& slot = slotOf(position);
  if (const std::size_t bytes = allocatedBytes(slot.event); bytes > slotShare_) {
    // Counted when it came in, as every event beyond a slot's share is.
    largeBytes_.fetch_sub(bytes, std::memory_order_seq_cst);
    // Assigning would keep the strings' buffers.
    std::destroy_at(&slot.event);
    std::construct_at(&slot.event);
  }
  slot.sequence.store(freeMark(position + capacity_), std::memory_order_seq_cst);
  head_.store(position + 1, std::memory_order_relaxed);
}

void EventRing::wakeSleepingCallers() {
  wakeIf(callersAsleep_.load(std::memory_order_seq_cst) > 0, spaceFreed_);
}

std::optional<uint64_t> EventRing::push(const LogEvent& event, const std::stop_source& stop) {
  uint64_t position = tail_.load(std::memory_order_relaxed);
  for (;;) {
    // A closed tail also fails the claim below, whatever the stop said.
    if (stop.stop_requested() || closed(position)) return std::nullopt;
    const uint64_t sequence = slotOf(position).sequence.load(std::memory_order_acquire);
    const auto ahead = static_cast<int64_t>(sequence - freeMark(position));
    if (ahead == 0) {
      if (tail_.compare_exchange_weak(position, position + 1, std::memory_order_relaxed)) {
        break;
      }
    } else if (ahead < 0) {
      waitForSpace([&] {  // the queue is full
        return freeFor(position) || tail_.load(std::memory_order_relaxed) != position ||
               stop.stop_requested();
      });
      position = tail_.load(std::memory_order_relaxed);
    } else {
      position = tail_.load(std::memory_order_relaxed);
    }
  }
  Slot& slot = slotOf(position);
  slot.event = event;  // reuses what the slot's last event allocated
  // Measured in the slot, where the copy has just brought it: an event
  // within a slot's share needs no count, since the slots hold it.
  if (const std::size_t bytes = allocatedBytes(slot.event); bytes > slotShare_) [[unlikely]] {
    admitLarge(position, bytes, stop);
  }
  slot.sequence.store(filledMark(position), std::memory_order_seq_cst);
  // The first caller to see the writer asleep wakes it; the others need not.
  wakeIf(writerAsleep_.load(std::memory_order_seq_cst) &&
             writerAsleep_.exchange(false, std::memory_order_seq_cst),
         eventsPublished_);
  return position;
}

void EventRing::wake() {
  wakeIf(true, eventsPublished_);
  wakeIf(true, spaceFreed_);
}

void EventRing::confirmWritten() {
  written_.store(head(), std::memory_order_seq_cst);
  wakeIf(flushersAsleep_.load(std::memory_order_seq_cst) > 0, writtenSignal_);
}

void EventRing::waitUntilWritten(uint64_t position) {
  const auto ready = [&] { return written(position); };
  while (!spinUntil(ready)) {
    sleepUntil(writtenSignal_, ready, [this](bool asleep) {
      if (asleep) {
        flushersAsleep_.fetch_add(1, std::memory_order_seq_cst);
      } else {
        flushersAsleep_.fetch_sub(1, std::memory_order_relaxed);
      }
    });
  }
}

bool EventRing::waitUntilQueuedWritten(std::chrono::nanoseconds limit) {
  const uint64_t queued = tail_.load(std::memory_order_acquire) & ~closedBit;
  const auto deadline = std::chrono::steady_clock::now() + limit;
  // Polled: this wait is rare (a fork) and must be bounded.
  while (queued > 0 && !written(queued - 1)) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::microseconds(20));
  }
  return true;
}

}  // namespace scrivane::detail
