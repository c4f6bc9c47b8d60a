// The line format: time text, category, level name and message rules.
#include "format/text_line.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <ctime>

#include "format/json_line.h"
#include "levels.h"

using scrivane::Item;
using scrivane::ItemList;
using scrivane::LogEvent;
using scrivane::detail::format;

namespace {

// 2021-03-05 07:08:09 in the local zone, plus a fraction that the line drops.
std::chrono::system_clock::time_point localTime() {
  std::tm local{};
  // tm_year counts from 1900 and tm_mon from 0, so the 2 below stands for March.
  local.tm_year = 2021 - 1900;
  local.tm_mon = 2;
  local.tm_mday = 5;
  local.tm_hour = 7;
  local.tm_min = 8;
  local.tm_sec = 9;
  // A negative value lets mktime work out whether summer time holds on that day; a fixed 0 or 1
  // could shift the hour in some zones.
  local.tm_isdst = -1;
  // mktime reads the fields in the local zone, so the line shows 07:08:09 wherever the test runs.
  // With 987 ms added, a writer that rounded would show second 10.
  return std::chrono::system_clock::from_time_t(std::mktime(&local)) +
         std::chrono::milliseconds(987);
}

// Renders the items as an INFO line of category "c", checks what surrounds the message and returns
// the message alone. The checks are EXPECT and not ASSERT, because ASSERT can only be used in a
// function that returns void.
std::string message(ItemList items) {
  const std::string line = format(LogEvent{"c", localTime(), scrivane::Info, std::move(items)});
  const std::string prefix = "[2021-03-05 07:08:09] c : INFO - ";
  EXPECT_EQ(line.substr(0, prefix.size()), prefix);
  EXPECT_EQ(line.back(), '\n');
  // The last 1 takes off the newline, so an empty message comes back as an empty text.
  return line.substr(prefix.size(), line.size() - prefix.size() - 1);
}

}  // namespace

TEST(Format, HeartbeatLine) {
  EXPECT_EQ(format(LogEvent{"task", localTime(), scrivane::Debug, {"task running:", 812}}),
            "[2021-03-05 07:08:09] task : DEBUG - task running: 812\n");
}

TEST(Format, LevelNames) {
  // The named levels run from 0 to 5; the values just outside and the smallest integer must all
  // give "Unknown".
  const std::vector<std::pair<int64_t, std::string>> cases{
      {0, "OFF"},     {1, "ERROR"},    {2, "WARN"},
      {3, "INFO"},    {4, "DEBUG"},    {5, "TRACE"},
      {6, "Unknown"}, {-1, "Unknown"}, {INT64_MIN, "Unknown"},
  };
  for (const auto& [level, name] : cases) {
    SCOPED_TRACE(level);
    EXPECT_EQ(scrivane::detail::levelName(level), name);
    // An empty category still keeps the blanks on both sides of it, hence the two in a row.
    EXPECT_EQ(format(LogEvent{"", localTime(), level, {"m"}}),
              "[2021-03-05 07:08:09]  : " + name + " - m\n");
  }
}

