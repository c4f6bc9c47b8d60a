// JSON lines: escaping, the time text, and any message parsed back by an
// independent JSON parser; the float forms and JSON lines through the
// public logging surface.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <ctime>
#include <nlohmann/json.hpp>
#include <optional>
#include <random>

#include "format/layout.h"
#include "format/text_line.h"
#include "support/capture.h"

using scrivane::LogEvent;
using scrivane::detail::Layout;
using namespace std::chrono_literals;

namespace {

std::string jsonString(std::string_view text) {
  std::string out;
  scrivane::detail::appendJsonString(out, text);
  return out;
}

// Gives the whole line with its closing newline, so a caller can check the line end before it
// parses the rest.
std::string jsonLine(const LogEvent& event) {
  std::string out;
  scrivane::detail::appendLine(out, event, Layout::Json);
  return out;
}

// The process's time zone for one scope.
class ScopedZone {
 public:
  // The old value is copied into a string first, because setenv may change or free the text that
  // getenv's pointer refers to. The variable belongs to the whole process, and tzset makes the C
  // library's time functions take the new zone.
  explicit ScopedZone(const char* zone) {
    if (const char* old = std::getenv("TZ")) previous_ = old;
    ::setenv("TZ", zone, 1);
    ::tzset();
  }
  // An unset TZ is put back by unsetting it and not as an empty text, since the C library reads an
  // empty TZ as UTC and an unset one as the system's zone.
  ~ScopedZone() {
    if (previous_) {
      ::setenv("TZ", previous_->c_str(), 1);
    } else {
      ::unsetenv("TZ");
    }
    ::tzset();
  }
  // A copy would put the old zone back a second time, perhaps in the middle of another scope.
  ScopedZone(const ScopedZone&) = delete;
  ScopedZone& operator=(const ScopedZone&) = delete;

 private:
  // Holds no value if TZ was unset, which is not the same as set but empty.
  std::optional<std::string> previous_;
};

}  // namespace

TEST(JsonLayout, StringEscapes) {
  const std::string fffd = "\xef\xbf\xbd";
  // The literals are split after "\xff" because a hex escape takes every hex digit that follows,
  // and "b" is one. The truncated "\xe6\x97" is a correct start of a character, so both bytes
  // together become one U+FFFD. In "\xed\xa0\x80" the second byte may not follow the first, so
  // each of the three bytes is replaced alone.
  const std::vector<std::pair<std::string, std::string>> cases{
      {"plain text", "\"plain text\""},
      {"a\"b\\c/d", "\"a\\\"b\\\\c/d\""},
      {"\n\r\t\b\f", "\"\\n\\r\\t\\b\\f\""},
      {std::string("\0\x01\x1f\x7f", 4), "\"\\u0000\\u0001\\u001f\\u007f\""},
      {"caf\xc3\xa9 \xf0\x9f\x98\x80", "\"caf\xc3\xa9 \xf0\x9f\x98\x80\""},
      {"\xc2\x85\xe2\x80\xa8\xe2\x80\xa9", "\"\\u0085\\u2028\\u2029\""},
      {"\xc2\xa0\xef\xbb\xbf", "\"\xc2\xa0\xef\xbb\xbf\""},  // valid, visible enough
      // One U+FFFD per maximal invalid sequence.
      {"a\xff"
       "b",
       "\"a" + fffd + "b\""},
      {"\xe6\x97", "\"" + fffd + "\""},  // truncated
      {"\xe6\x97"
       "x",
       "\"" + fffd + "x\""},
      {"\xed\xa0\x80", "\"" + fffd + fffd + fffd + "\""},             // a surrogate
      {"\xc0\xaf", "\"" + fffd + fffd + "\""},                        // overlong
      {"\xf4\x90\x80\x80", "\"" + fffd + fffd + fffd + fffd + "\""},  // above U+10FFFF
      {"", "\"\""},
  };
  for (const auto& [text, expected] : cases) {
    SCOPED_TRACE(::testing::PrintToString(text));
    EXPECT_EQ(jsonString(text), expected);
  }
}

