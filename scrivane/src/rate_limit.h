// A category's bound on lines per second: the lines beyond it in a second
// are counted, and the count is said in one line once the second is over.
#pragma once

#include <chrono>
#include <cstdint>
#include <mutex>
#include <string_view>

#include "scrivane/scrivane.h"

namespace scrivane::detail {

class RateLimit {
 public:
  explicit RateLimit(uint64_t linesPerSecond) : linesPerSecond_(linesPerSecond) {}

  struct Verdict {
    bool admitted;
    // Lines turned away in the seconds before this call's, to be said
    // before its line.
    uint64_t suppressedBefore;
  };
  // The verdict on a call made at `ts`.
  Verdict admit(std::chrono::system_clock::time_point ts);

  // "suppressed N lines over the rate of R lines per second", at Warn, at
  // the time of the call that says it.
  static LogEvent notice(std::string_view category, uint64_t suppressed, uint64_t rate,
                         std::chrono::system_clock::time_point ts);

 private:
  const uint64_t linesPerSecond_;
  std::mutex mutex_;
  int64_t second_ = INT64_MIN;  // the second counted, since the epoch
  uint64_t passed_ = 0;
  uint64_t suppressed_ = 0;
};

}  // namespace scrivane::detail