TEST(Format, MessageRules) {
  struct Case {
    const char* what;
    ItemList items;
    std::string expected;
  };
  // In "50% done" the blank is a flag and the d a verb, so "% d" is used up and "one" remains. An
  // empty item still gets its blanks, which gives "a  b". "100%% sure" holds no verb, so it is no
  // template: its percent signs stay doubled and the 1 is joined on. Too few values leave a
  // MISSING marker, too many an EXTRA one.
  const std::vector<Case> cases{
      {"items joined by single blanks", {"a", "", "b"}, "a  b"},
      {"a lone integer", {7}, "7"},
      {"a template takes the later items", {"%d of %d done", 3, 4}, "3 of 4 done"},
      {"a template alone shows the marker", {"%d"}, "%!d(MISSING)"},
      {"a blank is a flag", {"50% done"}, "50%!d(MISSING)one"},
      {"doubled percent signs are no template", {"100%% sure", 1}, "100%% sure 1"},
      {"later items are never templates", {5, "%d"}, "5 %d"},
      {"MISSING alone makes a template", {"MISSING piece"}, "MISSING piece"},
      {"a percent in a text value is kept", {"%s", "50%"}, "50%"},
      {"extra values are shown, not dropped", {"%d", 1, 2}, "1%!(EXTRA int=2)"},
      {"no items", {}, ""},
      {"non-text first item",
       {std::make_error_code(std::errc::no_such_file_or_directory), 1},
       "No such file or directory 1"},
      {"signals by name",
       {"Send signal:", 42, scrivane::Signal{1}, scrivane::Signal{15}},
       "Send signal: 42 hangup terminated"},
      {"more items than stay inline", {1, 2, 3, 4, 5, 6}, "1 2 3 4 5 6"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(message(c.items), c.expected);
  }
}

TEST(Format, CategoryIsCopiedUnchanged) {
  // A percent sign in the category is plain text, since templates are looked for in the items
  // only.
  EXPECT_EQ(format(LogEvent{"100%d", localTime(), scrivane::Warn, {"x"}}),
            "[2021-03-05 07:08:09] 100%d : WARN - x\n");
}

// What a terminal would act on, or a reader could not tell from a line of
// its own or from text, is escaped as "%q" escapes it; everything else,
// and the line around it, keeps its bytes.
TEST(Format, TextATerminalWouldObeyIsEscaped) {
  using namespace std::string_literals;
  const struct {
    const char* what;
    std::string text;
    std::string shown;
  } cases[] = {
      {"a forged line that rewrites the terminal's",
       "\x1b[2K\r[2027-01-01 00:00:00] daemon : ERROR - forged",
       "\\x1b[2K\\r[2027-01-01 00:00:00] daemon : ERROR - forged"},
      {"NUL bytes", "a\0b\0"s, "a\\x00b\\x00"},
      {"the other controls", "\a\b\v\f\x01\x1f", "\\a\\b\\v\\f\\x01\\x1f"},
      {"DEL", "x\x7f", "x\\x7f"},
      {"a C1 control, the 8-bit escape sequence",
       "\xc2\x9b"
       "2J",
       "\\u009b2J"},
      {"invalid UTF-8, byte by byte", "a\xff\xe6\x97 \xc0\xaf", "a\\xff\\xe6\\x97 \\xc0\\xaf"},
      {"tabs, newlines and printable text stay",
       "\tcaf\xc3\xa9 \xf0\x9f\x98\x80 \"quoted\" back\\slash \\x1b 100%\nnext",
       "\tcaf\xc3\xa9 \xf0\x9f\x98\x80 \"quoted\" back\\slash \\x1b 100%\nnext"},
      {"separators and invisible code points are text", "\xe2\x80\xa8\xef\xbb\xbf",
       "\xe2\x80\xa8\xef\xbb\xbf"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // Passed as a value of "%s", the text is not looked at as a template itself, which matters for
    // the case that holds "100%".
    EXPECT_EQ(message({"%s", c.text}), c.shown);
  }
  // The category too; a template's own text as well as its values.
  EXPECT_EQ(format(LogEvent{"c\x1b[1m", localTime(), scrivane::Warn, {"\r%d\x07", 5}}),
            "[2021-03-05 07:08:09] c\\x1b[1m : WARN - \\r5\\a\n");
}

TEST(Format, IsFormatString) {
  struct Case {
    Item item;
    bool expected;
  };
  // One verb is enough, as in "%s%%", but "%%" alone is none and the percent sign that ends "100%"
  // has no verb after it. An item that is not text is never a template.
  const std::vector<Case> cases{
      {"%d", true},
      {"a %v b", true},
      {"% d", true},
      {"%%", false},
      {"plain", false},
      {"", false},
      {"MISSING", true},
      {"%s%%", true},
      {"100%", false},
      {7, false},
      {std::string("%d"), true},
      {std::make_error_code(std::errc::invalid_argument), false},
  };
  for (const auto& c : cases) {
    // text() must be tested before it is dereferenced, as two of the items, the 7 and the error
    // code, hold no text.
    SCOPED_TRACE(::testing::PrintToString(c.item.text() ? *c.item.text() : "(not text)"));
    EXPECT_EQ(scrivane::detail::isFormatString(c.item), c.expected);
  }
}

TEST(Format, TimeTextFollowsTheSecond) {
  const auto t = localTime();
  // The time goes one second on, back again and then an hour on. A text kept from the line before
  // must be given up in either direction, not only when the clock advances.
  for (const auto& [offset, text] : std::vector<std::pair<int, std::string>>{
           {0, "07:08:09"}, {1, "07:08:10"}, {0, "07:08:09"}, {3600, "08:08:09"}}) {
    const std::string line =
        format(LogEvent{"c", t + std::chrono::seconds(offset), scrivane::Info, {"m"}});
    // The bracket, the date and a blank take 12 characters, and the time the next 8.
    EXPECT_EQ(line.substr(12, 8), text);
  }
}

TEST(Format, FieldsEndTheLineAsNameValue) {
  using scrivane::Field;
  using scrivane::RuntimeName;
  struct Case {
    ItemList items;
    std::string expected;
  };
  std::vector<Case> cases;
  // Takes the expected message first and then the items just as a logging call would pass them.
  const auto add = [&cases](std::string expected, auto&&... items) {
    cases.push_back({ItemList::of(std::forward<decltype(items)>(items)...), std::move(expected)});
  };
  // Fields leave the message and follow it in the order of the call, each after a blank. That
  // blank stays when the message is empty, as in the case with the user alone.
  add("served status=200 ms=3.2", "served", Field("status", 200), Field("ms", 3.2));
  // A field is no template's value, wherever it stands in the call.
  add("3 of 4 done=true", "%d of %d", 3, Field("done", true), 4);
  add("a b c n=-1", "a", Field("n", -1), "b", "c");
  add("a b c d n=1 m=2", "a", Field("n", 1), "b", Field("m", 2), "c",
      "d");  // beyond those in place
  add(" user=\"ann lee\"", Field("user", "ann lee"));
  // A value is quoted if it is empty or holds a blank, a quote, an equals sign, a backslash or a
  // control character; a path or "café" stays bare.
  add("m empty=\"\"", "m", Field("empty", ""));
  add("m q=\"say \\\"hi\\\"\\n\"", "m", Field("q", "say \"hi\"\n"));
  add("m eq=\"a=b\" path=/tmp/x", "m", Field("eq", "a=b"), Field("path", "/tmp/x"));
  add("m esc=\"\\x1b[31m\"", "m", Field("esc", "\x1b[31m"));
  add("m back=\"a\\\\b\"", "m", Field("back", "a\\b"));
  add("m caf=café", "m", Field("caf", "café"));
  add("m err=\"No such file or directory\"", "m",
      Field("err", std::make_error_code(std::errc::no_such_file_or_directory)));
  // Names a line has keys of its own for, any case.
  add("m field_level=3 field_Message=x", "m", Field("level", 3), Field("Message", "x"));
  // Names known at run time, escaped where they break the rule.
  add("m http.status=1", "m", Field(RuntimeName{"http.status"}, 1));
  // A byte that a name may not hold becomes an underscore and its two hex digits, so a blank gives
  // _20 and a newline _0A. A name that is empty or starts with a digit or an underscore gets an f
  // in front, and 40 letters are cut to 32.
  add("m user_20id=1", "m", Field(RuntimeName{"user id"}, 1));
  add("m f9lives=1", "m", Field(RuntimeName{"9lives"}, 1));
  add("m f_x=1", "m", Field(RuntimeName{"_x"}, 1));
  add("m f=1", "m", Field(RuntimeName{""}, 1));
  add("m a_3Db_0A=1", "m", Field(RuntimeName{"a=b\n"}, 1));
  add("m " + std::string(32, 'a') + "=1", "m", Field(RuntimeName{std::string(40, 'a')}, 1));
  // The loop variable is not const, so the items can be moved out; the expected text is left whole
  // for the comparison.
  for (auto& c : cases) {
    SCOPED_TRACE(c.expected);
    EXPECT_EQ(message(std::move(c.items)), c.expected);
  }
}

TEST(Format, TimeFormsOfTheTextAndJsonLines) {
  using scrivane::detail::TimeForm;
  // The 654 microseconds add to the 987 milliseconds of localTime, so the full fraction is .987654
  // and the form with milliseconds cuts it to .987.
  const LogEvent event{"c", localTime() + std::chrono::microseconds(654), scrivane::Info, {"m"}};
  // The zone's offset as the line writes it, "+01:00".
  const std::time_t second = std::chrono::system_clock::to_time_t(event.Ts);
  std::tm local{};
  localtime_r(&second, &local);
  // tm_gmtoff is in seconds east of UTC, so this is the offset in minutes, negative to the west.
  const long east = local.tm_gmtoff / 60;
  char offset[32];
  // The sign is written apart and the parts are taken from the absolute value: -210 minutes gives
  // "-03:30", where dividing the negative number would put a second minus before the 30.
  std::snprintf(offset, sizeof offset, "%c%02ld:%02ld", east < 0 ? '-' : '+',
                (east < 0 ? -east : east) / 60, (east < 0 ? -east : east) % 60);
  struct Case {
    TimeForm time;
    std::string text;  // the text line's time
    std::string json;  // the JSON line's
  };
  // Only the designed form differs in precision between the two layouts: whole seconds in text,
  // microseconds in JSON. Only Rfc3339 gives the text line an offset, while the JSON line has one
  // in every form.
  const std::vector<Case> cases{
      {TimeForm::Designed, "2021-03-05 07:08:09",
       std::string("2021-03-05T07:08:09.987654") + offset},
      {TimeForm::Seconds, "2021-03-05 07:08:09", std::string("2021-03-05T07:08:09") + offset},
      {TimeForm::Milliseconds, "2021-03-05 07:08:09.987",
       std::string("2021-03-05T07:08:09.987") + offset},
      {TimeForm::Microseconds, "2021-03-05 07:08:09.987654",
       std::string("2021-03-05T07:08:09.987654") + offset},
      {TimeForm::Rfc3339, std::string("2021-03-05T07:08:09.987654") + offset,
       std::string("2021-03-05T07:08:09.987654") + offset},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    std::string text;
    scrivane::detail::formatTo(text, event, c.time);
    EXPECT_EQ(text, "[" + c.text + "] c : INFO - m\n");
    std::string json;
    scrivane::detail::formatJsonTo(json, event, c.time);
    // Cuts the line just before the quote that closes the time, so a stray digit or a missing
    // offset at its end would show.
    EXPECT_EQ(json.substr(0, json.find("\",\"level")), "{\"time\":\"" + c.json);
  }
}
