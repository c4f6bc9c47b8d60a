// Counting identical lines in a row, and the line that says how many.
#include "outputs/repeat_summary.h"

#include <cstdlib>
#include <vector>

#include "format/text_line.h"
#include "message.h"

namespace scrivane::detail {
namespace {

// Every summary made, so that the counts still open are written at exit.
struct LiveSummaries {
  std::mutex mutex;
  std::vector<std::weak_ptr<RepeatSummary>> all;
};

LiveSummaries& liveSummaries() {
  // Never destroyed: appenders outlive static destructors.
  static LiveSummaries* const live = std::make_unique<LiveSummaries>().release();
  return *live;
}

}  // namespace

RepeatSummary::RepeatSummary(std::shared_ptr<LoggerAppender> inner) : inner_(std::move(inner)) {}

void RepeatSummary::Append(const LogEvent& event) {
  std::string fallback;
  std::string& body = ThreadScratch<struct RepeatedBody>::get(fallback);
  body.clear();
  appendLineBody(body, event);
  // Under the lock, so that the count and the lines keep their order.
  const std::scoped_lock lock(mutex_);
  if (!last_.empty() && body == last_) {
    ++repeats_;
    return;
  }
  summariseLocked();
  last_ = body;
  releaseIfLarge(body);
  category_ = event.Category;
  level_ = event.Level;
  inner_->Append(event);
}

void RepeatSummary::summariseLocked() {
  if (repeats_ == 0) return;
  LogEvent summary;
  summary.Category = category_;
  summary.Ts = std::chrono::system_clock::now();
  summary.Level = level_;
  summary.Data = {"last message repeated " + std::to_string(repeats_) + " times"};
  repeats_ = 0;
  inner_->Append(summary);
}

void RepeatSummary::Flush() {
  {
    const std::scoped_lock lock(mutex_);
    summariseLocked();
  }
  inner_->Flush();
}

void RepeatSummary::Close() {
  {
    const std::scoped_lock lock(mutex_);
    summariseLocked();
    last_.clear();
  }
  inner_->Close();
}

void RepeatSummary::summariseAll() {
  LiveSummaries& live = liveSummaries();
  const std::scoped_lock lock(live.mutex);
  for (const auto& weak : live.all) {
    if (const auto summary = weak.lock()) {
      const std::scoped_lock own(summary->mutex_);
      summary->summariseLocked();
    }
  }
}

std::shared_ptr<LoggerAppender> withRepeatSummary(std::shared_ptr<LoggerAppender> appender,
                                                  bool repeats) {
  if (!repeats || !appender) return appender;
  auto summary = std::make_shared<RepeatSummary>(std::move(appender));
  LiveSummaries& live = liveSummaries();
  const std::scoped_lock lock(live.mutex);
  // Registered after the output's queue registered its own end, so it runs
  // first: the count reaches the queue before the queue is written out.
  if (live.all.empty()) std::atexit([] { RepeatSummary::summariseAll(); });
  std::erase_if(live.all, [](const auto& weak) { return weak.expired(); });
  live.all.push_back(summary);
  return summary;
}

}  // namespace scrivane::detail
