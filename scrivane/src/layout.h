// The layouts of a line: the designed text line (format.h) and JSON lines.
#pragma once

#include <chrono>
#include <string>
#include <string_view>

#include "appender_options.h"  // Layout
#include "format.h"            // formatTo: the text line
#include "scrivane/scrivane.h"

namespace scrivane::detail {

// One JSON object and a newline, for log shippers:
// {"time":"2026-12-21T09:00:00.123456+01:00","level":"INFO","category":"task","message":"..."}
// The time is local with its offset; every string is escaped so that any
// text gives exactly one valid line.
void formatJsonTo(std::string& out, const LogEvent& event);

// The line of `event` in `layout`, appended to `out`, without colour.
void appendLine(std::string& out, const LogEvent& event, Layout layout);

// "2026-12-21T09:00:00.123456+01:00": the local time, microseconds and the
// zone's offset (RFC 3339).
void appendRfc3339Time(std::string& out, std::chrono::system_clock::time_point ts);

// `text` as a JSON string, quotes included. Controls, DEL, the C1 controls
// and the line and paragraph separators are escaped; each maximal invalid
// UTF-8 sequence becomes one U+FFFD, as Unicode recommends.
void appendJsonString(std::string& out, std::string_view text);

}  // namespace scrivane::detail
