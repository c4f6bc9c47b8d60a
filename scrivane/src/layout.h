// The layouts of a line: the designed text line and JSON lines.
#pragma once

#include <string>

#include "appender_options.h"  // Layout
#include "json_line.h"
#include "scrivane/scrivane.h"
#include "text_line.h"
#include "time_text.h"

namespace scrivane::detail {

// The line of `event` in `layout`, appended to `out`, without colour.
void appendLine(std::string& out, const LogEvent& event, Layout layout);

}  // namespace scrivane::detail
