// The time of an event as lines show it. The local time changes once a
// second, so each thread keeps its conversion of the last second in one
// cache that every form shares.
#pragma once

#include <chrono>
#include <string>

namespace scrivane::detail {

// "2026-12-21 09:00:00", the local time (the designed text line).
void appendTextTime(std::string& out, std::chrono::system_clock::time_point ts);

// "2026-12-21T09:00:00.123456+01:00": the local time, microseconds and the
// zone's offset (RFC 3339).
void appendRfc3339Time(std::string& out, std::chrono::system_clock::time_point ts);

// "Dec 21 09:00:00", the local time, the day padded with a blank (RFC 3164).
void appendBsdTime(std::string& out, std::chrono::system_clock::time_point ts);

}  // namespace scrivane::detail
