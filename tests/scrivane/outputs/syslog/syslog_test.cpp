// The syslog appender against a real rsyslogd of the test's own, over each
// transport: priorities and fields, messages kept whole, order under
// threads, and a server that goes away and comes back; over the streams, a
// server restarted between lines and in the middle of many.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "scrivane/scrivane.h"
#include "support/rsyslog_sandbox.h"
#include "support/sanitizers.h"
#include "support/server_logging.h"

namespace {

using namespace std::chrono_literals;
using testing_support::RsyslogSandbox;
using testing_support::waitFor;
using Json = nlohmann::json;

enum class Transport { Unix, Udp, Tcp, Relp };

std::string nameOf(Transport transport) {
  switch (transport) {
    case Transport::Unix: return "Unix";
    case Transport::Udp: return "Udp";
    case Transport::Tcp: return "Tcp";
    case Transport::Relp: return "Relp";
  }
  return "";
}

class SyslogAppender : public testing::TestWithParam<Transport> {
 protected:
  void SetUp() override {
    if (!server_.unavailable().empty()) GTEST_SKIP() << server_.unavailable();
    if (GetParam() == Transport::Relp && !server_.relpUnavailable().empty()) {
      GTEST_SKIP() << server_.relpUnavailable();
    }
  }

  std::string address() const {
    switch (GetParam()) {
      case Transport::Unix: return server_.unixAddress();
      case Transport::Udp: return server_.udpAddress();
      case Transport::Tcp: return server_.tcpAddress();
      case Transport::Relp: return server_.relpAddress();
    }
    return "";
  }

  scrivane::Logger& logger(const std::string& format,
                           decltype(scrivane::LogAppenderConfig::Options) extra = {}) {
    extra.emplace("address", address());
    extra.emplace("format", format);
    extra.emplace("identifier", identifier_);
    return testing_support::serverLogger("syslog", std::move(extra), "net-" + format);
  }

  // This test's messages, once at least `count` of them arrived.
  std::vector<Json> messages(std::size_t count, std::chrono::milliseconds limit = 30s) {
    std::vector<Json> mine;
    waitFor(
        [&] {
          mine.clear();
          for (auto& message : server_.messages()) {
            if (message["app"] == identifier_) mine.push_back(std::move(message));
          }
          return mine.size() >= count;
        },
        limit);
    return mine;
  }

