// The time of an event as lines show it. The local time changes once a
// second, so each thread keeps its conversion of the last second in one
// cache that every form shares.
#pragma once

#include <chrono>
#include <string>

namespace scrivane::detail {

// The time of a line as an appender's option "time" asks: Designed is the
// layout's own (whole seconds in a text line, microseconds in JSON lines).
enum class TimeForm { Designed, Seconds, Milliseconds, Microseconds, Rfc3339 };

// "2026-12-21 09:00:00", the local time (the designed text line), and
// `digits` (0, 3 or 6) of the second's fraction: "09:00:00.123".
void appendTextTime(std::string& out, std::chrono::system_clock::time_point ts, int digits = 0);

// "2026-12-21T09:00:00.123456+01:00": the local time, `digits` (0, 3 or 6)
// of the second's fraction and the zone's offset (RFC 3339).
void appendRfc3339Time(std::string& out, std::chrono::system_clock::time_point ts, int digits = 6);

// "Dec 21 09:00:00", the local time, the day padded with a blank (RFC 3164).
void appendBsdTime(std::string& out, std::chrono::system_clock::time_point ts);

}  // namespace scrivane::detail
