// The console appender: lines to standard output, on the caller's thread.
#pragma once

#include <memory>

#include "outputs/output_options.h"
#include "scrivane/scrivane.h"

namespace scrivane::detail {

// Writes each line to standard output, in one write on the caller's thread;
// levels outside 1..5 are not written. Text lines are coloured by level
// unless colour is off. A write into a pipe or socket whose reader has gone
// fails quietly instead of raising SIGPIPE.
class ConsoleAppender final : public LoggerAppender {
 public:
  // Whether to colour, and whether a write can raise SIGPIPE, are decided
  // here from standard output as it is now. The defaults are the designed
  // appender: text, coloured unless NO_COLOR is set and not empty.
  explicit ConsoleAppender(const ConsoleOptions& options = {});

  void Append(const LogEvent& event) override;
  void Close() override {}
  std::string GetName() override { return "console"; }

 private:
  Layout layout_;
  bool colour_;
  bool mayRaiseSigpipe_;
};

// Reads "color" and "layout" from the record's options; an option that is
// missing or unusable keeps its default.
std::shared_ptr<LoggerAppender> makeConsoleAppender(
    const LogAppenderConfig& appenderConfig);

}  // namespace scrivane::detail
