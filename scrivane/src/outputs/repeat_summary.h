// The option "repeats" of every built-in output: a line identical to the
// one before is held back and counted, and one line says how many there
// were once a different line comes, at a flush, at Close and at exit.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "scrivane/scrivane.h"

namespace scrivane::detail {

class RepeatSummary final : public LoggerAppender {
 public:
  explicit RepeatSummary(std::shared_ptr<LoggerAppender> inner);

  void Append(const LogEvent& event) override;
  void Close() override;
  std::string GetName() override { return inner_->GetName(); }
  void Flush() override;

  // Writes the count of every summary still open: at exit, before the
  // queues end.
  static void summariseAll();

 private:
  // "last message repeated N times", at the level and category of the
  // line repeated; the caller holds the lock.
  void summariseLocked();

  const std::shared_ptr<LoggerAppender> inner_;
  std::mutex mutex_;
  std::string last_;  // the body of the last line written: category, level, message, fields
  // A view, as an event's is: a logger's category lives as long as the
  // process, and a queued summary must not see it change.
  std::string_view category_;
  int64_t level_ = NoLog;
  uint64_t repeats_ = 0;
};

// `appender` under a RepeatSummary when the record's "repeats" is true.
std::shared_ptr<LoggerAppender> withRepeatSummary(std::shared_ptr<LoggerAppender> appender,
                                                  bool repeats);

}  // namespace scrivane::detail
