// Configuration, the four lookup rules and the appender registry, through
// the public interface. Each test uses names of its own, so the tests hold
// whether they run in one process or one process each.
#include <gtest/gtest.h>

#include <atomic>
#include <barrier>
#include <chrono>
#include <future>
#include <thread>

#include "scrivane/scrivane.h"
#include "support/capture.h"

using scrivane::LoggersConfig;
using testing_support::RecordingAppender;

namespace {

// Registers a factory type that hands out recording appenders, keeping each
// one so the test can look at what it received.
struct RecordingFactory {
  explicit RecordingFactory(std::string type) : type(std::move(type)) {
    scrivane::RegistAppender(this->type, [this](const scrivane::LogAppenderConfig&) {
      auto appender = std::make_shared<RecordingAppender>();
      made.push_back(appender);
      return appender;
    });
  }
  std::string type;
  std::vector<std::shared_ptr<RecordingAppender>> made;
};

}  // namespace

TEST(Configure, LevelNamesMatchWithoutRegardToCase) {
  struct Case {
    std::string level;
    int64_t expected;
  };
  const std::vector<Case> cases{
      {"DEBUG", scrivane::Debug},
      {"Debug", scrivane::Debug},
      {"debug", scrivane::Debug},
      {"off", scrivane::NoLog},
      {"error", scrivane::Error},
      {"WARN", scrivane::Warn},
      {"info", scrivane::Info},
      {"tRaCe", scrivane::Trace},
      {"verbose", scrivane::NoLog},
      {"", scrivane::NoLog},
      {" debug", scrivane::NoLog},
      {"debug ", scrivane::NoLog},
      // the names other loggers use
      {"warning", scrivane::Warn},
      {"WARNING", scrivane::Warn},
      {"critical", scrivane::Error},
      {"Fatal", scrivane::Error},
      {"err", scrivane::Error},
      {"errors", scrivane::NoLog},
  };
  LoggersConfig config;
  for (std::size_t i = 0; i < cases.size(); ++i) {
    config.Categories["levels." + std::to_string(i)] = {cases[i].level, {}};
  }
  scrivane::Configure(config);
  for (std::size_t i = 0; i < cases.size(); ++i) {
    SCOPED_TRACE("level text \"" + cases[i].level + "\"");
    EXPECT_EQ(scrivane::GetLogger("levels." + std::to_string(i)).level, cases[i].expected);
  }
}

TEST(Configure, LoggersPassMessagesUpToTheirLevel) {
  RecordingFactory factory("recording.levels");
  LoggersConfig config;
  config.Appenders["rec"] = {factory.type, {}};
  for (const char* level : {"off", "error", "warn", "info", "debug", "trace"}) {
    config.Categories[std::string("pass.") + level] = {level, {"rec"}};
  }
  scrivane::Configure(config);
  ASSERT_EQ(factory.made.size(), 1U);
  for (const char* level : {"off", "error", "warn", "info", "debug", "trace"}) {
    auto& logger = scrivane::GetLogger(std::string("pass.") + level);
    logger.Error("e");
    logger.Warn("w");
    logger.Info("i");
    logger.Debug("d");
    logger.Trace("t");
  }
  std::map<std::string, std::string, std::less<>> seen;
  for (const auto& event : factory.made[0]->events()) {
    seen[std::string(event.Category)] += *event.Data[0].text();
  }
  EXPECT_EQ(seen.count("pass.off"), 0U);
  EXPECT_EQ(seen["pass.error"], "e");
  EXPECT_EQ(seen["pass.warn"], "ew");
  EXPECT_EQ(seen["pass.info"], "ewi");
  EXPECT_EQ(seen["pass.debug"], "ewid");
  EXPECT_EQ(seen["pass.trace"], "ewidt");
}

