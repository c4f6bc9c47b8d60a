// The logger and an event's items, and the public calls that reach the
// registry. What the library runs at load, around fork and at exit is
// listed in README.md beside this file.
#include <algorithm>
#include <utility>

#include "binding.h"
#include "calls_in_flight.h"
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

AppenderList::Appenders AppenderList::current() const {
  // Marked as a call, so the appenders read are not freed under it.
  const detail::InCall inCall;
  return binding_.load(std::memory_order_seq_cst)->appenders;
}

Logger::Logger(detail::LoggerKey, std::string category, int64_t level,
               std::vector<std::shared_ptr<LoggerAppender>> appenders, uint64_t rate,
               std::shared_ptr<detail::RecordRing> recorder)
    : category(std::move(category)),
      level_(level),
      entry_(recorder ? std::max(level, scrivane::Trace) : level),
      bound_(
          std::make_unique<const detail::Binding>(std::move(appenders), rate, std::move(recorder))),
      binding_(bound_.get()) {}

Logger::~Logger() = default;

uint64_t Logger::rate() const {
  const detail::InCall inCall;
  return binding_.load(std::memory_order_seq_cst)->rate;
}

std::unique_ptr<const detail::Binding> Logger::rebind(detail::LoggerKey, int64_t newLevel,
                                                      std::unique_ptr<const detail::Binding> next) {
  binding_.store(next.get(), std::memory_order_seq_cst);
  level_.store(newLevel, std::memory_order_relaxed);
  entry_.store(next->entryLevel(newLevel), std::memory_order_relaxed);
  return std::exchange(bound_, std::move(next));
}

void Logger::setLevel(detail::LoggerKey, int64_t newLevel) {
  level_.store(newLevel, std::memory_order_relaxed);
  entry_.store(bound_->entryLevel(newLevel), std::memory_order_relaxed);
}

void Logger::dispatch(const LogEvent& event) const {
  const detail::InCall inCall;
  const detail::Binding& binding = *binding_.load(std::memory_order_seq_cst);
  if (binding.recorder) [[unlikely]] {
    if (!recordCall(binding, event)) return;
  }
  write(binding, event);
}

void Logger::write(const detail::Binding& binding, const LogEvent& event) {
  if (binding.rateLimit) [[unlikely]] {
    dispatchLimited(binding, event);
    return;
  }
  for (const auto& appender : binding.appenders) appender->Append(event);
}

namespace {
// A recorded call as it is written late: its own time and level, its text
// as kept, and the field that tells it was recorded.
void writeRecordedCalls(std::string_view category, const detail::Binding& binding,
                        std::vector<detail::RecordRing::Call> calls) {
  for (auto& call : calls) {
    call.items.emplace_back(Field("recorded", true));
    const LogEvent event{category, call.ts, call.level, ItemList(std::move(call.items))};
    for (const auto& appender : binding.appenders) appender->Append(event);
  }
}
}  // namespace

bool Logger::recordCall(const detail::Binding& binding, const LogEvent& event) const {
  const bool written = event.Level <= level.load(std::memory_order_relaxed);
  if (written && event.Level == scrivane::Error) {
    writeRecordedCalls(category, binding, binding.recorder->takeUnwritten());
  }
  binding.recorder->record(event, written);
  return written;
}

void Logger::writeRecorded(detail::LoggerKey, bool tryOnly) const {
  const detail::InCall inCall;
  const detail::Binding& binding = *binding_.load(std::memory_order_seq_cst);
  if (binding.recorder) {
    writeRecordedCalls(category, binding, binding.recorder->takeUnwritten(tryOnly));
  }
}

void Logger::dispatchLimited(const detail::Binding& binding, const LogEvent& event) {
  const detail::RateLimit::Verdict verdict = binding.rateLimit->admit(event.Ts);
  const auto write = [&binding](const LogEvent& e) {
    for (const auto& appender : binding.appenders) appender->Append(e);
  };
  if (verdict.suppressedBefore > 0) {
    write(detail::RateLimit::notice(event.Category, verdict.suppressedBefore, binding.rate,
                                    event.Ts));
  }
  if (verdict.admitted) write(event);
}

void Configure(const LoggersConfig& config) { detail::Registry::instance().configure(config); }

void SetLevel(std::string_view category, int64_t level) {
  detail::Registry::instance().setLevel(category, level);
}

Logger& GetLogger(std::string_view name) { return detail::Registry::instance().getLogger(name); }

void Flush() {
  for (const auto& appender : detail::Registry::instance().allAppenders()) appender->Flush();
}

void RegistAppender(std::string typeName, AppenderFactory appenderCreatCb) {
  detail::Registry::instance().registerAppender(std::move(typeName), std::move(appenderCreatCb));
}

}  // namespace scrivane
