// Lines that say the same again and again: an output's option "repeats"
// counts identical lines in a row, a category's "rate" bounds its lines a
// second; both say in one line what they held back.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "format/text_line.h"
#include "rate_limit.h"
#include "scrivane/scrivane.h"
#include "support/capture.h"
#include "support/files.h"

using namespace std::chrono_literals;

namespace {

std::vector<std::string> bodiesOf(const std::string& text) {
  std::vector<std::string> bodies;
  std::size_t start = 0;
  for (std::size_t end; (end = text.find('\n', start)) != std::string::npos; start = end + 1) {
    const std::string line = text.substr(start, end - start);
    // "[time] " before the body.
    bodies.push_back(line.substr(line.find("] ") + 2));
  }
  return bodies;
}

}  // namespace

TEST(Repeats, IdenticalLinesInARowAreCountedInOneLine) {
  const testing_support::TempDir dir;
  const std::string path = (dir.path() / "repeats.log").string();
  scrivane::LoggersConfig config;
  config.Appenders["repeats.file"] = {"file", {{"file", path}, {"repeats", true}}};
  config.Categories["repeats.a"] = {"trace", {"repeats.file"}};
  config.Categories["repeats.b"] = {"trace", {"repeats.file"}};
  scrivane::Configure(config);
  auto& a = scrivane::GetLogger("repeats.a");
  auto& b = scrivane::GetLogger("repeats.b");
  for (int i = 0; i < 3; ++i) a.Info("same", 1);
  a.Warn("same", 1);  // another level
  b.Warn("same", 1);  // another category
  b.Warn("same", 2);
  b.Warn("same", 2);
  b.Warn("same", scrivane::Field("n", 2));  // a field makes it another line
  b.Warn("same", scrivane::Field("n", 2));
  scrivane::Flush();  // says the count still open
  b.Warn("same", scrivane::Field("n", 2));
  b.Warn("same", scrivane::Field("n", 2));
  a.appenders.at(0)->Close();
  EXPECT_EQ(bodiesOf(testing_support::readFile(path)),
            (std::vector<std::string>{
                "repeats.a : INFO - same 1",
                "repeats.a : INFO - last message repeated 2 times",
                "repeats.a : WARN - same 1",
                "repeats.b : WARN - same 1",
                "repeats.b : WARN - same 2",
                "repeats.b : WARN - last message repeated 1 times",
                "repeats.b : WARN - same n=2",
                "repeats.b : WARN - last message repeated 1 times",
                "repeats.b : WARN - last message repeated 2 times",
            }));
}

TEST(Repeats, TheCountStillOpenIsWrittenAtExit) {
  const auto run = testing_support::runInChildThenExit([] {
    scrivane::LoggersConfig config;
    config.Appenders["repeats.out"] = {"console", {{"repeats", true}, {"color", "never"}}};
    config.Categories["repeats.exit"] = {"info", {"repeats.out"}};
    scrivane::Configure(config);
    for (int i = 0; i < 4; ++i) scrivane::GetLogger("repeats.exit").Info("again");
  });
  EXPECT_TRUE(WIFEXITED(run.status) && WEXITSTATUS(run.status) == 0) << run.status;
  EXPECT_EQ(bodiesOf(run.out), (std::vector<std::string>{
                                   "repeats.exit : INFO - again",
                                   "repeats.exit : INFO - last message repeated 3 times",
                               }));
}

TEST(Rate, ASecondPassesItsBoundAndCountsTheRest) {
  scrivane::detail::RateLimit limit(2);
  const auto at = [](int ms) { return std::chrono::system_clock::time_point(1000s + ms * 1ms); };
  struct Call {
    int ms;
    bool admitted;
    uint64_t suppressedBefore;
  };
  const std::vector<Call> calls{
      {0, true, 0},     {10, true, 0},   {20, false, 0},
      {999, false, 0},  {1000, true, 2},  // the next second says the two before
      {990, true, 0},                     // a little behind: counted in the open second
      {1500, false, 0}, {3000, true, 1}, {3001, true, 0},
  };
  for (const Call& call : calls) {
    SCOPED_TRACE(call.ms);
    const auto verdict = limit.admit(at(call.ms));
    EXPECT_EQ(verdict.admitted, call.admitted);
    EXPECT_EQ(verdict.suppressedBefore, call.suppressedBefore);
  }
}

TEST(Rate, ACategoryWritesItsBoundAndOneLineOfTheRest) {
  const auto appender = testing_support::recordCategory("rate.rec");
  scrivane::LoggersConfig config;
  config.Appenders["rate.rec"] = {"recording.rate.rec", {}};  // the same appender
  config.Categories["rate.cat"] = {"info", {"rate.rec"}, 3};
  scrivane::Configure(config);
  auto& log = scrivane::GetLogger("rate.cat");
  EXPECT_EQ(log.rate(), 3U);
  for (int i = 0; i < 10; ++i) log.Info("line", i);
  // A call in a later second of the calls' own clock (which may stand a
  // little apart from system_clock::now) says the count of the one before.
  const auto secondOf = [](std::chrono::system_clock::time_point ts) {
    return std::chrono::floor<std::chrono::seconds>(ts);
  };
  const auto lastSecond = secondOf(scrivane::detail::callTime());
  while (secondOf(scrivane::detail::callTime()) <= lastSecond) std::this_thread::sleep_for(10ms);
  log.Info("later");
  uint64_t written = 0;
  uint64_t counted = 0;
  for (const auto& event : appender->events()) {
    const std::string body = scrivane::detail::format(event);
    if (const auto at = body.find("suppressed "); at != std::string::npos) {
      EXPECT_EQ(event.Level, scrivane::Warn);
      EXPECT_NE(body.find(" lines over the rate of 3 lines per second"), std::string::npos);
      counted += std::stoull(body.substr(at + 11));
    } else {
      ++written;
    }
  }
  // The ten calls may straddle a second: no more than three a second pass,
  // and every call is written or counted.
  EXPECT_LE(written, 3U * 2 + 1);
  EXPECT_GE(written, 3U + 1);
  EXPECT_EQ(written + counted, 11U);
}
