// The line of an event in the layout an appender was given.
#include "format/layout.h"

namespace scrivane::detail {

void appendLine(std::string& out, const LogEvent& event, const LineForm& form) {
  if (form.layout == Layout::Json) {
    formatJsonTo(out, event, form.time, form.location);
  } else {
    formatTo(out, event, form.time, form.location);
  }
}

}  // namespace scrivane::detail
