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
// writes what it added before the thread adds anything else. Once the
// thread's buffer is gone (see ThreadScratch), a line is written as it is
// added.
using PendingLines = ThreadScratch<struct ConsoleLines>;

}  // namespace

ConsoleSink::ConsoleSink(const ConsoleOptions& options)
    : form_(lineFormOf(options)),
      colour_(writesColour(options)),
      // Blocking SIGPIPE costs two system calls a line, so only where the
      // signal can arise.
      mayRaiseSigpipe_(canRaiseSigpipe(STDOUT_FILENO)) {}

void ConsoleSink::add(const LogEvent& event) {
  if (event.Level < Error || event.Level > Trace) return;
  if (std::string* pending = PendingLines::live()) {
    appendTo(*pending, event);
    return;
  }
  std::string line;
  appendTo(line, event);
  writeOut(line);
}

void ConsoleSink::appendTo(std::string& out, const LogEvent& event) const {
  if (colour_) out += levelRow(event.Level)->colour;
  appendLine(out, event, form_);
  // Every text line ends with its newline.
  if (colour_) out.insert(out.size() - 1, resetColour);
}

std::size_t ConsoleSink::addedBytes() const {
  const std::string* pending = PendingLines::live();
  return pending != nullptr ? pending->size() : 0;
}

std::optional<Sink::Clock::time_point> ConsoleSink::write() {
  std::string* pending = PendingLines::live();
  if (pending == nullptr || pending->empty()) return std::nullopt;
  writeOut(*pending);
  pending->clear();
  releaseIfLarge(*pending);
  return std::nullopt;
}

void ConsoleSink::writeOut(const std::string& lines) const {
  // The outcome is ignored: a line that cannot be written is lost.
  if (mayRaiseSigpipe_) {
    writeAllWithoutSigpipe(STDOUT_FILENO, lines);
  } else {
    syscommon::writeAll(STDOUT_FILENO, lines);
  }
}

std::shared_ptr<LoggerAppender> makeConsoleAppender(const LogAppenderConfig& appenderConfig) {
  const ConsoleOptions options = readConsoleOptions(appenderConfig.Options).options;
  return withRepeatSummary(std::make_shared<ConsoleAppender>(options), options.repeats);
}

}  // namespace scrivane::detail
