// A second configuration replaces the first as a whole, while other threads
// log: every logger takes the new levels, appenders and rates, each line
// goes to the old appenders or to the new ones, once, and the old ones are
// flushed and closed before Configure returns.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "calls_in_flight.h"
#include "scrivane/scrivane.h"
#include "support/capture.h"
#include "support/files.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using scrivane::LoggersConfig;
using testing_support::readFile;
using testing_support::TempDir;
using testing_support::writeFile;

constexpr int threads = 4;
constexpr int linesAround = 300;  // each thread's lines before and after the change, at least

// An appender that counts its lines, and knows whether it was closed and
// how many it had taken then.
class ClosingAppender final : public scrivane::LoggerAppender {
 public:
  void Append(const scrivane::LogEvent&) override { ++events_; }
  void Close() override { eventsAtClose_.store(events_.load()); }
  std::string GetName() override { return "closing"; }
  std::size_t events() const { return static_cast<std::size_t>(events_.load()); }
  std::optional<std::size_t> eventsAtClose() const {
    const int64_t at = eventsAtClose_.load();
    return at < 0 ? std::nullopt : std::optional<std::size_t>(static_cast<std::size_t>(at));
  }

 private:
  std::atomic<int64_t> events_{0};
  std::atomic<int64_t> eventsAtClose_{-1};  // -1: not closed
};

// Hands out the appender a test sets for each name.
struct Appenders {
  explicit Appenders(const std::string& type) : type(type) {
    scrivane::RegistAppender(type, [this](const scrivane::LogAppenderConfig& config) {
      return made.at(std::get<std::string>(config.Options.at("name").value()));
    });
  }
  scrivane::LogAppenderConfig record(const std::string& name) {
    made[name] = std::make_shared<ClosingAppender>();
    return {type, {{"name", name}}};
  }
  std::string type;
  std::map<std::string, std::shared_ptr<ClosingAppender>> made;
};

bool descriptorOpenOn(const fs::path& path) {
  for (const auto& entry : fs::directory_iterator("/proc/self/fd")) {
    std::error_code ignored;
    if (fs::read_symlink(entry.path(), ignored) == path) return true;
  }
  return false;
}

// The numbers of the lines "line T N" in a file, by thread T; each line
// whole.
std::map<int, std::vector<int>> numberedLines(const fs::path& path) {
  std::map<int, std::vector<int>> lines;
  std::istringstream in(readFile(path));
  std::string line;
  while (std::getline(in, line)) {
    const auto at = line.find(" - line ");
    EXPECT_NE(at, std::string::npos) << line;
    if (at == std::string::npos) continue;
    std::istringstream numbers(line.substr(at + 8));
    int thread = -1;
    int number = -1;
    numbers >> thread >> number;
    EXPECT_TRUE(numbers && numbers.eof()) << line;
    lines[thread].push_back(number);
  }
  return lines;
}

// Threads that log numbered lines to "moving" until stopped.
class NumberedLines {
 public:
  NumberedLines() {
    for (int t = 0; t < threads; ++t) {
      workers_.emplace_back([this, t] {
        auto& log = scrivane::GetLogger("moving");
        int n = 0;
        while (!stop_.load()) {
          log.Info("line", t, n);
          counts_[t].store(++n);
        }
      });
    }
  }
  ~NumberedLines() { stopAndJoin(); }

  // Returns once every thread logged `more` lines after the call.
  void waitForMore(int more) {
    std::array<int, threads> from{};
    for (int t = 0; t < threads; ++t) from[t] = counts_[t].load();
    for (int t = 0; t < threads; ++t) {
      while (counts_[t].load() < from[t] + more) std::this_thread::sleep_for(1ms);
    }
  }
  std::array<int, threads> stopAndJoin() {
    stop_.store(true);
    for (auto& worker : workers_) {
      if (worker.joinable()) worker.join();
    }
    std::array<int, threads> counts{};
    for (int t = 0; t < threads; ++t) counts[t] = counts_[t].load();
    return counts;
  }

 private:
  std::atomic<bool> stop_{false};
  std::array<std::atomic<int>, threads> counts_{};
  std::vector<std::thread> workers_;
};

LoggersConfig toFile(const fs::path& path) {
  LoggersConfig config;
  config.Appenders["out"] = {"file", {{"file", path.string()}}};
  config.Categories["moving"] = {"info", {"out"}};
  return config;
}

