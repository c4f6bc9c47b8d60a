// The cost of reading a configuration document: a typical one, and large
// ones whose cost must grow in proportion to their size.
#include <benchmark/benchmark.h>

#include <string>

#include "scrivane/scrivane.h"

namespace {

void typicalDocument(benchmark::State& state) {
  const std::string text = R"({
    "appenders": {
      "out":  {"type": "console", "options": {"color": "auto", "layout": "text"}},
      "file": {"type": "file", "options": {"file": "logs/app.log", "layout": "json",
               "max_size": 10485760, "max_files": 5, "queue": 8192, "flush_on": "error"}}
    },
    "categories": {
      "default": {"level": "info", "appenders": ["out", "file"]},
      "daemon":  {"level": "debug", "appenders": ["file"]}
    }
  })";
  for (auto _ : state) benchmark::DoNotOptimize(scrivane::ParseConfig(text));
}
BENCHMARK(typicalDocument)->Name("config_typical");

// Many sibling records, as a generated configuration has.
void manyCategories(benchmark::State& state) {
  std::string text = R"({"appenders": {"out": {"type": "console"}}, "categories": {)";
  for (int i = 0; i < state.range(0); ++i) {
    text += (i == 0 ? "\"c" : ", \"c") + std::to_string(i) +
            R"(": {"level": "info", "appenders": ["out"]})";
  }
  text += "}}";
  for (auto _ : state) benchmark::DoNotOptimize(scrivane::ParseConfig(text));
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
  state.SetComplexityN(state.range(0));
}
BENCHMARK(manyCategories)
    ->Name("config_categories")
    ->RangeMultiplier(4)
    ->Range(256, 16384)
    ->Complexity(benchmark::oN);

// The refusal of a document of nested arrays, up to the reader's mebibyte,
// whose innermost object repeats a key: its cost must grow in proportion
// too, however deep the key path.
void nestedRepeatedKey(benchmark::State& state) {
  const auto depth = static_cast<std::size_t>(state.range(0));
  const std::string text =
      std::string(depth, '[') + R"({"k": 1, "k": 2})" + std::string(depth, ']');
  for (auto _ : state) {
    try {
      benchmark::DoNotOptimize(scrivane::ParseConfig(text));
    } catch (const scrivane::ConfigError& error) {
      benchmark::DoNotOptimize(error.what());
    }
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
  state.SetComplexityN(state.range(0));
}
BENCHMARK(nestedRepeatedKey)
    ->Name("config_nested_refused")
    ->RangeMultiplier(4)
    ->Range(8192, 512 * 1024)
    ->Unit(benchmark::kMillisecond)
    ->Complexity(benchmark::oN);

}  // namespace

BENCHMARK_MAIN();
