// Time points a duration away from another, without overflowing the clock.
#pragma once

#include <chrono>
#include <optional>

namespace pelorant::detail {

// `from` plus `after`, or none when the sum lies beyond what the clock can
// hold (a deadline that far away is no deadline); a negative `after` that
// would pass the clock's start gives its earliest point.
std::optional<std::chrono::steady_clock::time_point> deadlineAfter(
    std::chrono::steady_clock::time_point from, std::chrono::milliseconds after);

// The sum of two durations, held at the largest (or smallest) one there is
// instead of overflowing.
std::chrono::milliseconds saturatingSum(std::chrono::milliseconds a, std::chrono::milliseconds b);

}  // namespace pelorant::detail
