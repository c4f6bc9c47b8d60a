// Internal: the printf-style formatter that renders log messages.
#pragma once

#include <span>
#include <string>
#include <string_view>

#include "scrivane/scrivane.h"

namespace scrivane::detail {

// Appends the printf-style output of `tmpl` with `values` to `out`.
// Never throws on a bad template or a value of the wrong kind: problems are
// written into the output as "%!..." markers instead.
void appendPrintf(std::string& out, std::string_view tmpl, std::span<const Item> values);

// Appends the default form of an item (what "%v" writes).
void appendDefault(std::string& out, const Item& item);

// The conventional lower-case name of a signal ("hangup", "terminated").
// For 1..31 the view refers to static storage. Any other number gives
// "signal N" in a thread_local buffer: that view stays valid only until the
// next signalName call on the same thread.
std::string_view signalName(int number);

}  // namespace scrivane::detail
