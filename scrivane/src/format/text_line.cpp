// Building the designed text line.
#include "format/text_line.h"

#include "escape.h"
#include "fields.h"
#include "format/time_text.h"
#include "levels.h"

namespace scrivane::detail {

// The category and the message escaped, so that no text logged can move a
// terminal's cursor, pass for a line of its own or make the log binary. The
// parts between them need no escape and end no UTF-8 sequence, so the body
// is escaped as a whole: one look for the line.
void appendLineBody(std::string& out, const LogEvent& logEvent, bool location) {
  const std::size_t body = out.size();
  out += logEvent.Category;
  out += " : ";
  out += levelName(logEvent.Level);
  out += " - ";
  appendMessageText(out, logEvent, location);
  escapeFrom(out, body, Quoting::Text);
}

void appendMessageText(std::string& out, const LogEvent& logEvent, bool location) {
  appendMessage(out, logEvent.Data.items());
  appendTextFields(out, fieldItems(logEvent.Data.items()));
  if (location && knowsLocation(logEvent)) {
    std::string place;
    appendLocation(place, logEvent.Where);
    out += " location=";
    appendTextValue(out, place);
  }
}

void formatTo(std::string& out, const LogEvent& logEvent, TimeForm time, bool location) {
  out += '[';
  switch (time) {
    case TimeForm::Designed:
    case TimeForm::Seconds: appendTextTime(out, logEvent.Ts); break;
    case TimeForm::Milliseconds: appendTextTime(out, logEvent.Ts, 3); break;
    case TimeForm::Microseconds: appendTextTime(out, logEvent.Ts, 6); break;
    case TimeForm::Rfc3339: appendRfc3339Time(out, logEvent.Ts); break;
  }
  out += "] ";
  appendLineBody(out, logEvent, location);
  out += '\n';
}

std::string format(const LogEvent& logEvent) {
  std::string line;
  formatTo(line, logEvent);
  return line;
}

}  // namespace scrivane::detail
