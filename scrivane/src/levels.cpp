// The level table's look-ups: a level from its name, and its name in a line.
#include "levels.h"

#include <algorithm>
#include <cctype>

#include "scrivane/scrivane.h"

namespace scrivane::detail {

std::optional<int64_t> findLevel(std::string_view name) {
  const auto matches = [name](const LevelName& level) {
    return std::ranges::equal(name, level.key, [](char a, char b) {
      return std::tolower(static_cast<unsigned char>(a)) == b;
    });
  };
  const auto* found = std::ranges::find_if(logLevelMap, matches);
  if (found == logLevelMap.end()) return std::nullopt;
  return found->number;
}

int64_t levelFromName(std::string_view name) { return findLevel(name).value_or(NoLog); }

std::string levelKeys() {
  std::string keys;
  for (const auto& level : logLevelMap) {
    if (!keys.empty()) keys += ", ";
    keys += level.key;
  }
  return keys;
}

std::string_view getLogLevelStr(int64_t level) {
  const auto* found = std::ranges::find(logLevelMap, level, &LevelName::number);
  return found != logLevelMap.end() ? found->name : "Unknown";
}

}  // namespace scrivane::detail