// 2026-12-21 09:00:00 UTC and a fraction, in zones given as POSIX rules so
// that no zone database is needed.
TEST(JsonLayout, TimeIsLocalWithOffsetAndMicroseconds) {
  // sys_days counts in UTC, so this instant does not move with the zone that a case sets.
  const auto nine = std::chrono::sys_days(std::chrono::December / 21 / 2026) + 9h;
  // POSIX zones give the hours to add to local time to reach UTC, so "CET-1" lies an hour east and
  // prints +01:00. Fractions are cut and not rounded: 999999999ns gives .999999, where rounding
  // would carry into the next second. One microsecond before 1970 must round down to second -1
  // with .999999, and not towards zero.
  struct Case {
    const char* zone;
    std::chrono::system_clock::time_point ts;
    std::string time;
  };
  // Each case lies in a second of its own, so no cached text is reused.
  const std::vector<Case> cases{
      {"UTC0", nine + 123456789ns, "2026-12-21T09:00:00.123456+00:00"},
      {"CET-1", nine + 1s + 999999999ns, "2026-12-21T10:00:01.999999+01:00"},
      {"<-0330>3:30", nine + 2s, "2026-12-21T05:30:02.000000-03:30"},
      {"<+0545>-5:45", nine + 3s + 7us, "2026-12-21T14:45:03.000007+05:45"},
      {"UTC0", std::chrono::system_clock::time_point(-1us), "1969-12-31T23:59:59.999999+00:00"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.zone);
    const ScopedZone zone(c.zone);
    const LogEvent event{"task", c.ts, scrivane::Info, {"task running:", 812}};
    EXPECT_EQ(jsonLine(event), "{\"time\":\"" + c.time +
                                   "\",\"level\":\"INFO\",\"category\":\"task\","
                                   "\"message\":\"task running: 812\"}\n");
  }
}

TEST(JsonLayout, FieldsAreKeysOfTheirKind) {
  using scrivane::Field;
  // The template's %d takes the 7 and passes over the field in front of it. The infinity and the
  // field named "message" are the two that cannot be written as they stand.
  const std::string line = jsonLine(LogEvent{
      "c", std::chrono::system_clock::now(), scrivane::Info,
      scrivane::ItemList::of("served %d", Field("status", 200), 7, Field("ms", 3.25),
                             Field("user", "ann \"lee\"\n"), Field("big", UINT64_MAX),
                             Field("ok", false), Field("inf", 1.0 / 0.0), Field("message", "m"))});
  ASSERT_EQ(line.back(), '\n');
  const auto json = nlohmann::json::parse(line);
  EXPECT_EQ(json["message"], "served 7");
  EXPECT_EQ(json["status"], 200);
  EXPECT_TRUE(json["status"].is_number_integer());
  EXPECT_EQ(json["ms"], 3.25);
  EXPECT_EQ(json["user"], "ann \"lee\"\n");
  // The largest unsigned value shows that no digit is lost: it fits neither a signed 64-bit
  // integer nor exactly a double.
  EXPECT_EQ(json["big"], UINT64_MAX);
  EXPECT_EQ(json["ok"], false);
  EXPECT_TRUE(json["inf"].is_string()) << line;  // JSON has no infinity
  EXPECT_EQ(json["field_message"], "m");
  // Four keys of the line itself (time, level, category, message) and the seven fields make 11, so
  // no field is dropped or written over another.
  EXPECT_EQ(json.size(), 11U) << line;
}

TEST(JsonLayout, TextLayoutIsTheDesignedLine) {
  // The time is taken once and kept in the event, so both renderings show the same second.
  const LogEvent event{"c", std::chrono::system_clock::now(), scrivane::Warn, {"%d%%", 5}};
  std::string out;
  scrivane::detail::appendLine(out, event, Layout::Text);
  EXPECT_EQ(out, scrivane::detail::format(event));
}

