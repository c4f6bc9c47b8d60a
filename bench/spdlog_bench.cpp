// spdlog's per-call costs, measured as bench_scrivane measures ours: its
// clock, a call its logger's level turns away, and an accepted call to its
// null sink.
#include <benchmark/benchmark.h>
#include <spdlog/sinks/null_sink.h>
#include <spdlog/spdlog.h>

#include <cstdint>
#include <memory>

#include "spdlog_format.h"

namespace {

std::shared_ptr<spdlog::logger> nullLogger(spdlog::level::level_enum level) {
  auto logger =
      std::make_shared<spdlog::logger>("task", std::make_shared<spdlog::sinks::null_sink_mt>());
  logger->set_formatter(bench::heartbeatFormatter());
  logger->set_level(level);
  return logger;
}

// The clock its logger stamps a message with.
void timerOnly(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(spdlog::log_clock::now());
}
BENCHMARK(timerOnly)->Name("W0_timer");

void suppressedCall(benchmark::State& state) {
  const auto logger = nullLogger(spdlog::level::info);
  std::int64_t value = 812;
  for (auto _ : state) {
    logger->debug("task running: {}", value);
    benchmark::DoNotOptimize(value);
  }
}
BENCHMARK(suppressedCall)->Name("W1_suppressed");

void droppedCall(benchmark::State& state) {
  const auto logger = nullLogger(spdlog::level::debug);
  std::int64_t value = 0;
  for (auto _ : state) {
    logger->debug("task running: {}", value);
    ++value;
  }
}
BENCHMARK(droppedCall)->Name("W2_dropped");

void droppedTemplateCall(benchmark::State& state) {
  const auto logger = nullLogger(spdlog::level::debug);
  std::int64_t value = 0;
  for (auto _ : state) {
    logger->debug("request served status={} ms={}", value, 3.25);
    ++value;
  }
}
BENCHMARK(droppedTemplateCall)->Name("W2t_template");

// A call below the level with the backtrace on: kept in its ring of 1024.
void recordedCall(benchmark::State& state) {
  const auto logger = nullLogger(spdlog::level::info);
  logger->enable_backtrace(1024);
  std::int64_t value = 0;
  for (auto _ : state) {
    logger->debug("task running: {}", value);
    ++value;
  }
}
BENCHMARK(recordedCall)->Name("W7_recorded");

}  // namespace

BENCHMARK_MAIN();
