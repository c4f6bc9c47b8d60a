// The line of an event in the layout an appender was given.
#include "format/layout.h"

namespace scrivane::detail {

void appendLine(std::string& out, const LogEvent& event, Layout layout) {
  if (layout == Layout::Json) {
    formatJsonTo(out, event);
  } else {
    formatTo(out, event);
  }
}

}  // namespace scrivane::detail
