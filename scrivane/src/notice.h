// The library's own words about its outputs: the line an output writes
// where it lost lines, and the reports that go to standard error when there
// is no output to tell.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "scrivane/scrivane.h"

namespace scrivane::detail {

// The line, at Error of category "scrivane", that says how many lines an
// output lost: "dropped N lines that LOST_TO did not take", where LOST_TO
// is "the log file", "the journal", "the syslog server".
LogEvent droppedLinesNotice(uint64_t dropped, std::string_view lostTo);

// The message of that line, for a report on standard error.
std::string droppedLinesMessage(uint64_t dropped, std::string_view lostTo);

// "scrivane: TEXT" and a newline on standard error, in one write that a
// reader who has gone cannot turn into SIGPIPE; a report that cannot be
// written is lost.
void reportOnStandardError(std::string_view text);

}  // namespace scrivane::detail