// Every line of each thread in exactly one file: those before the change
// in the first, the rest in the second.
void expectEachLineOnce(const fs::path& first, const fs::path& second,
                        const std::array<int, threads>& counts) {
  auto before = numberedLines(first);
  auto after = numberedLines(second);
  for (int t = 0; t < threads; ++t) {
    SCOPED_TRACE("thread " + std::to_string(t));
    std::vector<int> all = before[t];
    all.insert(all.end(), after[t].begin(), after[t].end());
    std::vector<int> expected(counts[t]);
    for (int n = 0; n < counts[t]; ++n) expected[n] = n;
    EXPECT_EQ(all, expected);
    EXPECT_GE(before[t].size(), static_cast<std::size_t>(linesAround));
    EXPECT_GE(after[t].size(), static_cast<std::size_t>(linesAround));
  }
}

TEST(Reconfigure, LinesLoggedThroughTheChangeAreInOneFileOnceAndTheOldFileIsClosedWhole) {
  TempDir dir;
  const fs::path first = dir.path() / "first.log";
  const fs::path second = dir.path() / "second.log";
  scrivane::Configure(toFile(first));
  NumberedLines lines;
  lines.waitForMore(linesAround);

  scrivane::Configure(toFile(second));
  // Closed, and whole: nothing more reaches it.
  EXPECT_FALSE(descriptorOpenOn(first));
  const std::string closedWith = readFile(first);
  lines.waitForMore(linesAround);
  const auto counts = lines.stopAndJoin();
  scrivane::Flush();
  EXPECT_EQ(readFile(first), closedWith);
  expectEachLineOnce(first, second, counts);
}

TEST(Reconfigure, ASecondFileReplacesTheFirstWhileThreadsLog) {
  TempDir dir;
  const fs::path first = dir.path() / "first.log";
  const fs::path second = dir.path() / "second.log";
  const auto document = [](const fs::path& log) {
    return R"({"appenders": {"out": {"type": "file", "options": {"file": ")" + log.string() +
           R"("}}}, "categories": {"moving": {"level": "info", "appenders": ["out"]}}})";
  };
  writeFile(dir.path() / "first.json", document(first));
  writeFile(dir.path() / "second.json", document(second));
  scrivane::ConfigureFromFile(dir.path() / "first.json");
  NumberedLines lines;
  lines.waitForMore(linesAround);

  scrivane::ConfigureFromFile(dir.path() / "second.json");
  EXPECT_FALSE(descriptorOpenOn(first));
  lines.waitForMore(linesAround);
  const auto counts = lines.stopAndJoin();
  scrivane::Flush();
  expectEachLineOnce(first, second, counts);
}

// With the fence of each call left to membarrier, and, as where the kernel
// refuses it, paid by each call.
class ReconfigureFences : public testing::TestWithParam<bool> {};
INSTANTIATE_TEST_SUITE_P(Fences, ReconfigureFences, testing::Values(true, false),
                         [](const auto& info) { return info.param ? "membarrier" : "each_call"; });

TEST_P(ReconfigureFences, TheOldAppendersAreClosedAfterTheLastLineTheyTake) {
  if (GetParam()) {
    if (!scrivane::detail::heavyBarrier.load()) GTEST_SKIP() << "the kernel refuses membarrier";
  } else {
    scrivane::detail::heavyBarrier.store(false);  // before any thread logs
  }
  Appenders appenders("reconfigure.closing");
  LoggersConfig first;
  first.Appenders["a"] = appenders.record("a");
  first.Categories["moving"] = {"info", {"a"}};
  scrivane::Configure(first);
  NumberedLines lines;
  // Changes back and forth, each time to appenders of its own.
  for (int round = 0; round < 20; ++round) {
    lines.waitForMore(20);
    LoggersConfig next;
    const std::string name = std::to_string(round);
    next.Appenders[name] = appenders.record(name);
    next.Categories["moving"] = {"info", {name}};
    scrivane::Configure(next);
  }
  lines.waitForMore(20);
  const auto counts = lines.stopAndJoin();

  std::size_t total = 0;
  for (const auto& [name, appender] : appenders.made) {
    SCOPED_TRACE(name);
    total += appender->events();
    if (name == "19") {
      EXPECT_FALSE(appender->eventsAtClose()) << "the appender in use was closed";
    } else {
      // Closed once its last line was in: nothing came after Close.
      ASSERT_TRUE(appender->eventsAtClose());
      EXPECT_EQ(*appender->eventsAtClose(), appender->events());
    }
  }
  std::size_t logged = 0;
  for (const int count : counts) logged += static_cast<std::size_t>(count);
  EXPECT_EQ(total, logged);
}

// An appender whose Append waits until it is let go.
class HeldAppender final : public scrivane::LoggerAppender {
 public:
  void Append(const scrivane::LogEvent&) override {
    entered_.store(true);
    while (!released_.load()) std::this_thread::sleep_for(1ms);
    ++events_;
  }
  void Close() override { closed_.store(true); }
  std::string GetName() override { return "held"; }

