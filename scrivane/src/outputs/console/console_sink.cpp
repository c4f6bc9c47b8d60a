// The console sink: coloured or plain lines, each thread's in one write to
// standard output.
#include "outputs/console/console_sink.h"

#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <string_view>

#include "escape.h"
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

// A daemon that captures this process's standard output and reads its
// frames says so at the launch; anywhere else (a terminal, a plain pipe)
// the console writes its designed lines.
bool framesRequested() {
  const char* value = std::getenv(framedConsoleVariable);
  return value != nullptr && std::string_view(value) == "framed";
}

bool writesColour(const ConsoleOptions& options, bool framed) {
  if (framed || options.layout == Layout::Json || noColourRequested()) return false;
  switch (options.colour) {
    case Colour::Always: return true;
    case Colour::Auto: return ::isatty(STDOUT_FILENO) == 1;
    case Colour::Never: return false;
  }
  return true;
}

// The frame's category: bytes outside [A-Za-z0-9._-] as %XX, so that the
// category ends at the first blank and shows nothing a reader could
// mistake; cut to a whole escape within the bound a reader takes.
void appendFrameCategory(std::string& out, std::string_view category) {
  static constexpr std::string_view hex = "0123456789ABCDEF";
  const std::size_t start = out.size();
  for (const char c : category) {
    const auto byte = static_cast<unsigned char>(c);
    const bool plain = (byte >= 'a' && byte <= 'z') || (byte >= 'A' && byte <= 'Z') ||
                       (byte >= '0' && byte <= '9') || c == '.' || c == '_' || c == '-';
    if (out.size() - start + (plain ? 1 : 3) > maxFrameCategory) break;
    if (plain) {
      out += c;
    } else {
      out += '%';
      out += hex[byte >> 4];
      out += hex[byte & 0xF];
    }
  }
  if (out.size() == start) out += "%00";
}

// "<LEVEL>@MICROSECONDS CATEGORY TEXT\n" for each line of the message (with
// its fields and place), escaped as a text line escapes it.
void appendFrames(std::string& out, const LogEvent& event, bool location) {
  // Appended piece by piece: GCC 12 at -O3 takes "<" + text for an
  // overlapping copy (-Wrestrict).
  std::string prefix = "<";
  prefix += std::to_string(event.Level);
  prefix += ">@";
  prefix += std::to_string(
      std::chrono::duration_cast<std::chrono::microseconds>(event.Ts.time_since_epoch()).count());
  prefix += ' ';
  appendFrameCategory(prefix, event.Category);
  prefix += ' ';
  std::string body;
  appendMessageText(body, event, location);
  escapeFrom(body, 0, Quoting::Text);
  // A newline in the message would end the frame: each of its lines is
  // framed as one.
  std::string_view rest = body;
  for (;;) {
    const auto newline = rest.find('\n');
    out += prefix;
    out += rest.substr(0, newline);
    out += '\n';
    if (newline == std::string_view::npos) break;
    rest.remove_prefix(newline + 1);
  }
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
      framed_(framesRequested()),
      colour_(writesColour(options, framed_)),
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
  if (framed_) {
    appendFrames(out, event, form_.location);
    return;
  }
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
