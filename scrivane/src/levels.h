// The level table: one row per level, with everything the outputs need to
// know of it: its name as configured and as shown in a line, its colour on
// a terminal, its syslog severity.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace scrivane::detail {

// A level inside the library. The public interface gives levels as int64_t
// constants (NoLog .. Trace); an event may carry any number, and outside
// the table it is shown as "Unknown".
using Level = int64_t;

struct LevelRow {
  std::string_view key;  // as matched in a configuration, lower case
  Level number;
  std::string_view name;    // as shown in a line: the key in upper case
  std::string_view colour;  // the SGR sequence a console line of the level starts with
  int severity;             // syslog's, which the journal shares
};

inline constexpr std::array<LevelRow, 6> levelTable{{
    {"off", 0, "OFF", "", 7},                // never written
    {"error", 1, "ERROR", "\x1b[1;31m", 3},  // bold red
    {"warn", 2, "WARN", "\x1b[1;33m", 4},    // bold yellow
    {"info", 3, "INFO", "\x1b[1;32m", 6},    // bold green
    {"debug", 4, "DEBUG", "\x1b[1;34m", 7},  // bold blue
    {"trace", 5, "TRACE", "\x1b[1;35m", 7},  // bold magenta
}};

constexpr bool namesAreUpperCaseKeys() {
  for (const auto& level : levelTable) {
    if (level.key.size() != level.name.size()) return false;
    for (std::size_t i = 0; i < level.key.size(); ++i) {
      if (level.key[i] - 'a' + 'A' != level.name[i]) return false;
    }
  }
  return true;
}
static_assert(namesAreUpperCaseKeys());

// Level names other loggers use, accepted as well as the table's keys.
struct LevelAlias {
  std::string_view key;  // lower case
  Level number;
};
inline constexpr std::array<LevelAlias, 4> levelAliases{{
    {"warning", 2},
    {"critical", 1},
    {"fatal", 1},
    {"err", 1},
}};

// The row of a level; none for a number that is not in the table.
const LevelRow* levelRow(Level level);

// The number of a level name or alias, matched without regard to case;
// none for a name that is neither.
std::optional<Level> findLevel(std::string_view name);

// The keys of the table, for a message that lists them: "off, error, ...".
std::string levelKeys();

// The name of a level as shown in a line, "Unknown" for other numbers.
std::string_view levelName(Level level);

// The syslog severity of a level: Error 3, Warn 4, Info 6, Debug and
// Trace 7, and 7 for any other number.
int severityOf(Level level);

}  // namespace scrivane::detail
