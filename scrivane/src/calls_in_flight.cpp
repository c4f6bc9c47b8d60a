// The marks of threads inside a log call. A call makes its mark odd before
// it reads its logger's appenders and even when it is done; a new
// configuration publishes its appenders first, then waits for each mark it
// saw odd to move on. Between its mark and its read a call needs a full
// fence, or the configuration could miss the mark while the call reads the
// old appenders. That fence is the configuration's to pay: membarrier(2)
// makes every running thread of the process pass one, so a call pays a
// plain store; where the kernel refuses it, each call fences itself.
#include "calls_in_flight.h"

#include <linux/membarrier.h>
#include <pthread.h>
#include <sys/syscall.h>
#include <unistd.h>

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

int membarrier(int command) { return static_cast<int>(::syscall(SYS_membarrier, command, 0U, 0)); }

// Set once membarrier failed after calls had begun to rely on it: no wait
// can be sure of them any more.
std::atomic<bool> heavyBarrierLost{false};

void registerHeavyBarrier() {
  const int commands = membarrier(MEMBARRIER_CMD_QUERY);
  heavyBarrier.store(commands >= 0 && (commands & MEMBARRIER_CMD_PRIVATE_EXPEDITED) != 0 &&
                         membarrier(MEMBARRIER_CMD_REGISTER_PRIVATE_EXPEDITED) == 0,
                     std::memory_order_seq_cst);
}

// A thread's mark is given back when it ends, for another thread to take.
void giveBack(void* mark) {
  static_cast<CallMark*>(mark)->taken.store(false, std::memory_order_release);
  thisThread.mark = nullptr;
}

Marks& marks() {
  static Marks* const made = [] {
    auto* m = std::make_unique<Marks>().release();  // lives for the process
    ::pthread_key_create(&m->owner, giveBack);
    registerHeavyBarrier();
    // A forked child has the forking thread alone: the marks of the others
    // are theirs no more, and one left odd would hold every wait up.
    ::pthread_atfork([] { marks().mutex.lock(); }, [] { marks().mutex.unlock(); },
                     [] {
                       Marks& self = marks();
                       for (CallMark& mark : self.all) {
                         if (&mark == thisThread.mark) continue;
                         if (mark.count.load(std::memory_order_relaxed) % 2 != 0) {
                           mark.count.fetch_add(1, std::memory_order_relaxed);
                         }
                         mark.taken.store(false, std::memory_order_relaxed);
                       }
                       self.mutex.unlock();
                       registerHeavyBarrier();  // the child is a process of its own
                     });
    return m;
  }();
  return *made;
}

}  // namespace

thread_local constinit ThisThread thisThread;
std::atomic<bool> heavyBarrier{false};

CallMark* claimMark() noexcept {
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
  thisThread.mark = mark;
  return mark;
}

namespace {
// Registered at load, before a program can have threads of its own.
[[maybe_unused]] const bool marksMadeEarly = (marks(), true);
}  // namespace

bool waitForCallsInFlight(std::chrono::milliseconds bound) {
  const auto deadline = std::chrono::steady_clock::now() + bound;
  if (heavyBarrier.load(std::memory_order_seq_cst) &&
      membarrier(MEMBARRIER_CMD_PRIVATE_EXPEDITED) != 0) {
    // Later calls fence themselves; those that did not cannot be told.
    heavyBarrierLost.store(true, std::memory_order_seq_cst);
    heavyBarrier.store(false, std::memory_order_seq_cst);
  }
  if (heavyBarrierLost.load(std::memory_order_seq_cst)) return false;
  std::vector<std::pair<const CallMark*, uint64_t>> inside;
  {
    Marks& m = marks();
    const std::scoped_lock lock(m.mutex);
    for (const CallMark& mark : m.all) {
      // The caller's own call, when it configures from inside one, is not
      // waited for.
      if (&mark == thisThread.mark) continue;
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
