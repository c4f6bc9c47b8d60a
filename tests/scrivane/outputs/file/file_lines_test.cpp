// The file appender's lines: their order and integrity from one or many
// callers, appenders and processes, in both layouts.
#include <gtest/gtest.h>

#include "format/json_line.h"
#include "support/file_appender.h"

using namespace file_appender_support;

TEST(FileLines, OneThreadsLinesAreWholeInCallOrderWithoutColour) {
  const TempDir dir;
  const fs::path path = dir / "order.log";
  std::vector<LogEvent> events;
  for (int i = 0; i < 1000; ++i) {
    const int64_t level = scrivane::Error + i % 5;
    events.push_back(i % 3 == 0 ? event(level, {"%d:%s", i, std::string(i % 300, 'p')})
                                : event(level, {"line", i, i * 0.5}));
  }
  const auto appender = makeFileAppender({"file", {{"file", path.string()}}});
  for (const auto& e : events) appender->Append(e);
  appender->Close();
  const std::string text = readFile(path);
  EXPECT_TRUE(text == formatted(events)) << "the file differs from the lines logged";
  EXPECT_EQ(text.find('\x1b'), std::string::npos);
}

// With "layout" "json" each line is one JSON object, in call order, whatever
// the message holds: newlines, quotes, controls, invalid UTF-8 (as U+FFFD).
TEST(FileLines, JsonLayoutWritesOneParsableObjectPerLine) {
  const TempDir dir;
  const fs::path path = dir / "json.log";
  const auto appender = makeFileAppender({"file", {{"file", path.string()}, {"layout", "json"}}});
  const std::vector<std::pair<std::string, std::string>> messages = {
      {"plain", "plain"},
      {"two\nlines", "two\nlines"},
      {"a \"quote\" and \\", "a \"quote\" and \\"},
      {"\x01\xff", "\x01\xef\xbf\xbd"},
  };
  for (const auto& [logged, parsed] : messages) appender->Append(event(scrivane::Warn, {logged}));
  appender->Close();
  std::istringstream lines(readFile(path));
  std::size_t n = 0;
  for (std::string line; std::getline(lines, line); ++n) {
    ASSERT_LT(n, messages.size()) << line;
    const auto object = nlohmann::json::parse(line);
    EXPECT_EQ(object.at("level"), "WARN");
    EXPECT_EQ(object.at("message"), messages[n].second);
  }
  EXPECT_EQ(n, messages.size());
}

// The option "time" reaches the file's lines, in both layouts: the same
// event gives the time text of its form.
TEST(FileLines, TheTimeOptionShapesEveryLinesTime) {
  const TempDir dir;
  const LogEvent logged = event(scrivane::Info, {"timed"});
  using scrivane::detail::TimeForm;
  struct Case {
    std::string layout, time;
    TimeForm form;
  };
  const std::vector<Case> cases{
      {"text", "milliseconds", TimeForm::Milliseconds},
      {"json", "seconds", TimeForm::Seconds},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.layout + " " + c.time);
    const fs::path path = dir / (c.layout + c.time + ".log");
    const auto appender = makeFileAppender(
        {"file", {{"file", path.string()}, {"layout", c.layout}, {"time", c.time}}});
    appender->Append(logged);
    appender->Close();
    std::string expected;
    if (c.layout == "text") {
      scrivane::detail::formatTo(expected, logged, c.form);
    } else {
      scrivane::detail::formatJsonTo(expected, logged, c.form);
    }
    EXPECT_EQ(readFile(path), expected);
  }
}

// The tag of caller `t`: "a", "b", ...
std::string callerTag(int t) { return std::string(1, static_cast<char>('a' + t)); }

// `callers` threads, started together, each append the numbered lines
// 0 ... lines-1 of its own tag; returns once all are done.
void appendFromCallers(scrivane::LoggerAppender& appender, int callers, long lines) {
  std::barrier start(callers);
  std::vector<std::jthread> threads;
  for (int t = 0; t < callers; ++t) {
    threads.emplace_back([&, tag = callerTag(t)] {
      start.arrive_and_wait();
      for (long i = 0; i < lines; ++i) appender.Append(numbered(tag, i));
    });
  }
}

