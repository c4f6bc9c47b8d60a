// What the server outputs share, with a server of the test's making: the
// messages kept while it is away, the oldest dropped and counted (by count
// and by bytes), the count delivered first, a slow server waited for, a
// server that answers getting again what it had not answered, a stream that
// breaks counting what the server may not have read, and what the end gives
// up. Then the exact bytes of journal entries, syslog messages and RELP
// frames.
#include "outputs/server_sink.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <deque>
#include <string>
#include <thread>
#include <vector>

#include "outputs/journal/journal_sink.h"
#include "outputs/syslog/syslog_message.h"
#include "outputs/syslog/syslog_sink.h"

namespace {

using scrivane::LogEvent;
using scrivane::detail::ServerSink;
using namespace std::chrono_literals;

// A server that is there or away, that takes `room` messages before it is
// busy, and that keeps what it took. With a `window` it answers what it
// took with the `answers` queued, in order; with `losesSent` it is a
// stream that may have read only `surelyRead` bytes of a connection.
class ScriptedSink final : public ServerSink {
 public:
  using ServerSink::Answer;

  explicit ScriptedSink(std::size_t capacity, std::size_t capacityBytes = SIZE_MAX)
      : ServerSink(capacity, capacityBytes) {}

  bool present = true;
  std::size_t room = SIZE_MAX;
  std::vector<std::string> taken;
  int connects = 0;
  std::size_t answerWindow = 0;
  std::deque<Answer> answers;
  bool losesSent = false;
  uint64_t surelyRead = 0;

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
  std::size_t window() const override { return answerWindow; }
  Answer answer() override {
    if (answers.empty()) return Answer::None;
    const Answer next = answers.front();
    answers.pop_front();
    return next;
  }
  bool mayLoseSent() const override { return losesSent; }
  uint64_t bytesSurelyRead() override { return surelyRead; }

