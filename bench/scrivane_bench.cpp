// Per-call costs of scrivane's front end: the clock a call reads, a call its
// logger's level turns away, an accepted call whose appender drops the event,
// so that the figure holds no formatting and no output, and a call a
// recording category keeps.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <memory>
#include <string>

#include "scrivane/scrivane.h"

namespace {

class DroppingAppender final : public scrivane::LoggerAppender {
 public:
  void Append(const scrivane::LogEvent&) override {}
  void Close() override {}
  std::string GetName() override { return "drop"; }
};

// Both loggers are set up once, before any benchmark.
const bool configured = [] {
  scrivane::RegistAppender("drop", [](const scrivane::LogAppenderConfig&) {
    return std::make_shared<DroppingAppender>();
  });
  scrivane::LoggersConfig config;
  config.Appenders["drop"] = {"drop", {}};
  config.Categories["quiet"] = {"info", {"drop"}};
  config.Categories["task"] = {"debug", {"drop"}};
  // Info, recording its last 1024 calls: a Debug call is kept, not written.
  config.Categories["recorded"] = {"info", {"drop"}, 0, 1024};
  scrivane::Configure(config);
  return true;
}();

// The clock alone, as an accepted call reads it: what W2 pays for the time.
void timerOnly(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(scrivane::detail::callTime());
}
BENCHMARK(timerOnly)->Name("W0_timer");

// The loop of the benchmarks below without the call: the floor of W1.
void loopOnly(benchmark::State& state) {
  std::int64_t value = 812;
  for (auto _ : state) benchmark::DoNotOptimize(value);
}
BENCHMARK(loopOnly)->Name("loop_overhead");

void suppressedCall(benchmark::State& state) {
  auto& log = scrivane::GetLogger("quiet");
  std::int64_t value = 812;
  for (auto _ : state) {
    log.Debug("task running:", value);
    // Makes each call read the logger anew, as calls far apart would.
    benchmark::DoNotOptimize(value);
  }
}
BENCHMARK(suppressedCall)->Name("W1_suppressed");

void droppedCall(benchmark::State& state) {
  auto& log = scrivane::GetLogger("task");
  std::int64_t value = 0;
  for (auto _ : state) {
    log.Debug("task running:", value);
    ++value;
  }
}
BENCHMARK(droppedCall)->Name("W2_dropped");

// The same accepted call with two named values, and the {} call that
// writes them into the message; the peers' {} calls take the same values.
void droppedCallWithFields(benchmark::State& state) {
  auto& log = scrivane::GetLogger("task");
  std::int64_t value = 0;
  for (auto _ : state) {
    log.Debug("request served", scrivane::Field("status", value), scrivane::Field("ms", 3.25));
    ++value;
  }
}
BENCHMARK(droppedCallWithFields)->Name("W2f_two_fields");

void droppedFmtCall(benchmark::State& state) {
  auto& log = scrivane::GetLogger("task");
  std::int64_t value = 0;
  for (auto _ : state) {
    log.DebugFmt("request served status={} ms={}", value, 3.25);
    ++value;
  }
}
BENCHMARK(droppedFmtCall)->Name("W2t_template");

// A call below a recording category's level: its items kept in the
// category's ring as they are, nothing formatted or written.
void recordedCall(benchmark::State& state) {
  auto& log = scrivane::GetLogger("recorded");
  std::int64_t value = 0;
  for (auto _ : state) {
    log.Debug("task running:", value);
    ++value;
  }
}
BENCHMARK(recordedCall)->Name("W7_recorded");

}  // namespace

BENCHMARK_MAIN();