// Random messages, weighted towards the bytes that need care, each parsed
// back by nlohmann's parser. Its own writer, replacing invalid UTF-8, is
// the independent reference for the message.
TEST(JsonLayout, EveryMessageIsOneLineThatParsesBack) {
  // The seed is fixed and the standard defines this generator's output, so a failing message comes
  // back on the next run.
  std::mt19937 random(12);
  const std::string special = "\"\\\n\r\t\x01\x7f%";
  const auto randomByte = [&]() -> char {
    // Half of the draws fall to the default, the printable bytes 0x20 to 0x7E; the other three
    // cases get a sixth each.
    switch (random() % 6) {
      case 0: return special[random() % special.size()];
      case 1: return static_cast<char>(0x80 + random() % 0x80);  // continuation bytes
      case 2: return static_cast<char>(0xC0 + random() % 0x40);  // lead bytes
      default: return static_cast<char>(0x20 + random() % 0x5F);
    }
  };
  for (int i = 0; i < 5000; ++i) {
    std::string message;
    for (std::size_t n = random() % 40; n > 0; --n) message += randomByte();
    // U+2028 and U+0085 are valid characters that random bytes seldom form. They are written as
    // escapes and must still parse back to themselves.
    if (i % 7 == 0) message += "\xe2\x80\xa8\xc2\x85";
    const std::string category(1, randomByte());
    // The message goes in as the value of "%s", so that a random percent sign in it is not read as
    // a template.
    const LogEvent event{
        category, std::chrono::system_clock::now(), scrivane::Debug, {"%s", message}};
    const std::string line = jsonLine(event);
    // The first newline must also be the last byte, which proves that each newline inside the
    // message was escaped.
    ASSERT_EQ(line.find('\n'), line.size() - 1) << line;
    const auto parsed = nlohmann::json::parse(line);
    // Dumping with the replace handler turns invalid bytes into U+FFFD, where the default handler
    // would throw; parsing the result gives a value to compare with.
    const auto replaced = [](const std::string& text) {
      return nlohmann::json::parse(
          nlohmann::json(text).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace));
    };
    ASSERT_EQ(parsed.size(), 4u) << line;
    EXPECT_EQ(parsed.at("message"), replaced(message)) << line;
    EXPECT_EQ(parsed.at("category"), replaced(category)) << line;
    EXPECT_EQ(parsed.at("level"), "DEBUG");
    // Date 10, "T" 1, time 8, fraction 7 and offset 6 make 32 characters, whatever the local zone.
    EXPECT_EQ(parsed.at("time").get<std::string>().size(), 32u);
  }
}

// The formatter's float forms and %q, and JSON lines, as a program sees them.
TEST(PublicSurface, FloatFormsAndJsonLinesOnTheConsole) {
  scrivane::LoggersConfig config;
  config.Appenders["plain"] = {"console", {{"color", "never"}}};
  config.Appenders["json"] = {"console", {{"layout", "json"}}};
  config.Categories["float-forms"] = {"info", {"plain"}};
  config.Categories["json-lines"] = {"info", {"json"}};
  scrivane::Configure(config);
  auto& plain = scrivane::GetLogger("float-forms");
  auto& json = scrivane::GetLogger("json-lines");

  const std::string text = testing_support::captureStdout([&] {
    plain.Info(100000.0, 0.0001, 1e-6, 1e-7, 1e21, 123456789.0);
    plain.Info("%#g %#.0f %#.0e %#x %g %q", 0.0, 1.0, 5.0, "hi", 1e20, "\xc2\x85");
  });
  // Default floats keep plain digits from 1e-6 up to below 1e21 and take an exponent outside that
  // range. The search starts at " - " because the time before it varies.
  EXPECT_NE(text.find(" - 100000 0.0001 0.000001 1e-07 1e+21 123456789\n"), std::string::npos)
      << text;
  // The # flag keeps the trailing zeros of %g and the point after "1" and "5"; %#x writes the
  // bytes of a text, so "hi" becomes 0x6869.
  EXPECT_NE(text.find(" - 0.00000 1. 5.e+00 0x6869 100000000000000000000 \"\\u0085\"\n"),
            std::string::npos)
      << text;

  const std::string line =
      testing_support::captureStdout([&] { json.Info("quote \" and\nnewline, %v", 0.5); });
  // The parser accepts exactly one JSON value, so the whole captured output must be a single
  // object.
  const auto parsed = nlohmann::json::parse(line);
  EXPECT_EQ(parsed.at("message"), "quote \" and\nnewline, 0.5");
  EXPECT_EQ(parsed.at("category"), "json-lines");
  EXPECT_EQ(parsed.at("level"), "INFO");
}
