// The marks of threads inside a log call. A call makes its mark odd before
// it reads its logger's appenders and even when it is done; a new
// configuration publishes its appenders first, then waits for each mark it
// saw odd to move on. Both sides use sequentially consistent operations, so
// a call either is seen inside or reads the new appenders.
#include "calls_in_flight.h"

#include <pthread.h>

#include <deque>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

namespace scrivane::detail {
namespace {

struct Marks {
  std::mutex mutex;
  std::deque<CallMark> all;  // never shrinks: a thread keeps a pointer to its own
  pthread_key_t owner{};
};

thread_local constinit CallMark* myMark = nullptr;
thread_local constinit unsigned depth = 0;

// A thread's mark is given back when it ends, for another thread to take.
void giveBack(void* mark) {
  static_cast<CallMark*>(mark)->taken.store(false, std::memory_order_release);
  myMark = nullptr;
}

Marks& marks() {
  static Marks* const made = [] {
    auto* m = std::make_unique<Marks>().release();  // lives for the process
    ::pthread_key_create(&m->owner, giveBack);
    // A forked child has the forking thread alone: the marks of the others
    // are theirs no more, and one left odd would hold every wait up.
    ::pthread_atfork([] { marks().mutex.lock(); }, [] { marks().mutex.unlock(); },
                     [] {
                       Marks& self = marks();
                       for (CallMark& mark : self.all) {
                         if (&mark == myMark) continue;
                         if (mark.count.load(std::memory_order_relaxed) % 2 != 0) {
                           mark.count.fetch_add(1, std::memory_order_relaxed);
                         }
                         mark.taken.store(false, std::memory_order_relaxed);
                       }
                       self.mutex.unlock();
                     });
    return m;
  }();
  return *made;
}

CallMark* claimMark() {
  Marks& m = marks();
  const std::scoped_lock lock(m.mutex);
  CallMark* mark = nullptr;
  for (CallMark& free : m.all) {
    bool taken = false;
    if (free.taken.compare_exchange_strong(taken, true, std::memory_order_acquire)) {
      mark = &free;
      break;
    }
  }
  if (mark == nullptr) {
    mark = &m.all.emplace_back();
    mark->taken.store(true, std::memory_order_relaxed);
  }
  ::pthread_setspecific(m.owner, mark);
  myMark = mark;
  return mark;
}

}  // namespace

InCall::InCall() noexcept : mark_(myMark != nullptr ? myMark : claimMark()) {
  if (depth++ == 0) mark_->count.fetch_add(1, std::memory_order_seq_cst);
}

InCall::~InCall() {
  if (--depth == 0) mark_->count.fetch_add(1, std::memory_order_release);
}

bool waitForCallsInFlight(std::chrono::milliseconds bound) {
  const auto deadline = std::chrono::steady_clock::now() + bound;
  std::vector<std::pair<const CallMark*, uint64_t>> inside;
  {
    Marks& m = marks();
    const std::scoped_lock lock(m.mutex);
    for (const CallMark& mark : m.all) {
      // The caller's own call, when it configures from inside one, is not
      // waited for.
      if (&mark == myMark) continue;
      const uint64_t count = mark.count.load(std::memory_order_seq_cst);
      if (count % 2 != 0) inside.emplace_back(&mark, count);
    }
  }
  for (const auto& [mark, count] : inside) {
    while (mark->count.load(std::memory_order_acquire) == count) {
      if (std::chrono::steady_clock::now() >= deadline) return false;
      std::this_thread::sleep_for(std::chrono::microseconds(100));
    }
  }
  return true;
}

}  // namespace scrivane::detail