  bool connected_ = false;
};

using Answer = ScriptedSink::Answer;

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
  // Appended, not "l" + a temporary: GCC 12 at -O3 warns of the latter
  // that the copy may overlap (-Wrestrict), which it cannot.
  for (int i = 0; i < 5; ++i) sink.add(line(std::string("l").append(std::to_string(i))));
  const auto retry = sink.write();
  ASSERT_TRUE(retry);
  EXPECT_GT(*retry, std::chrono::steady_clock::now());
  // Before the pause is over nothing is tried.
  EXPECT_EQ(sink.write(), retry);
  EXPECT_EQ(sink.connects, 1);
  sink.present = true;
  std::this_thread::sleep_until(*retry);
  EXPECT_FALSE(sink.write());
  EXPECT_EQ(sink.taken,
            (std::vector<std::string>{"scrivane:dropped 2 lines that the test did not take ",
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
  EXPECT_EQ(sink.taken,
            (std::vector<std::string>{"scrivane:dropped 1 lines that the test did not take ",
                                      "c:b ", "c:c "}));
}

TEST(ServerSink, BeyondItsBytesTheOldestAreDroppedAndOneLargerThanAllIsKeptAlone) {
  ScriptedSink sink(100, 12);  // "c:lN " is 5 bytes: two fit
  sink.present = false;
  // Appended, not "l" + a temporary: GCC 12 at -O3 warns of the latter
  // that the copy may overlap (-Wrestrict), which it cannot.
  for (int i = 0; i < 5; ++i) sink.add(line(std::string("l").append(std::to_string(i))));
  EXPECT_EQ(sink.kept(), 2u);
  sink.add(line(std::string(40, 'w')));
  EXPECT_EQ(sink.kept(), 1u);
  EXPECT_EQ(sink.giveUp(), "dropped 6 lines that the test did not take");
  EXPECT_EQ(sink.kept(), 0u);
  EXPECT_EQ(sink.giveUp(), "");
}

TEST(ServerSink, AServerThatAnswersGetsWhatItHadNotAnsweredAgainAfterABreak) {
  ScriptedSink sink(10);
  sink.answerWindow = 2;
  for (const char* text : {"a", "b", "c"}) sink.add(line(text));
  EXPECT_TRUE(sink.write());  // a and b sent; c waits for room in the window
  EXPECT_EQ(sink.taken, (std::vector<std::string>{"c:a ", "c:b "}));
  sink.answers = {Answer::Taken, Answer::Broken};  // a answered, then the connection breaks
  const auto retry = sink.write();
  ASSERT_TRUE(retry);
  std::this_thread::sleep_until(*retry);
  EXPECT_TRUE(sink.write());  // b again, and c
  sink.answers = {Answer::Taken, Answer::Refused};
  sink.add(line("d"));
  EXPECT_TRUE(sink.write());  // c refused: counted, and told before d
  sink.answers = {Answer::Taken, Answer::Taken};
  EXPECT_FALSE(sink.write());
  EXPECT_EQ(sink.taken, (std::vector<std::string>{
                            "c:a ", "c:b ", "c:b ", "c:c ",
                            "scrivane:dropped 1 lines that the test did not take ", "c:d "}));
  EXPECT_EQ(sink.kept(), 0u);
}

TEST(ServerSink, AStreamThatBreaksCountsWhatTheServerMayNotHaveRead) {
  ScriptedSink sink(10);
  sink.losesSent = true;
  // Lines of more than the 64 KiB that a record of sent lines spans, each
  // "c:" + 70,000 bytes + " ".
  const std::string body(70'000, 'x');
  for (int i = 0; i < 4; ++i) {
    sink.add(line(body));
    EXPECT_FALSE(sink.write());
  }
  sink.surelyRead = 2 * 70'003;  // the first two lines surely read
  sink.present = false;
  sink.add(line("after"));
  const auto retry = sink.write();
  ASSERT_TRUE(retry);
  sink.present = true;
  sink.surelyRead = 0;
  std::this_thread::sleep_until(*retry);
  EXPECT_FALSE(sink.write());
  ASSERT_EQ(sink.taken.size(), 6u);
  EXPECT_EQ(sink.taken[4], "scrivane:dropped 2 lines that the test did not take ");
  EXPECT_EQ(sink.taken[5], "c:after ");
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
  EXPECT_EQ(entry, "MESSAGE\n" + length +
                       "a\nb\nPRIORITY=4\nSYSLOG_IDENTIFIER=app\nCATEGORY=net\n"
                       "LEVEL=WARN\n");
  entry.clear();
  scrivane::detail::JournalSink::formatEntry(entry, eventAt(scrivane::Trace, "c\nd", "plain"), "a");
  EXPECT_EQ(entry, "MESSAGE=plain\nPRIORITY=7\nSYSLOG_IDENTIFIER=a\nCATEGORY\n" +
                       std::string("\x03\0\0\0\0\0\0\0", 8) + "c\nd\nLEVEL=TRACE\n");
}

TEST(JournalEntry, FieldValuesShareTheMessagesBoundAndACutOneIsMarked) {
  constexpr std::size_t limit = scrivane::detail::JournalSink::messageLimit;
  scrivane::LogEvent event = eventAt(scrivane::Info, "c", "m");
  const std::string big(limit - 11, 'a');
  // The last whole character that fits is kept: "é" is two bytes.
  const std::string next = "0123456789é" + std::string(100, 'b');
  event.Data = scrivane::ItemList::of("m", scrivane::Field("big", big),
                                      scrivane::Field("next", next), scrivane::Field("after", "x"));
  std::string entry;
  scrivane::detail::JournalSink::formatEntry(entry, event, "a");
  EXPECT_NE(entry.find("\nBIG=" + big + "\n"), std::string::npos);
  EXPECT_NE(entry.find("\nNEXT=0123456789 [cut from " + std::to_string(next.size()) + " bytes]\n"),
            std::string::npos);
  EXPECT_TRUE(entry.ends_with("\nAFTER= [cut from 1 bytes]\n")) << entry.substr(entry.size() - 60);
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
      {{SyslogFormat::Rfc5424, 1, "app", "host"},
       eventAt(scrivane::Error, "task", "it\nbroke"),
       "<11>1 2026-12-21T09:00:00.123456+00:00 host app " + pid +
           R"( - [scrivane@32473 category="task" level="ERROR"] it)" + "\nbroke"},
      {{SyslogFormat::Rfc5424, 23, "my app", ""},
       eventAt(scrivane::Debug, R"(a"b]c\d)", "x"),
       "<191>1 2026-12-21T09:00:00.123456+00:00 - my_app " + pid +
           R"( - [scrivane@32473 category="a\"b\]c\\d" level="DEBUG"] x)"},
      {{SyslogFormat::Rfc5424, 3, std::string(60, 'n'), "h"},
       eventAt(scrivane::Info, "c", "m"),
       "<30>1 2026-12-21T09:00:00.123456+00:00 h " + std::string(48, 'n') + " " + pid +
           R"( - [scrivane@32473 category="c" level="INFO"] m)"},
      {{SyslogFormat::Rfc3164, 16, "app", "host"},
       eventAt(scrivane::Warn, "task", "late"),
       "<132>Dec 21 09:00:00 host app[" + pid + "]: task : WARN - late"},
      {{SyslogFormat::Rfc3164, 1, "a:b[c]", ""},
       eventAt(scrivane::Info, "t", "local"),
       "<14>Dec 21 09:00:00 a_b_c_[" + pid + "]: t : INFO - local"},
      // The text line's escapes, so that a relay's file or console shows no raw control.
      {{SyslogFormat::Rfc3164, 1, "app", ""},
       eventAt(scrivane::Info, "t", "\x1b[2K\rforged\xff"),
       "<14>Dec 21 09:00:00 app[" + pid + "]: t : INFO - \\x1b[2K\\rforged\\xff"},
  };
  for (const auto& c : cases) {
    std::string message;
    scrivane::detail::appendSyslogMessage(message, c.event, c.header);
    EXPECT_EQ(message, c.message);
  }
}

TEST(JournalEntry, AMessageBeyondTheLimitIsCutAtACharacterAndMarked) {
  using scrivane::detail::JournalSink;
  // A three-byte character straddles the limit: it goes whole or not at all.
  std::string text(JournalSink::messageLimit - 1, 'm');
  text += "\xE2\x82\xAC and more";
  std::string entry;
  JournalSink::formatEntry(entry, eventAt(scrivane::Info, "c", text), "a");
  const std::string marker = " [cut from " + std::to_string(text.size()) + " bytes]";
  const std::string expected =
      "MESSAGE=" + std::string(JournalSink::messageLimit - 1, 'm') + marker + "\n";
  EXPECT_TRUE(entry.starts_with(expected)) << entry.substr(JournalSink::messageLimit - 8, 80);
  EXPECT_TRUE(entry.ends_with("\nPRIORITY=6\nSYSLOG_IDENTIFIER=a\nCATEGORY=c\nLEVEL=INFO\n"));
}

TEST(RelpFrame, WholePartialAndWrongFramesAreTold) {
  using scrivane::detail::Parsed;
  using scrivane::detail::parseRelpFrame;
  struct Case {
    std::string text;
    Parsed parsed;
    uint32_t txnr = 0;
    std::string command;
    std::string data;
    std::size_t used = 0;
  };
  const std::vector<Case> cases{
      {"2 rsp 6 200 OK\n3 rsp", Parsed::Whole, 2, "rsp", "200 OK", 15},
      {"4 rsp 0\n", Parsed::Whole, 4, "rsp", "", 8},
      {"0 serverclose 0\n", Parsed::Whole, 0, "serverclose", "", 16},
      {"1 rsp 10 200 OK\na=b\n", Parsed::Whole, 1, "rsp", "200 OK\na=b", 20},
      {"", Parsed::Partial, 0, "", "", 0},
      {"12", Parsed::Partial, 0, "", "", 0},
      {"2 rsp 6 200", Parsed::Partial, 0, "", "", 0},
      {"2 rsp 6 200 OK", Parsed::Partial, 0, "", "", 0},
      {"x rsp 0\n", Parsed::Bad, 0, "", "", 0},
      {"2 RSP 0\n", Parsed::Bad, 0, "", "", 0},
      {"2  rsp 0\n", Parsed::Bad, 0, "", "", 0},
      {"1234567890 rsp 0\n", Parsed::Bad, 0, "", "", 0},
      {"2 rsp 6 200 OKX", Parsed::Bad, 0, "", "", 0},
      {"2 rsp 0 \n", Parsed::Bad, 0, "", "", 0},
      {"2 rsp 3\n", Parsed::Bad, 0, "", "", 0},
      {"2 rsp 99999999 ", Parsed::Bad, 0, "", "", 0},
      {"2 " + std::string(40, 'r'), Parsed::Bad, 0, "", "", 0},
  };
  for (const auto& c : cases) {
    scrivane::detail::RelpFrame frame;
    std::size_t used = 0;
    EXPECT_EQ(parseRelpFrame(c.text, frame, used), c.parsed) << c.text;
    if (c.parsed != Parsed::Whole) continue;
    EXPECT_EQ(frame.txnr, c.txnr) << c.text;
    EXPECT_EQ(frame.command, c.command) << c.text;
    EXPECT_EQ(frame.data, c.data) << c.text;
    EXPECT_EQ(used, c.used) << c.text;
  }
}

}  // namespace
