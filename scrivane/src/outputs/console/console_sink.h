// The console output: lines to standard output, each in one write, written
// on the caller's thread by a direct appender.
#pragma once

#include <cstddef>
#include <memory>
#include <optional>

#include "async/direct_appender.h"
#include "async/sink.h"
#include "outputs/console/console_options.h"
#include "scrivane/scrivane.h"

namespace scrivane::detail {

// Set to "framed" by a daemon that captures this process's standard
// output: each line is then written as a frame that keeps its level,
// category and time, "<LEVEL>@MICROSECONDS CATEGORY TEXT", LEVEL 1 to 5,
// MICROSECONDS since the Unix epoch, CATEGORY at most `maxFrameCategory`
// bytes of [A-Za-z0-9._-] and %XX for any other byte, TEXT the message
// with its fields, escaped as a text line escapes it; a message of several
// lines is a frame for each. No colour then, whatever the options say.
inline constexpr const char* framedConsoleVariable = "SCRIVANE_CONSOLE";
inline constexpr std::size_t maxFrameCategory = 128;

// Formats each event into a line of the calling thread's own, coloured by
// level unless colour is off, and writes the thread's lines in one write;
// levels outside 1..5 are not written. A write into a pipe or socket whose
// reader has gone fails quietly instead of raising SIGPIPE. A line that
// cannot be written is lost.
class ConsoleSink final : public Sink {
 public:
  // Whether to colour, and whether a write can raise SIGPIPE, are decided
  // here from standard output as it is now. The defaults are the designed
  // appender: text, coloured unless NO_COLOR is set and not empty.
  explicit ConsoleSink(const ConsoleOptions& options = {});

  void add(const LogEvent& event) override;
  std::size_t addedBytes() const override;
  std::optional<Clock::time_point> write() override;
  void close() override {}

 private:
  // The line of `event`, coloured as the sink colours.
  void appendTo(std::string& out, const LogEvent& event) const;
  void writeOut(const std::string& lines) const;

  LineForm form_;
  bool framed_;
  bool colour_;
  bool mayRaiseSigpipe_;
};

// The designed console appender: a console sink under a direct appender.
class ConsoleAppender final : public DirectAppender {
 public:
  explicit ConsoleAppender(const ConsoleOptions& options = {})
      : DirectAppender(std::make_unique<ConsoleSink>(options), "console") {}
};

// Reads "color" and "layout" from the record's options; an option that is
// missing or unusable keeps its default.
std::shared_ptr<LoggerAppender> makeConsoleAppender(const LogAppenderConfig& appenderConfig);

}  // namespace scrivane::detail
