// Counting a category's lines by the second.
#include "rate_limit.h"

#include <string>

namespace scrivane::detail {

RateLimit::Verdict RateLimit::admit(std::chrono::system_clock::time_point ts) {
  const int64_t second = std::chrono::floor<std::chrono::seconds>(ts.time_since_epoch()).count();
  const std::scoped_lock lock(mutex_);
  Verdict verdict{false, 0};
  // A call whose time is a little behind another thread's counts in the
  // second already open.
  if (second > second_) {
    verdict.suppressedBefore = suppressed_;
    second_ = second;
    passed_ = 0;
    suppressed_ = 0;
  }
  if (passed_ < linesPerSecond_) {
    ++passed_;
    verdict.admitted = true;
  } else {
    ++suppressed_;
  }
  return verdict;
}

LogEvent RateLimit::notice(std::string_view category, uint64_t suppressed, uint64_t rate,
                           std::chrono::system_clock::time_point ts) {
  LogEvent notice;
  notice.Category = category;
  notice.Ts = ts;
  notice.Level = Warn;
  notice.Data = {"suppressed " + std::to_string(suppressed) + " lines over the rate of " +
                 std::to_string(rate) + " lines per second"};
  return notice;
}

}  // namespace scrivane::detail
