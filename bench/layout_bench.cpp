// Costs of the line layouts and of the console's SIGPIPE guard, with the
// heap allocations each line makes (counter "allocs"; 0 in steady state).
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <string>

#include "counting_new.h"
#include "format/layout.h"
#include "printf.h"
#include "syscommon/file_descriptor.h"
#include "write_without_sigpipe.h"

namespace {

using scrivane::detail::Layout;

const scrivane::LogEvent heartbeat{
    "task", std::chrono::system_clock::now(), scrivane::Debug, {"task running:", 812}};
const scrivane::LogEvent awkward{"task",
                                 std::chrono::system_clock::now(),
                                 scrivane::Info,
                                 {"%s", "a \"quoted\"\tpath C:\\tmp\\x, caf\xc3\xa9\n"}};

void countAllocations(benchmark::State& state, long before) {
  state.counters["allocs"] = benchmark::Counter(
      static_cast<double>(bench::allocationCount() - before), benchmark::Counter::kAvgIterations);
}

void line(benchmark::State& state, const scrivane::LogEvent& event, Layout layout) {
  std::string out;
  scrivane::detail::appendLine(out, event, layout);  // warm: capacity, time text
  const long before = bench::allocationCount();
  for (auto _ : state) {
    out.clear();
    scrivane::detail::appendLine(out, event, layout);
    benchmark::DoNotOptimize(out.data());
  }
  countAllocations(state, before);
}
BENCHMARK_CAPTURE(line, text_heartbeat, heartbeat, Layout::Text);
BENCHMARK_CAPTURE(line, json_heartbeat, heartbeat, Layout::Json);
BENCHMARK_CAPTURE(line, text_escapes, awkward, Layout::Text);
BENCHMARK_CAPTURE(line, json_escapes, awkward, Layout::Json);

void defaultDouble(benchmark::State& state) {
  std::string out;
  const scrivane::Item item(0.0001234);
  for (auto _ : state) {
    out.clear();
    scrivane::detail::appendDefault(out, item);
    benchmark::DoNotOptimize(out.data());
  }
}
BENCHMARK(defaultDouble);

// One 80-byte line to the null device, plain and with SIGPIPE blocked
// around the write as the console does into pipes and sockets.
void consoleWrite(benchmark::State& state, bool guarded) {
  const syscommon::FileDescriptor null(::open("/dev/null", O_WRONLY | O_CLOEXEC));
  const std::string text(79, 'x');
  for (auto _ : state) {
    if (guarded) {
      scrivane::detail::writeAllWithoutSigpipe(null.get(), text);
    } else {
      syscommon::writeAll(null.get(), text);
    }
  }
}
BENCHMARK_CAPTURE(consoleWrite, plain, false);
BENCHMARK_CAPTURE(consoleWrite, sigpipe_guarded, true);

}  // namespace

BENCHMARK_MAIN();
