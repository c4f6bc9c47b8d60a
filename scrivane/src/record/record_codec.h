// A call's items as a recording category keeps them: copied as they are,
// text and numbers, so that a call below the category's level formats
// nothing; rebuilt into items when they are written, in the process or by
// the supervisor that read them from its region.
#pragma once

#include <cstddef>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "scrivane/scrivane.h"

namespace scrivane::detail {

struct RecordCodec {
  // Writes the items into `out`, at most out.size() bytes, and returns the
  // bytes used. A text that does not fit is cut between two characters and
  // the items after it are left out.
  static std::size_t encode(std::span<const Item> items, std::span<char> out);
  // The items of an encoding; none when the bytes are not one encode makes
  // (a tag unknown, a length beyond the end, text that is not UTF-8).
  static std::optional<std::vector<Item>> decode(std::string_view bytes);
};

}  // namespace scrivane::detail
