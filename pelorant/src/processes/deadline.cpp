// Range-checked clock arithmetic: every duration added to a clock goes
// through here, so that a huge setting cannot wrap a deadline into the past.
#include "processes/deadline.h"

#include <limits>

namespace pelorant::detail {

using Clock = std::chrono::steady_clock;

std::optional<Clock::time_point> deadlineAfter(Clock::time_point from,
                                               std::chrono::milliseconds after) {
  using Ticks = Clock::duration;
  using Rep = Ticks::rep;
  // The milliseconds that the clock's own unit can hold at all.
  constexpr auto limit =
      std::chrono::duration_cast<std::chrono::milliseconds>(Ticks::max()).count();
  if (after.count() > limit) return std::nullopt;
  if (after.count() < -limit) return Clock::time_point::min();
  const Rep step = std::chrono::duration_cast<Ticks>(after).count();
  const Rep start = from.time_since_epoch().count();
  if (step > 0 && start > std::numeric_limits<Rep>::max() - step) return std::nullopt;
  if (step < 0 && start < std::numeric_limits<Rep>::min() - step) return Clock::time_point::min();
  return Clock::time_point(Ticks(start + step));
}

std::chrono::milliseconds saturatingSum(std::chrono::milliseconds a, std::chrono::milliseconds b) {
  using Rep = std::chrono::milliseconds::rep;
  Rep sum = 0;
  if (__builtin_add_overflow(a.count(), b.count(), &sum)) {
    return b.count() > 0 ? std::chrono::milliseconds::max() : std::chrono::milliseconds::min();
  }
  return std::chrono::milliseconds(sum);
}

}  // namespace pelorant::detail
