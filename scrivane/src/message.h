// The message rule: the first item as a template when it is one, else
// every item in its default form.
#pragma once

#include <span>
#include <string>

#include "scrivane/scrivane.h"

namespace scrivane::detail {

// The message of the items: the first as a template when it is one, else
// every item in its default form, separated by single blanks. The fields
// a call puts last are not part of it.
void appendMessage(std::string& out, std::span<const Item> items);
// The same, of which at most `limit` bytes are appended, so that a message
// too long for its server costs no more than the part kept (a template's
// output is made whole first); returns the size of the whole message.
std::size_t appendMessageUpTo(std::string& out, std::span<const Item> items, std::size_t limit);

// A text whose output as a template with no values holds "MISSING".
bool isFormatString(const Item& item);
// The default forms of the items, separated by single blanks.
std::string sprint(std::span<const Item> items);

// A per-thread buffer that one large line made large gives its memory
// back, so that a burst of big messages does not stay resident.
inline void releaseIfLarge(std::string& scratch) {
  if (scratch.capacity() > 64 * 1024) std::string().swap(scratch);
}

}  // namespace scrivane::detail
