// The layouts of a line: the designed text line and JSON lines.
#pragma once

#include <string>

#include "format/json_line.h"
#include "format/text_line.h"
#include "format/time_text.h"
#include "scrivane/scrivane.h"

namespace scrivane::detail {

// How a line is written: the designed text line, or one JSON object.
enum class Layout { Text, Json };

// The form of an appender's lines: the layout and the options that shape
// it ("layout", "time", "location").
struct LineForm {
  LineForm(Layout layout = Layout::Text,  // NOLINT(google-explicit-constructor)
           TimeForm time = TimeForm::Designed, bool location = false)
      : layout(layout), time(time), location(location) {}
  Layout layout;
  TimeForm time;
  bool location;
};

// The form of the options of an output that has them.
template <class Options>
LineForm lineFormOf(const Options& options) {
  return LineForm(options.layout, options.time, options.location);
}

// The line of `event` in `form`, appended to `out`, without colour.
void appendLine(std::string& out, const LogEvent& event, const LineForm& form);

}  // namespace scrivane::detail
