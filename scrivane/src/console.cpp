#include "console.h"

#include <unistd.h>

#include <array>
#include <string_view>

#include "format.h"
#include "io.h"

namespace scrivane::detail {
namespace {

// SGR sequences by level; the whole line, newline included, stands between
// the colour and the reset.
constexpr std::array<std::string_view, 6> colourOfLevel{
    "",            // off: not written
    "\x1b[1;31m",  // error: bold red
    "\x1b[1;33m",  // warn: bold yellow
    "\x1b[1;32m",  // info: bold green
    "\x1b[1;34m",  // debug: bold blue
    "\x1b[1;35m",  // trace: bold magenta
};
constexpr std::string_view resetColour = "\x1b[0m";

}  // namespace

void ConsoleAppender::Append(const LogEvent& event) {
  if (event.Level < Error || event.Level > Trace) return;
  thread_local std::string output;
  output.assign(colourOfLevel[static_cast<std::size_t>(event.Level)]);
  formatTo(output, event);
  output += resetColour;
  writeAll(STDOUT_FILENO, output);
}

std::shared_ptr<LoggerAppender> makeConsoleAppender(const LogAppenderConfig&) {
  return std::make_shared<ConsoleAppender>();
}

}  // namespace scrivane::detail
