// Building the designed text line.
#include "text_line.h"

#include "escape.h"
#include "levels.h"
#include "time_text.h"

namespace scrivane::detail {

// The category and the message escaped, so that no text logged can move a
// terminal's cursor, pass for a line of its own or make the log binary.
void appendLineBody(std::string& out, const LogEvent& logEvent) {
  appendEscaped(out, logEvent.Category, Quoting::Text);
  out += " : ";
  out += getLogLevelStr(logEvent.Level);
  out += " - ";
  appendEscapedMessage(out, logEvent.Data.items(), Quoting::Text);
}

void formatTo(std::string& out, const LogEvent& logEvent) {
  out += '[';
  appendTextTime(out, logEvent.Ts);
  out += "] ";
  appendLineBody(out, logEvent);
  out += '\n';
}

std::string format(const LogEvent& logEvent) {
  std::string line;
  formatTo(line, logEvent);
  return line;
}

}  // namespace scrivane::detail