// More callers than slots keep a small queue full, so most of them wait and
// are woken in turn; a large one takes long batches.
class ManyCallers : public testing::TestWithParam<int64_t> {};

TEST_P(ManyCallers, LoseNothingAndKeepTheirOwnOrder) {
  const TempDir dir;
  const fs::path path = dir / "callers.log";
  constexpr int callers = 12;
  constexpr long lines = 2000;
  {
    const auto appender =
        makeFileAppender({"file", {{"file", path.string()}, {"queue", GetParam()}}});
    appendFromCallers(*appender, callers, lines);
    appender->Close();
  }
  std::map<std::string, long> counts;
  EXPECT_TRUE(readNumbered(readFile(path), "file.test", counts));
  EXPECT_EQ(counts.size(), static_cast<std::size_t>(callers));
  for (const auto& [tag, count] : counts) EXPECT_EQ(count, lines) << "tag " << tag;
}

INSTANTIATE_TEST_SUITE_P(FileLines, ManyCallers, testing::Values(1, designedQueue, 8192));

// The writer holds no line once callers stop: a burst into a long queue is
// in the file, whole and in order, without Close or another line to push it.
TEST(FileLines, ABurstIsInTheFileWhenItsCallersPause) {
  const TempDir dir;
  const fs::path path = dir / "burst.log";
  constexpr int callers = 4;
  constexpr long lines = 3000;
  const auto appender =
      makeFileAppender({"file", {{"file", path.string()}, {"queue", int64_t{8192}}}});
  std::uintmax_t bytes = 0;
  for (int t = 0; t < callers; ++t) {
    for (long i = 0; i < lines; ++i) bytes += formatted({numbered(callerTag(t), i)}).size();
  }
  appendFromCallers(*appender, callers, lines);
  EXPECT_TRUE(pollUntil([&] {
    std::error_code ignored;
    return fs::file_size(path, ignored) == bytes;
  })) << "lines of the burst stay out of the file";
  std::map<std::string, long> counts;
  EXPECT_TRUE(readNumbered(readFile(path), "file.test", counts));
  EXPECT_EQ(counts,
            (std::map<std::string, long>{{"a", lines}, {"b", lines}, {"c", lines}, {"d", lines}}));
  appender->Close();
}

TEST(FileLines, TwoAppendersOnOnePathLoseAndTearNothing) {
  const TempDir dir;
  const std::string path = (dir / "shared.log").string();
  constexpr long lines = 3000;
  {
    const auto first = makeFileAppender({"file", {{"file", path}}});
    const auto second = makeFileAppender({"file", {{"file", path}}});
    std::barrier start(2);
    const auto logTo = [&](scrivane::LoggerAppender& appender, std::string tag) {
      start.arrive_and_wait();
      for (long i = 0; i < lines; ++i) appender.Append(numbered(tag, i));
      appender.Close();
    };
    std::jthread a(logTo, std::ref(*first), "a");
    std::jthread b(logTo, std::ref(*second), "b");
  }
  std::map<std::string, long> counts;
  EXPECT_TRUE(readNumbered(readFile(path), "file.test", counts));
  EXPECT_EQ(counts, (std::map<std::string, long>{{"a", lines}, {"b", lines}}));
}

TEST(FileLines, TwoProcessesOnOnePathLoseAndTearNothing) {
  const TempDir dir;
  const std::string path = (dir / "shared.log").string();
  constexpr long lines = 5000;
  Child a(writerArgs({"path=" + path, "tag=a", "count=" + std::to_string(lines)}));
  Child b(writerArgs({"path=" + path, "tag=b", "count=" + std::to_string(lines)}));
  ASSERT_EQ(a.spawnError(), 0);
  ASSERT_EQ(b.spawnError(), 0);
  EXPECT_TRUE(exitedCleanly(a.wait()));
  EXPECT_TRUE(exitedCleanly(b.wait()));
  std::map<std::string, long> counts;
  EXPECT_TRUE(readNumbered(readFile(path), "writer", counts));
  EXPECT_EQ(counts, (std::map<std::string, long>{{"a", lines}, {"b", lines}}));
}
