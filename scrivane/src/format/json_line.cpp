// JSON lines: the object of one event, and JSON strings.
#include "format/json_line.h"

#include "escape.h"
#include "fields.h"
#include "format/time_text.h"
#include "levels.h"
#include "message.h"

namespace scrivane::detail {

void appendJsonString(std::string& out, std::string_view text) {
  out += '"';
  appendEscaped(out, text, Quoting::Json);
  out += '"';
}

void formatJsonTo(std::string& out, const LogEvent& event, TimeForm time, bool location) {
  out += "{\"time\":\"";
  appendRfc3339Time(out, event.Ts,
                    time == TimeForm::Seconds        ? 0
                    : time == TimeForm::Milliseconds ? 3
                                                     : 6);
  out += "\",\"level\":";
  appendJsonString(out, levelName(event.Level));
  out += ",\"category\":";
  appendJsonString(out, event.Category);
  out += ",\"message\":\"";
  const std::size_t message = out.size();
  appendMessage(out, event.Data.items());
  escapeFrom(out, message, Quoting::Json);
  out += '"';
  // Numbers and bools as JSON has them, so that a query compares them.
  for (const Item& item : fieldItems(event.Data.items())) {
    const Item::Named& field = namedOf(item);
    out += ',';
    appendJsonString(out, field.name());
    out += ':';
    if (field.ValueKind == Item::Named::Kind::Text) {
      appendJsonString(out, field.valueText());
    } else {
      out += field.valueText();
    }
  }
  if (location && knowsLocation(event)) {
    std::string place;
    appendLocation(place, event.Where);
    out += ",\"location\":";
    appendJsonString(out, place);
  }
  out += "}\n";
}

}  // namespace scrivane::detail
