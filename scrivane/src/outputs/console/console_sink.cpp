// The console sink: coloured or plain lines, each thread's in one write to
// standard output.
#include "outputs/console/console_sink.h"

#include <unistd.h>

#include <cstdlib>
#include <string_view>

#include "format/layout.h"
#include "format/text_line.h"
#include "levels.h"
#include "message.h"
#include "outputs/repeat_summary.h"
#include "syscommon/file_descriptor.h"
#include "write_without_sigpipe.h"

namespace scrivane::detail {
namespace {

// The line stands between the level's colour and the reset; the newline
// comes after the reset, so that a pager or a terminal showing the line
// does not carry the colour into the next one.
constexpr std::string_view resetColour = "\x1b[0m";

// NO_COLOR, set and not empty, turns colour off for the whole program.
bool noColourRequested() {
  const char* value = std::getenv("NO_COLOR");
  return value != nullptr && *value != '\0';
}

bool writesColour(const ConsoleOptions& options) {
  if (options.layout == Layout::Json || noColourRequested()) return false;
  switch (options.colour) {
    case Colour::Always: return true;
    case Colour::Auto: return ::isatty(STDOUT_FILENO) == 1;
    case Colour::Never: return false;
  }
  return true;
}

// What the calling thread added and has not written yet, kept between
// lines for its capacity. Every console sink of the thread shares it: each
// writes what it added before the thread adds anything else.
thread_local std::string pendingLines;

}  // namespace

ConsoleSink::ConsoleSink(const ConsoleOptions& options)
    : form_(lineFormOf(options)),
      colour_(writesColour(options)),
      // Blocking SIGPIPE costs two system calls a line, so only where the
      // signal can arise.
      mayRaiseSigpipe_(canRaiseSigpipe(STDOUT_FILENO)) {}

void ConsoleSink::add(const LogEvent& event) {
  if (event.Level < Error || event.Level > Trace) return;
  if (colour_) pendingLines += levelRow(event.Level)->colour;
  appendLine(pendingLines, event, form_);
  // Every text line ends with its newline.
  if (colour_) pendingLines.insert(pendingLines.size() - 1, resetColour);
}

std::size_t ConsoleSink::addedBytes() const { return pendingLines.size(); }

std::optional<Sink::Clock::time_point> ConsoleSink::write() {
  if (pendingLines.empty()) return std::nullopt;
  // The outcome is ignored: a line that cannot be written is lost.
  if (mayRaiseSigpipe_) {
    writeAllWithoutSigpipe(STDOUT_FILENO, pendingLines);
  } else {
    syscommon::writeAll(STDOUT_FILENO, pendingLines);
  }
  pendingLines.clear();
  releaseIfLarge(pendingLines);
  return std::nullopt;
}

std::shared_ptr<LoggerAppender> makeConsoleAppender(const LogAppenderConfig& appenderConfig) {
  const ConsoleOptions options = readConsoleOptions(appenderConfig.Options).options;
  return withRepeatSummary(std::make_shared<ConsoleAppender>(options), options.repeats);
}

}  // namespace scrivane::detail
