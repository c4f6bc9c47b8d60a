// Replaces the global operator new to count heap allocations and the bytes
// they hold, so that a benchmark can report allocations per iteration and
// the most memory a call held at once.
#pragma once

#include <cstddef>

namespace bench {

// Allocations through operator new so far, in every thread.
long allocationCount();

// Starts a new peak of the bytes held through operator new: from then on,
// peakHeapBytes() tells the most held at once beyond what was held here.
void resetHeapPeak();
std::size_t peakHeapBytes();

}  // namespace bench
