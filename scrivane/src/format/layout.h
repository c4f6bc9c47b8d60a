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
// it ("layout", "time").
struct LineForm {
  LineForm(Layout layout = Layout::Text,  // NOLINT(google-explicit-constructor)
           TimeForm time = TimeForm::Designed)
      : layout(layout), time(time) {}
  Layout layout;
  TimeForm time;
};

// The form of the options of an output that has them.
template <class Options>
LineForm lineFormOf(const Options& options) {
  return LineForm(options.layout, options.time);
}

// The line of `event` in `form`, appended to `out`, without colour.
void appendLine(std::string& out, const LogEvent& event, const LineForm& form);

}  // namespace scrivane::detail
