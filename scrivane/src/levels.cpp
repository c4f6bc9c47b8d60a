// The level table's look-ups: a level from its name, and a level's row.
#include "levels.h"

#include <algorithm>
#include <cctype>

#include "scrivane/scrivane.h"

namespace scrivane::detail {

const LevelRow* levelRow(Level level) {
  const auto* found = std::ranges::find(levelTable, level, &LevelRow::number);
  return found != levelTable.end() ? found : nullptr;
}

std::optional<Level> findLevel(std::string_view name) {
  const auto matches = [name](const auto& level) {
    return std::ranges::equal(name, level.key, [](char a, char b) {
      return std::tolower(static_cast<unsigned char>(a)) == b;
    });
  };
  if (const auto* found = std::ranges::find_if(levelTable, matches); found != levelTable.end()) {
    return found->number;
  }
  if (const auto* found = std::ranges::find_if(levelAliases, matches);
      found != levelAliases.end()) {
    return found->number;
  }
  return std::nullopt;
}

std::string levelKeys() {
  std::string keys;
  for (const auto& level : levelTable) {
    if (!keys.empty()) keys += ", ";
    keys += level.key;
  }
  return keys;
}

std::string_view levelName(Level level) {
  const LevelRow* row = levelRow(level);
  return row != nullptr ? row->name : "Unknown";
}

int severityOf(Level level) {
  const LevelRow* row = levelRow(level);
  return row != nullptr ? row->severity : 7;
}

}  // namespace scrivane::detail
