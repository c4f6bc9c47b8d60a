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

}  // namespace scrivane::detail
