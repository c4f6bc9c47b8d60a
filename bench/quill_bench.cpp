// Quill's per-call costs, measured as bench_scrivane measures ours: its
// clock, a call its logger's level turns away, and an accepted call whose
// line its null sink drops (the backend thread formats it and the sink
// discards it).
#include <benchmark/benchmark.h>
#include <quill/sinks/NullSink.h>

#include <cstdint>
#if defined(__x86_64__)
#include <x86intrin.h>
#endif

#include "quill_setup.h"

namespace {

quill::Logger* nullLogger() {
  static quill::Logger* const logger =
      bench::quillLogger(quill::Frontend::create_or_get_sink<quill::NullSink>("null"));
  return logger;
}

#if defined(__x86_64__)
// Its call's clock: a profile of its W2 loop shows the call reading the
// time-stamp counter and keeping the raw count.
void timerOnly(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(__rdtsc());
}
BENCHMARK(timerOnly)->Name("W0_timer");
#endif

void suppressedCall(benchmark::State& state) {
  quill::Logger* logger = nullLogger();
  logger->set_log_level(quill::LogLevel::Info);
  std::int64_t value = 812;
  for (auto _ : state) {
    LOG_DEBUG(logger, "task running: {}", value);
    benchmark::DoNotOptimize(value);
  }
  logger->set_log_level(quill::LogLevel::Debug);
}
BENCHMARK(suppressedCall)->Name("W1_suppressed");

void droppedCall(benchmark::State& state) {
  quill::Logger* logger = nullLogger();
  std::int64_t value = 0;
  for (auto _ : state) {
    LOG_DEBUG(logger, "task running: {}", value);
    ++value;
  }
  // The next run starts with an empty queue.
  logger->flush_log();
}
BENCHMARK(droppedCall)->Name("W2_dropped");

void droppedTemplateCall(benchmark::State& state) {
  quill::Logger* logger = nullLogger();
  std::int64_t value = 0;
  for (auto _ : state) {
    LOG_DEBUG(logger, "request served status={} ms={}", value, 3.25);
    ++value;
  }
  logger->flush_log();
}
BENCHMARK(droppedTemplateCall)->Name("W2t_template");

// A backtrace call, kept in the logger's ring of 1024 until an error
// flushes it.
void recordedCall(benchmark::State& state) {
  static quill::Logger* const logger = [] {
    quill::Logger* made = bench::quillLogger(
        quill::Frontend::create_or_get_sink<quill::NullSink>("null"), "recorded");
    made->init_backtrace(1024, quill::LogLevel::Error);
    return made;
  }();
  std::int64_t value = 0;
  for (auto _ : state) {
    LOG_BACKTRACE(logger, "task running: {}", value);
    ++value;
  }
  logger->flush_log();
}
BENCHMARK(recordedCall)->Name("W7_recorded");

}  // namespace

BENCHMARK_MAIN();
