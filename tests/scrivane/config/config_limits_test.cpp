// Configuration documents at the reader's limits: NUL bytes, in the text
// and inside the names it gives, a deep document whose mistake lies at its
// bottom, whose message must stay short, and a text larger than a file may
// be.
#include <gtest/gtest.h>

#include <string>

#include "scrivane/scrivane.h"
#include "support/config_problem.h"

namespace {

using testing_support::problemOf;

std::string withNul(std::string text) {
  for (char& c : text) {
    if (c == '@') c = '\0';
  }
  return text;
}

TEST(ConfigLimits, NulBytesAreRefused) {
  const std::string categories =
      R"(, "categories": {"default": {"level": "info", "appenders": ["f"]}})";
  const struct {
    std::string text;  // '@' stands for a NUL byte
    std::string message;
  } cases[] = {
      {withNul("{}@"), "line 1, column 3: unexpected NUL character; expected end of input"},
      {withNul("{}\n  @ {\"appenders\": 1}"),
       "line 2, column 3: unexpected NUL character; expected end of input"},
      {withNul("{\"appenders\"@: {}}"),
       "line 1, column 13: syntax error while parsing object separator - unexpected end of input; "
       "expected ':'"},
      {withNul("{\"appenders\": {\"f\": {\"type\": \"fi@le\"}}}"),
       "line 1, column 33: syntax error while parsing value - invalid string: control character "
       "U+0000 (NUL) must be escaped to \\u0000"},
      // Escaped NULs in texts that name a file, a level or an appender.
      {R"({"appenders": {"f": {"type": "file", "options": {"file": "/tmp/app.log\u0000.evil"}}}})",
       "appenders.f.options.file: contains a NUL character"},
      {R"({"appenders": {"f": {"type": "file\u0000x"}}})",
       "appenders.f.type: contains a NUL character"},
      {R"({"appenders": {"f\u0000": {"type": "console"}}})",
       "appenders.\"f\\u0000\": contains a NUL character"},
      {R"({"appenders": {"f": {"type": "console"}}, "categories": {"default": {"level": "info", "appenders": ["f\u0000"]}}})",
       "categories.default.appenders[0]: contains a NUL character"},
      {R"({"appenders": {"f": {"type": "console"}}, "categories": {"default": {"level": "info\u0000"}}})",
       "categories.default.level: unknown level \"info\\u0000\"; the levels are off, error, warn, "
       "info, debug, trace"},
      {R"({"appenders": {"f": {"type": "file", "options": {"file": "a.log", "flush_on": "error\u0000"}}}})",
       "appenders.f.options.flush_on: expected a level name (off, error, warn, info, debug, "
       "trace), "
       "got text \"error\\x00\""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(problemOf(c.text), c.message) << testing::PrintToString(c.text);
  }
  // Outside a name, an escaped NUL is only text.
  EXPECT_EQ(problemOf(R"({"appenders": {"x": {"type": "mine", "options": {"note": "a\u0000b"}}}})"),
            "");
}

// A document of `depth` nested arrays whose innermost object repeats a key.
std::string nestedArrays(std::size_t depth) {
  return std::string(depth, '[') + R"({"k": 1, "k": 2})" + std::string(depth, ']');
}

TEST(ConfigLimits, ADeepMistakeGetsAShortMessageWithBothEndsOfItsPath) {
  const struct {
    std::size_t depth;
    std::string path;
  } cases[] = {
      {2, "[0][0].k"},
      // Up to the limit the path is whole.
      {40,
       [] {
         std::string path;
         for (int i = 0; i < 40; ++i) path += "[0]";
         return path + ".k";
       }()},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(problemOf(nestedArrays(c.depth)), c.path + ": repeated key");
  }
  // Half a mebibyte deep: a message of one short line, keeping the start
  // and the key at the end.
  const std::size_t depth = 256 * 1024;
  const std::string message = problemOf(nestedArrays(depth));
  EXPECT_LT(message.size(), 200U) << message.substr(0, 400);
  EXPECT_TRUE(message.starts_with("[0][0][0]")) << message.substr(0, 400);
  EXPECT_NE(message.find("..."), std::string::npos) << message.substr(0, 400);
  EXPECT_TRUE(message.ends_with("[0][0].k: repeated key")) << message.substr(0, 400);
}

// A text beyond a file's bound is refused before it is read, however it
// is made; up to the bound it is read, however deep it nests.
TEST(ConfigLimits, ATextLargerThanAFileMayBeIsRefused) {
  constexpr std::size_t bound = std::size_t{1} << 20;
  const std::string refused = "the document is larger than 1048576 bytes";
  const std::string nested(bound, '[');
  EXPECT_EQ(problemOf(nested + std::string(bound, ']')), refused);
  EXPECT_EQ(problemOf("{}" + std::string(bound, ' ')), refused);
  EXPECT_EQ(problemOf(nested.substr(0, bound / 2) + std::string(bound / 2, ']')),
            "expected an object at the top level, got an array");
  EXPECT_EQ(problemOf("{}" + std::string(bound - 2, ' ')), "");
}

}  // namespace
