// What passes between the roles: the argument hand-over.
#include "role_protocol.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace pd = pelorant::detail;

// Checks joining and splitting separately against a table: the split starts from the expected
// text, not from what the join returned, so an error in one cannot mask an error in the other.
TEST(Arguments, JoinedAndSplitWithoutEscaping) {
  struct Case {
    std::vector<std::string> arguments;
    std::string joined;
    std::vector<std::string> split;
  };
  // The round trip may lose information: a single empty argument joins to the same text as no
  // arguments and comes back as none, yet "-s;" keeps its trailing empty one.
  const std::vector<Case> cases{
      {{}, "", {}},
      {{""}, "", {}},
      {{"", ""}, ";", {"", ""}},
      {{"a;b"}, "a;b", {"a", "b"}},
      {{"x", "-s", "quit"}, "x;-s;quit", {"x", "-s", "quit"}},
      {{"-s", ""}, "-s;", {"-s", ""}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.joined);
    EXPECT_EQ(pd::joinArguments(c.arguments), c.joined);
    EXPECT_EQ(pd::splitArguments(c.joined), c.split);
  }
}
