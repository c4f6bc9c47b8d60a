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

// The line of `event` in `layout`, appended to `out`, without colour.
void appendLine(std::string& out, const LogEvent& event, Layout layout);

}  // namespace scrivane::detail
