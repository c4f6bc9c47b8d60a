// The last lines kept of a task's output: the newest few, each cut short
// and in printable ASCII alone.
#include "processes/line_tail.h"

#include <gtest/gtest.h>

namespace pd = pelorant::detail;

TEST(LineTail, KeepsTheNewestFewCutShortAndPrintable) {
  struct Case {
    std::vector<std::string> added;
    std::vector<std::string> kept;
  };
  const std::string longLine(300, 'x');
  // Each byte outside printable ASCII becomes its own question mark: the accented letter's two
  // UTF-8 bytes and the tab give three. The length 8 keeps the NUL from ending the string early.
  const std::vector<Case> cases{
      {{}, {}},
      {{"one"}, {"one"}},
      {{"1", "2", "3", "4", "5"}, {"3", "4", "5"}},
      {{longLine}, {longLine.substr(0, pd::LineTail::keptBytes)}},
      {{"\x1b[2Kforged", std::string("nul\0byte", 8), "caf\xc3\xa9\t."},
       {"?[2Kforged", "nul?byte", "caf???."}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.added));
    pd::LineTail tail;
    for (const auto& line : c.added) tail.add(line);
    EXPECT_EQ(tail.lines(), c.kept);
    // Whatever add() cut or replaced must also pass isKept(), so the two agree.
    for (const auto& line : tail.lines()) EXPECT_TRUE(pd::LineTail::isKept(line)) << line;
  }
  // DEL lies just past the last printable character; the 300 bytes exceed keptBytes.
  EXPECT_FALSE(pd::LineTail::isKept("\x7f"));
  EXPECT_FALSE(pd::LineTail::isKept(longLine));
}