TEST(Configure, EventCarriesCallLevelItemsAndOneTimeForAllAppenders) {
  RecordingFactory factory("recording.event");
  LoggersConfig config;
  config.Appenders["a"] = {factory.type, {}};
  config.Appenders["b"] = {factory.type, {}};
  config.Categories["event.cat"] = {"trace", {"a", "b", "a"}};
  scrivane::Configure(config);
  ASSERT_EQ(factory.made.size(), 2U);

  const auto before = std::chrono::system_clock::now();
  scrivane::GetLogger("event.cat").Info("task running:", 812, 2.5, true);
  const auto after = std::chrono::system_clock::now();

  std::vector<scrivane::LogEvent> all;
  for (const auto& appender : factory.made) {
    for (const auto& e : appender->events()) all.push_back(e);
  }
  ASSERT_EQ(all.size(), 3U);  // "a" is listed twice
  for (const auto& event : all) {
    EXPECT_EQ(event.Category, "event.cat");
    EXPECT_EQ(event.Level, scrivane::Info);
    EXPECT_EQ(event.Ts, all[0].Ts);
    EXPECT_LE(before, event.Ts);
    EXPECT_LE(event.Ts, after);
    ASSERT_EQ(event.Data.size(), 4U);
    EXPECT_EQ(*event.Data[0].text(), "task running:");
    EXPECT_EQ(std::get<int64_t>(event.Data[1].value()), 812);
    EXPECT_EQ(std::get<double>(event.Data[2].value()), 2.5);
    EXPECT_EQ(std::get<bool>(event.Data[3].value()), true);
  }
}

TEST(Configure, AppenderListFallsBackToTheSharedConsole) {
  RecordingFactory factory("recording.fallback");
  LoggersConfig config;
  config.Appenders["real"] = {factory.type, {}};
  config.Appenders["capital"] = {"File", {}};  // no such factory: console
  config.Categories["fallback.none"] = {"info", {}};
  config.Categories["fallback.unknown"] = {"info", {"never-configured"}};
  config.Categories["fallback.mixed"] = {"info", {"never-configured", "real"}};
  config.Categories["fallback.capital"] = {"info", {"capital"}};
  scrivane::Configure(config);

  const auto& console = scrivane::GetLogger("fallback.none").appenders;
  ASSERT_EQ(console.size(), 1U);
  EXPECT_EQ(console[0]->GetName(), "console");
  EXPECT_EQ(scrivane::GetLogger("fallback.unknown").appenders, console);
  EXPECT_EQ(scrivane::GetLogger("fallback.capital").appenders, console);
  const auto& mixed = scrivane::GetLogger("fallback.mixed").appenders;
  ASSERT_EQ(mixed.size(), 1U);
  EXPECT_EQ(mixed[0], factory.made.at(0));
}

TEST(Configure, UnknownLevelsAndTypesSayWhatTheyBecameOnce) {
  LoggersConfig config;
  config.Appenders["said.app"] = {"no-such-type", {}};
  config.Categories["said.level"] = {"loud\x1b", {"said.app"}};
  config.Categories["said.known"] = {"warning", {"said.app"}};
  const std::string said = testing_support::captureStderr([&] {
    scrivane::Configure(config);
    scrivane::GetLogger("said.level").Error("not written");
    scrivane::GetLogger("said.level");
  });
  EXPECT_EQ(said,
            "scrivane: appender \"said.app\": unknown type \"no-such-type\"; it writes to the "
            "console\n"
            "scrivane: category \"said.level\": unknown level \"loud\\x1b\"; it logs nothing (the "
            "levels are off, error, warn, info, debug, trace)\n");
  EXPECT_EQ(scrivane::GetLogger("said.level").level, scrivane::NoLog);
  EXPECT_EQ(scrivane::GetLogger("said.known").level, scrivane::Warn);
}