  RsyslogSandbox server_;
  const std::string identifier_ = testing_support::uniqueIdentifier("syslog-test");
};

// rsyslog keeps the blank after an RFC 3164 tag's colon in the message.
std::string bodyOf(const Json& message) {
  std::string body = message["msg"];
  if (body.starts_with(' ')) body.erase(0, 1);
  return body;
}

TEST_P(SyslogAppender, EveryLevelArrivesWithItsPriorityAndFields) {
  struct Level {
    int64_t level;
    std::string name;
    int severity;
  };
  const std::vector<Level> levels{{scrivane::Error, "ERROR", 3},
                                  {scrivane::Warn, "WARN", 4},
                                  {scrivane::Info, "INFO", 6},
                                  {scrivane::Debug, "DEBUG", 7},
                                  {scrivane::Trace, "TRACE", 7}};
  const int local3 = 19;
  for (const std::string format : {"rfc5424", "rfc3164"}) {
    SCOPED_TRACE(format);
    auto& log = logger(format, {{"facility", "local3"}});
    const std::size_t before = messages(0, 0ms).size();
    for (const auto& level : levels) {
      const std::string text = format + " at " + level.name;
      switch (level.level) {
        case scrivane::Error: log.Error(text); break;
        case scrivane::Warn: log.Warn(text); break;
        case scrivane::Info: log.Info(text); break;
        case scrivane::Debug: log.Debug(text); break;
        default: log.Trace(text); break;
      }
    }
    const auto got = messages(before + levels.size());
    ASSERT_EQ(got.size(), before + levels.size());
    for (std::size_t i = 0; i < levels.size(); ++i) {
      const Json& message = got[before + i];
      const Level& level = levels[i];
      EXPECT_EQ(message["pri"], std::to_string(local3 * 8 + level.severity)) << message;
      EXPECT_EQ(message["procid"], std::to_string(::getpid())) << message;
      const std::string text = format + " at " + level.name;
      if (format == "rfc5424") {
        EXPECT_EQ(message["sd"],
                  "[scrivane@32473 category=\"net-rfc5424\" level=\"" + level.name + "\"]");
        EXPECT_EQ(bodyOf(message), text);
      } else {
        EXPECT_EQ(bodyOf(message), "net-rfc3164 : " + level.name + " - " + text);
      }
    }
  }
}

TEST_P(SyslogAppender, FieldsAreStructuredDataParametersOrTheLinesText) {
  using scrivane::Field;
  for (const std::string format : {"rfc5424", "rfc3164"}) {
    SCOPED_TRACE(format);
    auto& log = logger(format);
    const std::size_t before = messages(0, 0ms).size();
    log.Info("served", Field("status", 200), Field("user", "ann \"x\" [y] \\z"),
             Field("level", "mine"));
    const auto got = messages(before + 1);
    ASSERT_EQ(got.size(), before + 1);
    const Json& message = got[before];
    if (format == "rfc5424") {
      EXPECT_EQ(message["sd"],
                "[scrivane@32473 category=\"net-rfc5424\" level=\"INFO\" status=\"200\" "
                "user=\"ann \\\"x\\\" [y\\] \\\\z\" field_level=\"mine\"]")
          << message;
      EXPECT_EQ(bodyOf(message), "served");
    } else {
      EXPECT_EQ(bodyOf(message),
                "net-rfc3164 : INFO - served status=200 user=\"ann \\\"x\\\" [y] \\\\z\" "
                "field_level=mine");
    }
  }
}

TEST_P(SyslogAppender, TheOptionLocationGivesTheCallsPlace) {
  for (const std::string format : {"rfc5424", "rfc3164"}) {
    SCOPED_TRACE(format);
    auto& log = logger(format, {{"location", true}});
    const std::size_t before = messages(0, 0ms).size();
    const std::string place = std::string(__FILE__) + ":" + std::to_string(__LINE__ + 1);
    log.Warn("placed");
    const auto got = messages(before + 1);
    ASSERT_EQ(got.size(), before + 1);
    const Json& message = got[before];
    if (format == "rfc5424") {
      EXPECT_EQ(
          message["sd"],
          "[scrivane@32473 category=\"net-rfc5424\" level=\"WARN\" location=\"" + place + "\"]")
          << message;
      EXPECT_EQ(bodyOf(message), "placed");
    } else {
      EXPECT_EQ(bodyOf(message), "net-rfc3164 : WARN - placed location=" + place);
    }
  }
}

TEST_P(SyslogAppender, NewlinesAndLargeMessagesStayOneMessage) {
  auto& log = logger("rfc5424");
  const std::string lines = "first line\nsecond line\n\tthird, indented";
  std::string large;
  for (int i = 0; large.size() < 100'000; ++i) large += "piece " + std::to_string(i) + ";";
  log.Info(lines);
  log.Info(large);
  log.Info("after them");
  const auto got = messages(3);
  ASSERT_EQ(got.size(), 3u);
  EXPECT_EQ(bodyOf(got[0]), lines);
  if (GetParam() == Transport::Udp) {
    // One datagram holds less: the message arrives cut, never split.
    const std::string body = bodyOf(got[1]);
    EXPECT_GT(body.size(), 60'000u);
    EXPECT_EQ(large.substr(0, body.size()), body);
  } else {
    EXPECT_EQ(bodyOf(got[1]), large);
  }
  EXPECT_EQ(bodyOf(got[2]), "after them");
}

TEST_P(SyslogAppender, LinesFromFourThreadsArriveInEachThreadsOrder) {
  auto& log = logger("rfc5424");
  testing_support::logFromThreads(log, 4, 2500);
  const auto got = messages(10'000, 60s);
  std::vector<std::string> bodies;
  for (const auto& message : got) bodies.push_back(bodyOf(message));
  EXPECT_EQ(testing_support::perThreadOrderProblem(bodies, 4, 2500), "");
}

TEST_P(SyslogAppender, AServerThatStopsAndStartsAgainGetsTheLaterLinesAndTheCountOfLost) {
  constexpr int queue = 20;
  constexpr int whileAway = 500;
  auto& log = logger("rfc5424", {{"queue", queue}});
  log.Info("before");
  ASSERT_EQ(messages(1).size(), 1u);
  server_.stop();
  EXPECT_LT(testing_support::slowestOfLinesWhileAway(log, whileAway), 2s);
  server_.restart();
  ASSERT_TRUE(server_.unavailable().empty()) << server_.unavailable();
  // Over UDP a loss is not seen: the later lines arrive, nothing more is sure.
  if (GetParam() == Transport::Udp) {
    log.Info("later");
    EXPECT_TRUE(waitFor(
        [&] {
          const auto got = messages(0, 0ms);
          return std::ranges::any_of(got, [](const Json& m) { return bodyOf(m) == "later"; });
        },
        30s));
    return;
  }
  // The queue's lines, then the later one, arrive once the server is back.
  log.Info("later");
  std::vector<Json> got;
  ASSERT_TRUE(waitFor(
      [&] {
        got = messages(0, 0ms);
        return !got.empty() && bodyOf(got.back()) == "later";
      },
      30s));
  int arrivedWhileAway = 0;
  int64_t dropped = -1;
  for (const auto& message : got) {
    const std::string body = bodyOf(message);
    if (body.starts_with("away ")) ++arrivedWhileAway;
    if (body.starts_with("dropped ")) {
      EXPECT_EQ(dropped, -1) << "a second notice: " << body;
      dropped = std::stoll(body.substr(8));
      EXPECT_EQ(body, "dropped " + std::to_string(dropped) +
                          " lines that the syslog server did not take");
      EXPECT_EQ(message["pri"], "11");  // user, error
    }
  }
  ASSERT_GT(dropped, 0);
  EXPECT_GE(arrivedWhileAway, 1);
  EXPECT_LE(arrivedWhileAway, queue);
  if (GetParam() == Transport::Unix || GetParam() == Transport::Relp) {
    // A datagram refused, or a message unanswered, is never lost unseen:
    // every line is delivered or counted.
    EXPECT_EQ(arrivedWhileAway + dropped, whileAway);
  } else {
    EXPECT_LE(arrivedWhileAway + dropped, whileAway);
  }
}

INSTANTIATE_TEST_SUITE_P(Transports, SyslogAppender,
                         testing::Values(Transport::Unix, Transport::Udp, Transport::Tcp,
                                         Transport::Relp),
                         [](const auto& info) { return nameOf(info.param); });

// The transports over a connection, whose server may close it between two
// lines or under many.
class SyslogStream : public SyslogAppender {
 protected:
  // What the server holds of this test's lines "I ...": how often each
  // index arrived, and the lines that the loss notices counted.
  struct Received {
    std::vector<int> arrivals;
    int64_t counted = 0;
  };
  Received received(std::size_t lines) {
    Received got;
    got.arrivals.assign(lines, 0);
    for (const auto& message : messages(0, 0ms)) {
      const std::string body = bodyOf(message);
      if (body.starts_with("dropped ")) {
        got.counted += std::stoll(body.substr(8));
      } else if (const auto index = std::strtoul(body.c_str(), nullptr, 10); index < lines) {
        ++got.arrivals[index];
      }
    }
    return got;
  }
};

TEST_P(SyslogStream, AServerRestartedBetweenLinesLosesNone) {
  auto& log = logger("rfc5424");
  constexpr int half = 60;
  for (int i = 0; i < half; ++i) log.Info(i, "before the restart");
  ASSERT_EQ(messages(half).size(), std::size_t{half});
  server_.stop();
  server_.restart();
  ASSERT_TRUE(server_.unavailable().empty()) << server_.unavailable();
  for (int i = half; i < 2 * half; ++i) log.Info(i, "after the restart");
  Received got;
  waitFor(
      [&] {
        got = received(2 * half);
        return std::ranges::all_of(got.arrivals, [](int n) { return n > 0; });
      },
      30s);
  EXPECT_EQ(got.counted, 0);
  for (int i = 0; i < 2 * half; ++i) {
    if (GetParam() == Transport::Relp) {
      // A line the server had not answered when it stopped comes again.
      EXPECT_GE(got.arrivals[i], 1) << "line " << i;
    } else {
      EXPECT_EQ(got.arrivals[i], 1) << "line " << i;
    }
  }
}

TEST_P(SyslogStream, LinesUnderTwoRestartsAllArriveOverRelpAndAreCountedOverTcp) {
  // Under a sanitizer the same, at a tenth.
  const int lines =
      testing_support::addressSanitizer || testing_support::threadSanitizer ? 40'000 : 400'000;
  constexpr std::size_t lineBytes = 300;
  // Room for every line, so that only the restarts can lose any.
  auto& log = logger("rfc5424", {{"queue", lines}, {"queue_bytes", int64_t{1} << 30}});
  std::atomic<bool> logged = false;
  std::jthread logging([&] {
    for (int i = 0; i < lines; ++i) {
      std::string text = std::to_string(i) + ' ';
      text.resize(lineBytes, 'x');
      log.Info(std::move(text));
    }
    logged = true;
  });
  // Restarted once a third and two thirds of the lines' bytes are in.
  for (const int third : {1, 2}) {
    ASSERT_TRUE(
        waitFor([&] { return server_.receivedBytes() >= third * lines / 3 * lineBytes; }, 120s));
    server_.stop();
    server_.restart();
    ASSERT_TRUE(server_.unavailable().empty()) << server_.unavailable();
  }
  logging.join();
  scrivane::Flush();
  // Once the last line is in, so is every line before it that arrives at all;
  // the output is read whole only then.
  log.Info("the last line of", identifier_);
  ASSERT_TRUE(waitFor(
      [&] {
        return server_.tail(4096).find("the last line of " + identifier_) != std::string::npos;
      },
      120s));
  const Received got = received(lines);
  const auto missing = std::count(got.arrivals.begin(), got.arrivals.end(), 0);
  if (GetParam() == Transport::Relp) {
    EXPECT_EQ(missing, 0);
    EXPECT_EQ(got.counted, 0);
  } else {
    // A line whose frame a break cut is sent again whole: the server may
    // have kept the part it had too.
    EXPECT_GE(got.counted, missing);
  }
}

INSTANTIATE_TEST_SUITE_P(Streams, SyslogStream, testing::Values(Transport::Tcp, Transport::Relp),
                         [](const auto& info) { return nameOf(info.param); });

}  // namespace
