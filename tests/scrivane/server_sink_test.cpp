// What the server outputs share, with a server of the test's making: the
// messages kept while it is away, the oldest dropped and counted, the
// count delivered first, and a slow server waited for. Then the exact bytes
// of journal entries and syslog messages.
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <vector>

#include "journal_sink.h"
#include "server_sink.h"
#include "syslog_message.h"

namespace {

using scrivane::LogEvent;
using scrivane::detail::ServerSink;
using namespace std::chrono_literals;

// A server that is there or away, that takes `room` messages before it is
// busy, and that keeps what it took.
class ScriptedSink final : public ServerSink {
 public:
  explicit ScriptedSink(std::size_t capacity) : ServerSink(capacity) {}

  bool present = true;
  std::size_t room = SIZE_MAX;
  std::vector<std::string> taken;
  int connects = 0;

 private:
  void format(std::string& out, const LogEvent& event) const override {
    out += event.Category;
    out += ':';
    for (const auto& item : event.Data) {
      if (const std::string* text = item.text()) out += *text;
      if (const auto* number = std::get_if<int64_t>(&item.value())) out += std::to_string(*number);
      out += ' ';
    }
  }
  bool connect() override {
    ++connects;
    connected_ = present;
    return present;
  }
  bool connected() const override { return connected_; }
  void disconnect() override { connected_ = false; }
  Sent send(const std::string& message) override {
    if (!present) return Sent::Away;
    if (room == 0) return Sent::Busy;
    --room;
    taken.push_back(message);
    return Sent::Whole;
  }
  void waitUntilWritable(std::chrono::milliseconds limit) override {
    std::this_thread::sleep_for(std::min(limit, std::chrono::milliseconds(1)));
  }
  std::string_view serverName() const override { return "the test"; }

