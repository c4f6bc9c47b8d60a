// The line format shared by the appenders.
#pragma once

#include <span>
#include <string>

#include "scrivane/scrivane.h"

namespace scrivane::detail {

// "[time] category : LEVEL - message\n", without colour.
std::string format(const LogEvent& logEvent);
// The same line, appended to `out` (which keeps its capacity between lines).
void formatTo(std::string& out, const LogEvent& logEvent);

// A text whose output as a template with no values holds "MISSING".
bool isFormatString(const Item& item);
// The default forms of the items, separated by single blanks.
std::string sprint(std::span<const Item> items);

}  // namespace scrivane::detail
