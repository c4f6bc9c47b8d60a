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

// The message of the items: the first as a template when it is one, else
// every item in its default form, separated by single blanks.
void appendMessage(std::string& out, std::span<const Item> items);

// A per-thread buffer that one large line made large gives its memory
// back, so that a burst of big messages does not stay resident.
inline void releaseIfLarge(std::string& scratch) {
  if (scratch.capacity() > 64 * 1024) std::string().swap(scratch);
}

// A text whose output as a template with no values holds "MISSING".
bool isFormatString(const Item& item);
// The default forms of the items, separated by single blanks.
std::string sprint(std::span<const Item> items);

}  // namespace scrivane::detail
