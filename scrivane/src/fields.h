// Fields: the named values of a call, which every form of a line carries
// apart from the message, as its own keys.
#pragma once

#include <span>
#include <string>

#include "scrivane/scrivane.h"

namespace scrivane::detail {

// The items of the message: those before the fields, which a call puts
// last.
std::span<const Item> messageItems(std::span<const Item> items);
// The fields of a call, each a Named item.
std::span<const Item> fieldItems(std::span<const Item> items);
inline const Item::Named& namedOf(const Item& item) { return std::get<Item::Named>(item.value()); }

// " name=value" for each field, a text value quoted as "%q" quotes it when
// it is empty or holds a blank, '=', a quote, a backslash or what a line
// may not show.
void appendTextFields(std::string& out, std::span<const Item> fields);
// A text value as a text line's field shows it, quoted where needed.
void appendTextValue(std::string& out, std::string_view value);

// "file:line" of a call; nothing where the call's place is not known.
void appendLocation(std::string& out, const SourcePlace& where);
// Whether an event knows where its call was made.
inline bool knowsLocation(const LogEvent& event) { return event.Where.line() != 0; }

}  // namespace scrivane::detail
