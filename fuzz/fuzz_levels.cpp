// The level table: findLevel on the input as a name or an alias, levelName
// on the input's first eight bytes as a number.
#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "levels.h"
#include "scrivane/scrivane.h"

namespace {

using scrivane::detail::findLevel;
using scrivane::detail::levelAliases;
using scrivane::detail::levelName;
using scrivane::detail::levelTable;

void check(bool ok) {
  if (!ok) __builtin_trap();
}

char lowerAscii(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

bool equalsIgnoringCase(std::string_view a, std::string_view b) {
  return std::ranges::equal(a, b, [](char x, char y) { return lowerAscii(x) == lowerAscii(y); });
}

constexpr std::array<std::string_view, 7> shownNames{"OFF",   "ERROR", "WARN",   "INFO",
                                                     "DEBUG", "TRACE", "Unknown"};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view name(reinterpret_cast<const char*>(data), size);

  // A found level's shown name is the input in upper case, or the input is
  // an alias of it; anything else is not found.
  const auto alias = std::ranges::find_if(
      levelAliases, [name](const auto& entry) { return equalsIgnoringCase(entry.key, name); });
  const std::optional<std::int64_t> level = findLevel(name);
  if (level) {
    check(*level >= scrivane::NoLog && *level <= scrivane::Trace);
    check(equalsIgnoringCase(levelName(*level), name) ||
          (alias != levelAliases.end() && alias->number == *level));
  } else {
    check(alias == levelAliases.end());
    for (const auto& entry : levelTable) check(!equalsIgnoringCase(entry.key, name));
  }
  for (const auto& entry : levelTable) {
    if (equalsIgnoringCase(entry.key, name)) check(level == entry.number);
  }

  std::uint64_t bits = 0;
  for (std::size_t i = std::min<std::size_t>(size, 8); i-- > 0;) bits = bits << 8 | data[i];
  const auto number = static_cast<std::int64_t>(bits);
  const std::string_view shown = levelName(number);
  check(std::ranges::find(shownNames, shown) != shownNames.end());
  if (number >= scrivane::NoLog && number <= scrivane::Trace) {
    check(shown == shownNames[static_cast<std::size_t>(number)]);
    check(findLevel(shown) == number);
  } else {
    check(shown == "Unknown");
    check(!findLevel(shown));
  }
  return 0;
}
