// Replaces the global operator new to count heap allocations, so that a
// benchmark can report allocations per iteration.
#pragma once

namespace bench {

// Allocations through operator new so far, in every thread.
long allocationCount();

}  // namespace bench
