// Kept in a unit of its own, apart from the code it counts.
#include "counting_new.h"

#include <malloc.h>

#include <atomic>
#include <cstdlib>
#include <new>

namespace {

std::atomic<long> allocations{0};
// What the allocator gave, as it counts it, so that a delete subtracts what
// its new added.
std::atomic<std::size_t> heldBytes{0};
std::atomic<std::size_t> peakBytes{0};
std::atomic<std::size_t> heldAtReset{0};

void raisePeak(std::size_t held) {
  std::size_t peak = peakBytes.load(std::memory_order_relaxed);
  while (held > peak && !peakBytes.compare_exchange_weak(peak, held, std::memory_order_relaxed)) {
  }
}

}  // namespace

long bench::allocationCount() { return allocations.load(std::memory_order_relaxed); }

void bench::resetHeapPeak() {
  const std::size_t held = heldBytes.load(std::memory_order_relaxed);
  heldAtReset.store(held, std::memory_order_relaxed);
  peakBytes.store(held, std::memory_order_relaxed);
}

std::size_t bench::peakHeapBytes() {
  return peakBytes.load(std::memory_order_relaxed) - heldAtReset.load(std::memory_order_relaxed);
}

void* operator new(std::size_t size) {
  allocations.fetch_add(1, std::memory_order_relaxed);
  if (void* p = std::malloc(size == 0 ? 1 : size)) {
    raisePeak(heldBytes.fetch_add(malloc_usable_size(p), std::memory_order_relaxed) +
              malloc_usable_size(p));
    return p;
  }
  throw std::bad_alloc();
}
void operator delete(void* p) noexcept {
  if (p != nullptr) heldBytes.fetch_sub(malloc_usable_size(p), std::memory_order_relaxed);
  std::free(p);
}
void operator delete(void* p, std::size_t) noexcept { operator delete(p); }
