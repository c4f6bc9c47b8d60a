// The level table: names as configured and as shown in a line.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace scrivane::detail {

struct LevelName {
  std::string_view key;   // as matched in a configuration, lower case
  int64_t number;
  std::string_view name;  // as shown in a line: the key in upper case
};

inline constexpr std::array<LevelName, 6> logLevelMap{{
    {"off", 0, "OFF"},
    {"error", 1, "ERROR"},
    {"warn", 2, "WARN"},
    {"info", 3, "INFO"},
    {"debug", 4, "DEBUG"},
    {"trace", 5, "TRACE"},
}};

constexpr bool namesAreUpperCaseKeys() {
  for (const auto& level : logLevelMap) {
    if (level.key.size() != level.name.size()) return false;
    for (std::size_t i = 0; i < level.key.size(); ++i) {
      if (level.key[i] - 'a' + 'A' != level.name[i]) return false;
    }
  }
  return true;
}
static_assert(namesAreUpperCaseKeys());

// The number of a level name, matched without regard to case; none for a
// name that is not in the table.
std::optional<int64_t> findLevel(std::string_view name);

// The number of a level name, matched without regard to case; NoLog (0)
// for a name that is not in the table.
int64_t levelFromName(std::string_view name);

// The keys of the table, for a message that lists them: "off, error, ...".
std::string levelKeys();

// The name of a level as shown in a line, "Unknown" for other numbers.
std::string_view getLogLevelStr(int64_t level);

}  // namespace scrivane::detail
