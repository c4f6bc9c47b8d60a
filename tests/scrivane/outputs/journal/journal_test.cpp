// The journal appender against a real systemd-journald of the test's own:
// priorities and fields, messages with newlines and binary bytes, entries
// too large for a datagram, order under threads, and a journal that stops
// and starts again.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <string>
#include <utility>
#include <vector>

#include "scrivane/scrivane.h"
#include "support/journald_sandbox.h"
#include "support/server_logging.h"

namespace {

using namespace std::chrono_literals;
using testing_support::JournaldSandbox;
using testing_support::waitFor;
using Json = nlohmann::json;

// An entry's field; null when the entry lacks it.
Json fieldOf(const Json& entry, const char* name) { return entry.value(name, Json()); }

// A field's value as journalctl shows it: text, or an array of bytes for
// a value that is not valid UTF-8.
std::string valueOf(const Json& field) {
  if (field.is_string()) return field.get<std::string>();
  std::string bytes;
  if (field.is_array()) {
    for (const auto& byte : field) bytes += static_cast<char>(byte.get<int>());
  }
  return bytes;
}

class JournalAppender : public testing::Test {
 protected:
  void SetUp() override {
    if (!journal_.unavailable().empty()) GTEST_SKIP() << journal_.unavailable();
  }

  scrivane::Logger& logger(decltype(scrivane::LogAppenderConfig::Options) extra = {}) {
    extra.emplace("socket", journal_.socket());
    extra.emplace("identifier", identifier_);
    return testing_support::serverLogger("journal", std::move(extra));
  }

  // This test's entries, once at least `count` of them are in the journal
  // and two reads in a row show the same: journalctl reading a file that
  // journald is appending to may show an entry before all its fields.
  std::vector<Json> entries(std::size_t count, std::chrono::milliseconds limit = 30s) {
    std::vector<Json> mine;
    waitFor(
        [&] {
          std::vector<Json> before = std::exchange(mine, journal_.entries(identifier_));
          return mine.size() >= count && mine == before;
        },
        limit);
    return mine;
  }

  std::vector<std::string> messages(std::size_t count, std::chrono::milliseconds limit = 30s) {
    std::vector<std::string> texts;
    for (const auto& entry : entries(count, limit)) {
      texts.push_back(valueOf(fieldOf(entry, "MESSAGE")));
    }
    return texts;
  }

