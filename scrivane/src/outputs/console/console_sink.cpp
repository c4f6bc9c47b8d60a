// The console appender: one coloured or plain line per write to standard
// output.
#include "outputs/console/console_sink.h"

#include <unistd.h>

#include <array>
#include <cstdlib>
#include <string_view>

#include "format/layout.h"
#include "format/text_line.h"
#include "levels.h"
#include "syscommon/file_descriptor.h"
#include "write_without_sigpipe.h"

namespace scrivane::detail {
namespace {

// The whole line, newline included, stands between the level's colour and
// the reset.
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

}  // namespace

ConsoleAppender::ConsoleAppender(const ConsoleOptions& options)
    : layout_(options.layout),
      colour_(writesColour(options)),
      // Blocking SIGPIPE costs two system calls a line, so only where the
      // signal can arise.
      mayRaiseSigpipe_(canRaiseSigpipe(STDOUT_FILENO)) {}

void ConsoleAppender::Append(const LogEvent& event) {
  if (event.Level < Error || event.Level > Trace) return;
  thread_local std::string output;
  output.clear();
  if (colour_) output += levelRow(event.Level)->colour;
  appendLine(output, event, layout_);
  if (colour_) output += resetColour;
  // The outcome is ignored: a line that cannot be written is lost.
  if (mayRaiseSigpipe_) {
    writeAllWithoutSigpipe(STDOUT_FILENO, output);
  } else {
    syscommon::writeAll(STDOUT_FILENO, output);
  }
  releaseIfLarge(output);
}

std::shared_ptr<LoggerAppender> makeConsoleAppender(const LogAppenderConfig& appenderConfig) {
  return std::make_shared<ConsoleAppender>(readConsoleOptions(appenderConfig.Options).options);
}

}  // namespace scrivane::detail
