#pragma once

#include <string_view>

namespace scrivane::detail {

// Writes all of `data`, going on after partial and interrupted writes.
// False when the descriptor fails; what was written stays written.
bool writeAll(int fd, std::string_view data);

}  // namespace scrivane::detail
