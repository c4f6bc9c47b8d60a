// Building the designed text line.
#include "text_line.h"

#include "levels.h"
#include "time_text.h"

namespace scrivane::detail {

void appendLineBody(std::string& out, const LogEvent& logEvent) {
  out += logEvent.Category;
  out += " : ";
  out += getLogLevelStr(logEvent.Level);
  out += " - ";
  appendMessage(out, logEvent.Data.items());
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
