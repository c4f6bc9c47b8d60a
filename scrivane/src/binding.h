// What a logger writes through under one configuration: its appenders and
// the bound on its lines per second. A new configuration makes a new one;
// none changes once a logger holds it.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "rate_limit.h"
#include "scrivane/scrivane.h"

namespace scrivane::detail {

struct Binding {
  Binding(std::vector<std::shared_ptr<LoggerAppender>> appenders, uint64_t rate)
      : appenders(std::move(appenders)),
        rate(rate),
        rateLimit(rate > 0 ? std::make_unique<RateLimit>(rate) : nullptr) {}

  const std::vector<std::shared_ptr<LoggerAppender>> appenders;
  const uint64_t rate;                         // 0: no bound
  const std::unique_ptr<RateLimit> rateLimit;  // none without a rate
};

}  // namespace scrivane::detail