TEST(Configure, FactoriesThatMakeNothingGiveTheConsole) {
  scrivane::RegistAppender("nothing.null", [](const scrivane::LogAppenderConfig&) {
    return std::shared_ptr<scrivane::LoggerAppender>();
  });
  scrivane::RegistAppender("nothing.empty", scrivane::AppenderFactory{});
  LoggersConfig config;
  config.Appenders["nothing.null"] = {"nothing.null", {}};
  config.Appenders["nothing.empty"] = {"nothing.empty", {}};
  config.Categories["nothing.cat"] = {"info", {"nothing.null", "nothing.empty"}};
  scrivane::Configure(config);
  const auto appenders = scrivane::GetLogger("nothing.cat").appenders.current();
  ASSERT_EQ(appenders.size(), 2U);
  for (const auto& appender : appenders) {
    ASSERT_NE(appender, nullptr);
    EXPECT_EQ(appender->GetName(), "console");
  }
}

TEST(SetLevel, TheNextCallOfEveryThreadHasTheNewLevel) {
  RecordingFactory factory("recording.setlevel");
  LoggersConfig config;
  config.Appenders["rec"] = {factory.type, {}};
  config.Categories["setlevel.cat"] = {"info", {"rec"}};
  config.Categories["setlevel.other"] = {"info", {"rec"}};
  scrivane::Configure(config);
  auto& logger = scrivane::GetLogger("setlevel.cat");
  struct Step {
    int64_t level;
    std::string passed;  // of the calls e, w, i, d, t
  };
  const std::vector<Step> steps{
      {scrivane::Debug, "ewid"}, {scrivane::NoLog, ""},   {scrivane::Trace, "ewidt"},
      {scrivane::Error, "e"},    {scrivane::Info, "ewi"},
  };
  std::size_t seen = 0;
  for (const Step& step : steps) {
    SCOPED_TRACE("level " + std::to_string(step.level));
    scrivane::SetLevel("setlevel.cat", step.level);
    // Another thread, started before the change, which waits for it.
    std::barrier changed(2);
    std::thread caller([&] {
      changed.arrive_and_wait();
      logger.Error("e");
      logger.Warn("w");
      logger.Info("i");
      logger.Debug("d");
      logger.Trace("t");
    });
    changed.arrive_and_wait();
    caller.join();
    std::string passed;
    const auto events = factory.made.at(0)->events();
    for (; seen < events.size(); ++seen) passed += *events[seen].Data[0].text();
    EXPECT_EQ(passed, step.passed);
  }
  EXPECT_EQ(scrivane::GetLogger("setlevel.other").level, scrivane::Info);
}

TEST(SetLevel, ACategoryNotYetMadeIsMadeWithThatLevelAlone) {
  RecordingFactory factory("recording.setlevel.new");
  LoggersConfig config;
  config.Appenders["rec"] = {factory.type, {}};
  config.Categories["setlevel.new.configured"] = {"error", {"rec"}};
  scrivane::Configure(config);
  scrivane::SetLevel("setlevel.new.configured", scrivane::Debug);
  scrivane::SetLevel("setlevel.new.unconfigured", scrivane::Trace);
  auto& configured = scrivane::GetLogger("setlevel.new.configured");
  EXPECT_EQ(configured.level, scrivane::Debug);
  EXPECT_EQ(configured.appenders.at(0), factory.made.at(0));
  EXPECT_EQ(scrivane::GetLogger("setlevel.new.unconfigured").level, scrivane::Trace);
  EXPECT_EQ(scrivane::GetLogger("setlevel.new.copy").level,
            scrivane::GetLogger("default").level.load());
}

TEST(GetLogger, SameObjectEveryTimeAndUnconfiguredCopiesDefault) {
  RecordingFactory factory("recording.default");
  LoggersConfig config;
  config.Appenders["flog"] = {factory.type, {}};
  config.Categories["default"] = {"debug", {"flog"}};
  scrivane::Configure(config);

  auto& task = scrivane::GetLogger("copy.task");
  EXPECT_EQ(&task, &scrivane::GetLogger("copy.task"));
  EXPECT_EQ(task.category, "copy.task");
  EXPECT_EQ(task.level, scrivane::Debug);
  ASSERT_EQ(task.appenders.size(), 1U);
  EXPECT_EQ(task.appenders[0], factory.made.at(0));
  EXPECT_EQ(&scrivane::GetLogger("default"), &scrivane::GetLogger("default"));
  EXPECT_EQ(scrivane::GetLogger("default").category, "default");
  // Names are compared exactly.
  EXPECT_NE(&scrivane::GetLogger("Copy.task"), &task);
}