  JournaldSandbox journal_;
  const std::string identifier_ = testing_support::uniqueIdentifier("journal-test");
};

TEST_F(JournalAppender, EveryLevelArrivesWithItsPriorityAndEveryField) {
  struct Level {
    int64_t level;
    std::string name;
    std::string priority;
  };
  const std::vector<Level> levels{{scrivane::Error, "ERROR", "3"},
                                  {scrivane::Warn, "WARN", "4"},
                                  {scrivane::Info, "INFO", "6"},
                                  {scrivane::Debug, "DEBUG", "7"},
                                  {scrivane::Trace, "TRACE", "7"}};
  auto& log = logger();
  for (const auto& level : levels) {
    const std::string text = "at " + level.name;
    switch (level.level) {
      case scrivane::Error: log.Error(text, 1); break;
      case scrivane::Warn: log.Warn(text, 2); break;
      case scrivane::Info: log.Info(text, 3); break;
      case scrivane::Debug: log.Debug(text, 4); break;
      default: log.Trace(text, 5); break;
    }
  }
  const auto got = entries(levels.size());
  ASSERT_EQ(got.size(), levels.size());
  for (std::size_t i = 0; i < levels.size(); ++i) {
    const Json& entry = got[i];
    EXPECT_EQ(valueOf(fieldOf(entry, "MESSAGE")),
              "at " + levels[i].name + " " + std::to_string(i + 1));
    EXPECT_EQ(fieldOf(entry, "PRIORITY"), levels[i].priority);
    EXPECT_EQ(fieldOf(entry, "LEVEL"), levels[i].name);
    EXPECT_EQ(fieldOf(entry, "CATEGORY"), "net");
    EXPECT_EQ(fieldOf(entry, "SYSLOG_IDENTIFIER"), identifier_);
    EXPECT_EQ(fieldOf(entry, "_PID"), std::to_string(::getpid()));
    EXPECT_EQ(fieldOf(entry, "_TRANSPORT"), "journal");
  }
}

TEST_F(JournalAppender, FieldsAreFieldsOfTheEntryInUpperCase) {
  using scrivane::Field;
  logger().Info("served", Field("status", 200), Field("ms", 3.25), Field("user", "ann\nlee"),
                Field("http.method", "GET"), Field("priority", 0),
                Field(scrivane::RuntimeName{"_pid"}, 1));
  const auto got = entries(1);
  ASSERT_EQ(got.size(), 1U);
  const Json& entry = got[0];
  EXPECT_EQ(valueOf(fieldOf(entry, "MESSAGE")), "served");
  EXPECT_EQ(fieldOf(entry, "STATUS"), "200");
  EXPECT_EQ(fieldOf(entry, "MS"), "3.25");
  EXPECT_EQ(valueOf(fieldOf(entry, "USER")), "ann\nlee");
  EXPECT_EQ(fieldOf(entry, "HTTP_METHOD"), "GET");
  // A name of the entry's own fields, or one the journal keeps for itself,
  // cannot pass for them.
  EXPECT_EQ(fieldOf(entry, "PRIORITY"), "6");
  EXPECT_EQ(fieldOf(entry, "FIELD_PRIORITY"), "0");
  EXPECT_EQ(fieldOf(entry, "F_PID"), "1");
  EXPECT_EQ(fieldOf(entry, "_PID"), std::to_string(::getpid()));
}

TEST_F(JournalAppender, TheOptionLocationGivesTheCallsCodeFields) {
  auto& log = logger({{"location", true}});
  const unsigned line = __LINE__ + 1;
  log.Info("placed");
  log.Info(std::string("not placed"));
  const auto got = entries(2);
  ASSERT_EQ(got.size(), 2U);
  EXPECT_TRUE(valueOf(fieldOf(got[0], "CODE_FILE")).ends_with("journal_test.cpp")) << got[0];
  EXPECT_EQ(fieldOf(got[0], "CODE_LINE"), std::to_string(line));
  // The function's name as the compiler gives it, its signature or its name alone.
  EXPECT_NE(valueOf(fieldOf(got[0], "CODE_FUNC")).find("TestBody"), std::string::npos) << got[0];
  EXPECT_TRUE(fieldOf(got[1], "CODE_LINE").is_null()) << got[1];
}

TEST_F(JournalAppender, NewlinesBinaryBytesAndLargeEntriesArriveWhole) {
  std::string large;
  for (int i = 0; large.size() < 100'000; ++i) large += "piece " + std::to_string(i) + "\n";
  // Beyond any datagram the socket takes: sent as a sealed memory file.
  std::string huge;
  for (int i = 0; huge.size() < 4'000'000; ++i) huge += "chunk " + std::to_string(i) + ";";
  static constexpr char binary[] = "binary \x01\x02\xff\xfe and a zero \0 byte";
  const std::vector<std::string> sent{
      "first line\nsecond line\n",
      std::string(binary, sizeof binary - 1),
      "MESSAGE=not a field\nPRIORITY=0",
      large,
      huge,
  };
  auto& log = logger();
  for (const auto& text : sent) log.Info(text);
  const auto got = messages(sent.size(), 60s);
  ASSERT_EQ(got.size(), sent.size());
  for (std::size_t i = 0; i < sent.size(); ++i) {
    EXPECT_EQ(got[i].size(), sent[i].size()) << "message " << i;
    EXPECT_TRUE(got[i] == sent[i]) << "message " << i;
  }
}

TEST_F(JournalAppender, LinesFromFourThreadsArriveInEachThreadsOrder) {
  auto& log = logger();
  testing_support::logFromThreads(log, 4, 2500);
  EXPECT_EQ(testing_support::perThreadOrderProblem(messages(10'000, 60s), 4, 2500), "");
}

TEST_F(JournalAppender, AJournalThatStopsAndStartsAgainGetsTheLaterLinesAndTheCountOfLost) {
  constexpr int queue = 20;
  constexpr int whileAway = 500;
  auto& log = logger({{"queue", queue}});
  log.Info("before");
  ASSERT_EQ(messages(1).size(), 1u);
  journal_.stop();
  EXPECT_LT(testing_support::slowestOfLinesWhileAway(log, whileAway), 2s);
  journal_.start();
  ASSERT_TRUE(journal_.unavailable().empty()) << journal_.unavailable();
  log.Info("later");
  std::vector<std::string> got;
  ASSERT_TRUE(waitFor(
      [&] {
        got = messages(0, 0ms);
        return !got.empty() && got.back() == "later";
      },
      30s));
  int arrivedWhileAway = 0;
  int64_t dropped = -1;
  for (const auto& text : got) {
    if (text.starts_with("away ")) ++arrivedWhileAway;
    if (text.starts_with("dropped ")) {
      EXPECT_EQ(dropped, -1) << "a second notice: " << text;
      dropped = std::stoll(text.substr(8));
      EXPECT_EQ(text,
                "dropped " + std::to_string(dropped) + " lines that the journal did not take");
    }
  }
  ASSERT_GT(dropped, 0);
  EXPECT_GE(arrivedWhileAway, 1);
  EXPECT_EQ(arrivedWhileAway + dropped, whileAway);
}

}  // namespace
