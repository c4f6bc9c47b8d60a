// JSON lines: one JSON object per event, for log shippers.
#pragma once

#include <string>
#include <string_view>

#include "format/time_text.h"
#include "scrivane/scrivane.h"

namespace scrivane::detail {

// One JSON object and a newline:
// {"time":"2026-12-21T09:00:00.123456+01:00","level":"INFO","category":"task","message":"..."}
// and a key for each field, its value a number, a bool or a string.
// The time is local with its offset; every string is escaped so that any
// text gives exactly one valid line.
// "time" holds `time`'s digits of the second (microseconds by design).
// With `location`, a call whose place is known has "location":"file:line".
void formatJsonTo(std::string& out, const LogEvent& event, TimeForm time = TimeForm::Designed,
                  bool location = false);

// `text` as a JSON string, quotes included. Controls, DEL, the C1 controls
// and the line and paragraph separators are escaped; each maximal invalid
// UTF-8 sequence becomes one U+FFFD, as Unicode recommends.
void appendJsonString(std::string& out, std::string_view text);

}  // namespace scrivane::detail