  void waitUntilEntered() const {
    while (!entered_.load()) std::this_thread::sleep_for(1ms);
  }
  void release() { released_.store(true); }
  bool closed() const { return closed_.load(); }
  int events() const { return events_.load(); }

 private:
  std::atomic<bool> entered_{false};
  std::atomic<bool> released_{false};
  std::atomic<bool> closed_{false};
  std::atomic<int> events_{0};
};

TEST(Reconfigure, ACallThatDoesNotEndKeepsTheOldAppendersOpenAndConfigureReturns) {
  auto held = std::make_shared<HeldAppender>();
  scrivane::RegistAppender("reconfigure.held",
                           [held](const scrivane::LogAppenderConfig&) { return held; });
  LoggersConfig first;
  first.Appenders["held"] = {"reconfigure.held", {}};
  first.Categories["stuck"] = {"info", {"held"}};
  scrivane::Configure(first);
  std::thread stuck([] { scrivane::GetLogger("stuck").Info("the last line of the old"); });
  held->waitUntilEntered();

  const std::string said =
      testing_support::captureStderr([] { scrivane::Configure(LoggersConfig{}); });
  EXPECT_EQ(said,
            "scrivane: a new configuration: calls under way did not end within 5 seconds; the "
            "appenders it replaced were flushed and stay open\n");
  EXPECT_FALSE(held->closed());
  held->release();
  stuck.join();
  EXPECT_EQ(held->events(), 1);  // its line is not lost
}

// What a logger has after a second configuration, for each way its
// category stands in it.
TEST(Reconfigure, EveryLoggerTakesWhatTheNewConfigurationGivesItsCategory) {
  // Before any configuration, every logger writes to the console.
  const auto console = scrivane::GetLogger("unconfigured").appenders.current();
  Appenders appenders("reconfigure.table");
  LoggersConfig first;
  first.Appenders["old"] = appenders.record("old");
  first.Appenders["default"] = appenders.record("old.default");
  first.Categories["kept"] = {"error", {"old"}};
  first.Categories["gone"] = {"trace", {"old"}, 5};
  first.Categories["earlier"] = {"info", {"old"}};
  first.Categories["default"] = {"debug", {"default"}};
  scrivane::Configure(first);
  auto& copied = scrivane::GetLogger("copied");  // a copy of "default"
  scrivane::SetLevel("kept", scrivane::Trace);

  LoggersConfig second;
  second.Appenders["new"] = appenders.record("new");
  second.Categories["kept"] = {"warn", {"new"}, 7};
  // Names an appender of the first configuration only.
  second.Categories["earlier"] = {"info", {"old"}};
  second.Categories["default"] = {"info", {"new"}};
  scrivane::Configure(second);

  struct Case {
    const char* category;
    int64_t level;
    std::vector<std::shared_ptr<scrivane::LoggerAppender>> appenders;
    uint64_t rate;
  };
  const std::shared_ptr<ClosingAppender> fresh = appenders.made.at("new");
  const Case cases[] = {
      {"kept", scrivane::Warn, {fresh}, 7},  // its SetLevel replaced too
      {"gone", scrivane::Info, {fresh}, 0},  // a copy of the new "default"
      {"copied", scrivane::Info, {fresh}, 0},  {"earlier", scrivane::Info, {}, 0},  // the console
      {"default", scrivane::Info, {fresh}, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.category);
    const auto& logger = scrivane::GetLogger(c.category);
    EXPECT_EQ(logger.level, c.level);
    EXPECT_EQ(logger.appenders, c.appenders.empty() ? console : c.appenders);
    EXPECT_EQ(logger.rate(), c.rate);
  }
  // The same loggers, not new ones.
  EXPECT_EQ(&scrivane::GetLogger("copied"), &copied);
  EXPECT_TRUE(appenders.made.at("old")->eventsAtClose());
  EXPECT_TRUE(appenders.made.at("old.default")->eventsAtClose());
  EXPECT_FALSE(fresh->eventsAtClose());
  EXPECT_EQ(console.size(), 1U);
  EXPECT_EQ(console.at(0)->GetName(), "console");

  // With no "default" at all, the built-in one: Error to the console.
  scrivane::Configure(LoggersConfig{});
  EXPECT_EQ(scrivane::GetLogger("kept").level, scrivane::Error);
  EXPECT_EQ(scrivane::GetLogger("kept").appenders, console);
  EXPECT_TRUE(fresh->eventsAtClose());
}

}  // namespace
