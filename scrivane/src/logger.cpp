// The logger and an event's items, and the public calls that reach the
// registry. What the library runs at load, around fork and at exit is
// listed in README.md beside this file.
#include "rate_limit.h"
#include "registry.h"
#include "scrivane/scrivane.h"

namespace scrivane {

ItemList::ItemList(std::initializer_list<Item> items) {
  if (items.size() <= inlineCapacity) {
    auto& inlined = storage_.emplace<Inline>();
    for (const Item& item : items) inlined.emplace(item);
  } else {
    storage_ = std::vector<Item>(items);
  }
}

std::span<const Item> ItemList::items() const {
  if (const auto* inlined = std::get_if<Inline>(&storage_)) {
    return inlined->items();
  }
  return std::get<std::vector<Item>>(storage_);
}

Logger::Logger(detail::LoggerKey, std::string category, int64_t level,
               std::vector<std::shared_ptr<LoggerAppender>> appenders, uint64_t rate)
    : category(std::move(category)),
      level(level),
      appenders(std::move(appenders)),
      rate(rate),
      rateLimit_(rate > 0 ? std::make_unique<detail::RateLimit>(rate) : nullptr) {}

Logger::~Logger() = default;

void Logger::dispatch(const LogEvent& event) const {
  if (rateLimit_) [[unlikely]] {
    dispatchLimited(event);
    return;
  }
  for (const auto& appender : appenders) appender->Append(event);
}

void Logger::dispatchLimited(const LogEvent& event) const {
  const detail::RateLimit::Verdict verdict = rateLimit_->admit(event.Ts);
  const auto write = [this](const LogEvent& e) {
    for (const auto& appender : appenders) appender->Append(e);
  };
  if (verdict.suppressedBefore > 0) {
    write(detail::RateLimit::notice(event.Category, verdict.suppressedBefore, rate, event.Ts));
  }
  if (verdict.admitted) write(event);
}

void Configure(const LoggersConfig& config) { detail::Registry::instance().configure(config); }

void SetLevel(std::string_view category, int64_t level) {
  GetLogger(category).level.store(level, std::memory_order_relaxed);
}

Logger& GetLogger(std::string_view name) { return detail::Registry::instance().getLogger(name); }

void Flush() {
  for (const auto& appender : detail::Registry::instance().allAppenders()) appender->Flush();
}

void RegistAppender(std::string typeName, AppenderFactory appenderCreatCb) {
  detail::Registry::instance().registerAppender(std::move(typeName), std::move(appenderCreatCb));
}

}  // namespace scrivane