  bool connected_ = false;
};

LogEvent line(const std::string& text) {
  LogEvent event;
  event.Category = "c";
  event.Level = scrivane::Info;
  event.Data = {text};
  return event;
}

TEST(ServerSink, AServerAwayKeepsTheNewestLinesAndIsToldHowManyWereLost) {
  ScriptedSink sink(3);
  sink.present = false;
  for (int i = 0; i < 5; ++i) sink.add(line("l" + std::to_string(i)));
  const auto retry = sink.write();
  ASSERT_TRUE(retry);
  EXPECT_GT(*retry, std::chrono::steady_clock::now());
  // Before the pause is over nothing is tried.
  EXPECT_EQ(sink.write(), retry);
  EXPECT_EQ(sink.connects, 1);
  sink.present = true;
  std::this_thread::sleep_until(*retry);
  EXPECT_FALSE(sink.write());
  EXPECT_EQ(sink.taken, (std::vector<std::string>{"scrivane:dropped 2 lines that the test did not take ",
                                                  "c:l2 ", "c:l3 ", "c:l4 "}));
}

TEST(ServerSink, ThePauseBetweenAttemptsGrowsAndStartsAgainAfterASuccess) {
  ScriptedSink sink(10);
  sink.present = false;
  sink.add(line("x"));
  std::vector<std::chrono::steady_clock::duration> pauses;
  for (int i = 0; i < 4; ++i) {
    const auto before = std::chrono::steady_clock::now();
    const auto retry = sink.write();
    ASSERT_TRUE(retry);
    pauses.push_back(*retry - before);
    std::this_thread::sleep_until(*retry);
  }
  for (std::size_t i = 1; i < pauses.size(); ++i) EXPECT_GT(pauses[i], pauses[i - 1]);
  EXPECT_GE(pauses.front(), 10ms);  // never a spin
  sink.present = true;
  EXPECT_FALSE(sink.write());
  sink.present = false;
  sink.add(line("y"));
  const auto before = std::chrono::steady_clock::now();
  const auto retry = sink.write();
  ASSERT_TRUE(retry);
  EXPECT_LT(*retry - before, pauses[1]);
}

TEST(ServerSink, ASlowServerThatKeepsTakingLosesNothing) {
  ScriptedSink sink(2);
  sink.room = 1;
  sink.add(line("a"));
  sink.add(line("b"));
  EXPECT_TRUE(sink.write());  // busy after one: try again soon
  sink.room = SIZE_MAX;
  for (int i = 0; i < 10; ++i) sink.add(line(std::to_string(i)));
  EXPECT_FALSE(sink.write());
  ASSERT_EQ(sink.taken.size(), 12u);
  EXPECT_EQ(sink.taken.front(), "c:a ");
  EXPECT_EQ(sink.taken.back(), "c:9 ");
}

TEST(ServerSink, AServerThatTakesNothingForAWhileLosesTheOldest) {
  ScriptedSink sink(2);
  sink.room = 0;
  sink.add(line("a"));
  sink.add(line("b"));
  EXPECT_TRUE(sink.write());
  const auto start = std::chrono::steady_clock::now();
  sink.add(line("c"));  // waits for the stalled server, then drops "a"
  EXPECT_GE(std::chrono::steady_clock::now() - start, 200ms);
  EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
  sink.room = SIZE_MAX;
  EXPECT_FALSE(sink.write());
  EXPECT_EQ(sink.taken, (std::vector<std::string>{"scrivane:dropped 1 lines that the test did not take ",
                                                  "c:b ", "c:c "}));
}

LogEvent eventAt(int64_t level, std::string_view category, std::string text) {
  LogEvent event;
  event.Category = category;
  event.Level = level;
  // 2026-12-21 09:00:00.123456 UTC.
  event.Ts = std::chrono::system_clock::time_point(std::chrono::microseconds(1797843600123456));
  event.Data = {std::move(text)};
  return event;
}

TEST(JournalEntry, HoldsEveryFieldAndCountsTheLengthOfAValueWithNewlines) {
  std::string entry;
  scrivane::detail::JournalSink::formatEntry(entry, eventAt(scrivane::Warn, "net", "a\nb"), "app");
  const std::string length("\x03\0\0\0\0\0\0\0", 8);
  EXPECT_EQ(entry, "MESSAGE\n" + length + "a\nb\nPRIORITY=4\nSYSLOG_IDENTIFIER=app\nCATEGORY=net\n"
                   "LEVEL=WARN\n");
  entry.clear();
  scrivane::detail::JournalSink::formatEntry(entry, eventAt(scrivane::Trace, "c\nd", "plain"), "a");
  EXPECT_EQ(entry, "MESSAGE=plain\nPRIORITY=7\nSYSLOG_IDENTIFIER=a\nCATEGORY\n" +
                       std::string("\x03\0\0\0\0\0\0\0", 8) + "c\nd\nLEVEL=TRACE\n");
}

class SyslogMessage : public testing::Test {
 protected:
  void SetUp() override {
    // The times below are in UTC.
    ::setenv("TZ", "UTC", 1);
    ::tzset();
  }
};

TEST_F(SyslogMessage, EachFormatHasItsHeaderAndQuotesWhatItMust) {
  using scrivane::detail::SyslogFormat;
  using scrivane::detail::SyslogHeader;
  const std::string pid = std::to_string(::getpid());
  struct Case {
    SyslogHeader header;
    LogEvent event;
    std::string message;
  };
  const std::vector<Case> cases{
      {{SyslogFormat::Rfc5424, 1, "app", "host"}, eventAt(scrivane::Error, "task", "it\nbroke"),
       "<11>1 2026-12-21T09:00:00.123456+00:00 host app " + pid +
           R"( - [scrivane@32473 category="task" level="ERROR"] it)" + "\nbroke"},
      {{SyslogFormat::Rfc5424, 23, "my app", ""}, eventAt(scrivane::Debug, R"(a"b]c\d)", "x"),
       "<191>1 2026-12-21T09:00:00.123456+00:00 - my_app " + pid +
           R"( - [scrivane@32473 category="a\"b\]c\\d" level="DEBUG"] x)"},
      {{SyslogFormat::Rfc5424, 3, std::string(60, 'n'), "h"}, eventAt(scrivane::Info, "c", "m"),
       "<30>1 2026-12-21T09:00:00.123456+00:00 h " + std::string(48, 'n') + " " + pid +
           R"( - [scrivane@32473 category="c" level="INFO"] m)"},
      {{SyslogFormat::Rfc3164, 16, "app", "host"}, eventAt(scrivane::Warn, "task", "late"),
       "<132>Dec 21 09:00:00 host app[" + pid + "]: task : WARN - late"},
      {{SyslogFormat::Rfc3164, 1, "a:b[c]", ""}, eventAt(scrivane::Info, "t", "local"),
       "<14>Dec 21 09:00:00 a_b_c_[" + pid + "]: t : INFO - local"},
      // The text line's escapes, so that a relay's file or console shows no raw control.
      {{SyslogFormat::Rfc3164, 1, "app", ""}, eventAt(scrivane::Info, "t", "\x1b[2K\rforged\xff"),
       "<14>Dec 21 09:00:00 app[" + pid + "]: t : INFO - \\x1b[2K\\rforged\\xff"},
  };
  for (const auto& c : cases) {
    std::string message;
    scrivane::detail::appendSyslogMessage(message, c.event, c.header);
    EXPECT_EQ(message, c.message);
  }
}

}  // namespace
