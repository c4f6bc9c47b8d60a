// What a logger writes through under one configuration: its appenders,
// the bound on its lines per second and the ring it records to. A new configuration makes a new
// one; none changes once a logger holds it.
#pragma once

#include <algorithm>
#include <cstdint>
#include <memory>
#include <vector>

#include "rate_limit.h"
#include "record/record_ring.h"
#include "scrivane/scrivane.h"

namespace scrivane::detail {

struct Binding {
  Binding(std::vector<std::shared_ptr<LoggerAppender>> appenders, uint64_t rate,
          std::shared_ptr<RecordRing> recorder = nullptr)
      : appenders(std::move(appenders)),
        rate(rate),
        rateLimit(rate > 0 ? std::make_unique<RateLimit>(rate) : nullptr),
        recorder(std::move(recorder)) {}

  // The level a call must reach to enter the library under this binding.
  int64_t entryLevel(int64_t level) const { return recorder ? std::max(level, Trace) : level; }

  const std::vector<std::shared_ptr<LoggerAppender>> appenders;
  const uint64_t rate;                         // 0: no bound
  const std::unique_ptr<RateLimit> rateLimit;  // none without a rate
  // Shared by the bindings of one category while its "record" stays the
  // same, so a new configuration keeps the calls recorded; none: no record.
  const std::shared_ptr<RecordRing> recorder;
};

}  // namespace scrivane::detail
