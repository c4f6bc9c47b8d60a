#pragma once

#include <memory>

#include "scrivane/scrivane.h"

namespace scrivane::detail {

// Writes each line to standard output in the colour of its level, in one
// write on the caller's thread; levels outside 1..5 are not written.
class ConsoleAppender final : public LoggerAppender {
 public:
  void Append(const LogEvent& event) override;
  void Close() override {}
  std::string GetName() override { return "console"; }
};

std::shared_ptr<LoggerAppender> makeConsoleAppender(
    const LogAppenderConfig& appenderConfig);

}  // namespace scrivane::detail
