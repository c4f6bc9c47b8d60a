// A line's time text at the ends of the clock's range. Found by fuzz_printf:
// the earliest time point made the time text overflow (undefined behaviour,
// fatal under -fsanitize=undefined).
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <tuple>

#include "format/layout.h"
#include "format/text_line.h"

namespace {

using Clock = std::chrono::system_clock;

std::string lineAt(Clock::time_point ts) {
  const scrivane::LogEvent event{"task", ts, scrivane::Info, {"up"}};
  return scrivane::detail::format(event);
}

// The date is shown in the local zone, which moves it by up to a day.
TEST(FormatTime, EarliestTimePoint) {
  const std::string line = lineAt(Clock::time_point::min());
  EXPECT_TRUE(line.starts_with("[1677-09-2")) << line;
  EXPECT_TRUE(line.ends_with("] task : INFO - up\n")) << line;
}

TEST(FormatTime, WithinTheFirstSecondOfTheRange) {
  const std::string line = lineAt(Clock::time_point::min() + std::chrono::milliseconds(500));
  EXPECT_TRUE(line.starts_with("[1677-09-2")) << line;
}

TEST(FormatTime, LatestTimePoint) {
  const std::string line = lineAt(Clock::time_point::max());
  EXPECT_TRUE(line.starts_with("[2262-04-1")) << line;
  EXPECT_TRUE(line.ends_with("] task : INFO - up\n")) << line;
}

// Found by fuzz_printf too: the JSON time's fraction overflowed there.
TEST(FormatTime, JsonAtBothEndsOfTheRange) {
  for (const auto& [ts, start, fraction] :
       {std::tuple{Clock::time_point::min(), "{\"time\":\"1677-09-2", ".145224"},
        std::tuple{Clock::time_point::max(), "{\"time\":\"2262-04-1", ".854775"}}) {
    std::string line;
    scrivane::detail::formatJsonTo(line, scrivane::LogEvent{"task", ts, scrivane::Info, {"up"}});
    EXPECT_TRUE(line.starts_with(start)) << line;
    EXPECT_EQ(line.substr(line.find('.'), 7), fraction) << line;
  }
}

}  // namespace