TEST(RegistAppender, ReplacesTheFactoryOfAName) {
  RecordingFactory first("recording.replace");
  RecordingFactory second("recording.replace");
  LoggersConfig config;
  config.Appenders["replace.app"] = {"recording.replace", {}};
  scrivane::Configure(config);
  EXPECT_TRUE(first.made.empty());
  EXPECT_EQ(second.made.size(), 1U);
}

TEST(Logger, CallWithoutItemsGivesAnEmptyMessage) {
  RecordingFactory factory("recording.empty");
  LoggersConfig config;
  config.Appenders["empty.app"] = {factory.type, {}};
  config.Categories["empty.cat"] = {"info", {"empty.app"}};
  scrivane::Configure(config);
  scrivane::GetLogger("empty.cat").Info();
  const auto events = factory.made.at(0)->events();
  ASSERT_EQ(events.size(), 1U);
  EXPECT_TRUE(events[0].Data.empty());
}

namespace {
// Rendering it as an item flips the flag.
struct Probe {
  bool* rendered;
  friend std::ostream& operator<<(std::ostream& os, const Probe& p) {
    *p.rendered = true;
    return os;
  }
};
}  // namespace

TEST(Logger, SuppressedCallDoesNotTouchItsItems) {
  LoggersConfig config;
  config.Categories["suppressed.cat"] = {"info", {}};
  scrivane::Configure(config);
  bool rendered = false;
  const std::string out = testing_support::captureStdout(
      [&] { scrivane::GetLogger("suppressed.cat").Debug(Probe{&rendered}); });
  EXPECT_FALSE(rendered);
  EXPECT_EQ(out, "");
}

TEST(Registry, ConcurrentConfigureAndLookupAgree) {
  RecordingFactory factory("recording.threads");
  constexpr int threads = 8;
  constexpr int rounds = 200;
  std::barrier start(threads);
  std::vector<std::vector<scrivane::Logger*>> seen(threads);
  {
    std::vector<std::jthread> workers;
    for (int t = 0; t < threads; ++t) {
      workers.emplace_back([&, t] {
        start.arrive_and_wait();
        for (int r = 0; r < rounds; ++r) {
          const std::string name = "threads." + std::to_string(r);
          if (r % 10 == t) {
            LoggersConfig config;
            config.Appenders["threads.app." + std::to_string(t)] = {factory.type, {}};
            config.Categories[name + ".configured"] = {"info", {}};
            scrivane::Configure(config);
            scrivane::RegistAppender("threads.extra." + std::to_string(t),
                                     scrivane::AppenderFactory{});
          }
          auto& logger = scrivane::GetLogger(name);
          logger.Error("from", t);
          seen[t].push_back(&logger);
        }
      });
    }
  }
  for (int t = 1; t < threads; ++t) EXPECT_EQ(seen[t], seen[0]);
}

TEST(Configure, ASlowFactoryStallsNoOtherThreadsLookup) {
  std::promise<void> entered;
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  scrivane::RegistAppender("slow.factory", [&, released](const scrivane::LogAppenderConfig&) {
    entered.set_value();
    released.wait();
    return std::make_shared<RecordingAppender>();
  });
  LoggersConfig config;
  config.Appenders["slow"] = {"slow.factory", {}};
  config.Categories["slow.configured"] = {"info", {"slow"}};
  std::jthread configuring([&] { scrivane::Configure(config); });
  entered.get_future().wait();

  std::atomic<bool> found = false;
  std::jthread lookup([&] {
    scrivane::GetLogger("slow.lookup").Info("meanwhile");
    found = true;
  });
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  while (!found && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  EXPECT_TRUE(found) << "GetLogger waited for a factory of another thread's Configure";
  release.set_value();
  configuring.join();
  EXPECT_EQ(scrivane::GetLogger("slow.configured").appenders.size(), 1U);
}
