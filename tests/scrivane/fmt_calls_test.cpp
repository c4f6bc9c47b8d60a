// The {} calls: libfmt's grammar, the same lines through the same
// appenders, and nothing formatted for a level the logger does not pass.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "format/text_line.h"
#include "scrivane/scrivane.h"
#include "support/capture.h"

namespace {

// Counts how often it was formatted.
struct Counted {
  int* formatted;
};

}  // namespace

template <>
struct fmt::formatter<Counted> : fmt::formatter<int> {
  auto format(const Counted& counted, fmt::format_context& ctx) const {
    return fmt::formatter<int>::format(++*counted.formatted, ctx);
  }
};

namespace {

std::string bodyOf(const scrivane::LogEvent& event) {
  std::string body;
  scrivane::detail::appendLineBody(body, event);
  return body;
}

}  // namespace

TEST(FmtCalls, TemplatesOfLibfmtWriteTheLineOfTheOtherCalls) {
  const auto appender = testing_support::recordCategory("fmt.lines", "trace");
  auto& log = scrivane::GetLogger("fmt.lines");
  log.InfoFmt("{} of {}", 3, 4);
  log.Info("%d of %d", 3, 4);
  log.WarnFmt("{:>5}|{:<3}|{:.2f}|{:#x}", "ab", 7, 3.14159, 255);
  // The output is no printf-like template, whatever it holds.
  log.ErrorFmt("100% {}", "%d MISSING");
  log.DebugFmt("{{}} {1} {0}", "a", std::string("b"));
  log.TraceFmt("no values");
  log.InfoFmt("\x1b[31m{}", "\r");  // escaped as every line is
  const std::vector<std::string> expected{
      "fmt.lines : INFO - 3 of 4",
      "fmt.lines : INFO - 3 of 4",
      "fmt.lines : WARN -    ab|7  |3.14|0xff",
      "fmt.lines : ERROR - 100% %d MISSING",
      "fmt.lines : DEBUG - {} b a",
      "fmt.lines : TRACE - no values",
      "fmt.lines : INFO - \\x1b[31m\\r",
  };
  const auto events = appender->events();
  ASSERT_EQ(events.size(), expected.size());
  for (std::size_t i = 0; i < expected.size(); ++i) EXPECT_EQ(bodyOf(events[i]), expected[i]);
}

TEST(FmtCalls, NothingIsFormattedBelowTheLoggersLevel) {
  const auto appender = testing_support::recordCategory("fmt.level", "warn");
  auto& log = scrivane::GetLogger("fmt.level");
  int formatted = 0;
  log.InfoFmt("{}", Counted{&formatted});
  log.DebugFmt("{}", Counted{&formatted});
  EXPECT_EQ(formatted, 0);
  log.WarnFmt("{}", Counted{&formatted});
  EXPECT_EQ(formatted, 1);
  const auto events = appender->events();
  ASSERT_EQ(events.size(), 1U);
  EXPECT_EQ(bodyOf(events[0]), "fmt.level : WARN - 1");
}
