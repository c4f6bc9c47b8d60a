// The cost of reading a configuration document: a typical one, and large
// ones whose cost must grow in proportion to their size, in time and in
// the memory it holds at once (counter "peak_per_byte": the most heap held
// during one reading, over the text's size).
#include <benchmark/benchmark.h>

#include <functional>
#include <string>
#include <utility>

#include "counting_new.h"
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
    ->Range(8192, 512 * 1024 - 8)  // the largest that fits in the mebibyte
    ->Unit(benchmark::kMillisecond)
    ->Complexity(benchmark::oN);

// Documents of the reader's largest size, each of a shape that costs it
// much memory for little text: deep nesting, long lists, many keys.
std::string ofLargestSize(const std::function<std::string(std::size_t)>& made) {
  constexpr std::size_t largest = std::size_t{1} << 20;
  std::size_t n = 1;
  while (made(2 * n).size() <= largest) n *= 2;
  return made(n);
}

std::string nestedArrays(std::size_t n) { return std::string(n, '[') + std::string(n, ']'); }
std::string nestedObjects(std::size_t n) {
  std::string text;
  for (std::size_t i = 0; i < n; ++i) text += R"({"":)";
  return text + "1" + std::string(n, '}');
}
std::string longList(std::size_t n) {
  std::string text = R"({"appenders": {"o": {"type": "console"}}, )"
                     R"("categories": {"c": {"level": "info", "appenders": [)";
  for (std::size_t i = 0; i < n; ++i) text += R"("o",)";
  return text + R"("o"]}}})";
}
std::string manyOptions(std::size_t n) {
  std::string text = R"({"appenders": {"x": {"type": "mine", "options": {)";
  for (std::size_t i = 0; i < n; ++i) {
    text += '"';
    text += std::to_string(i);
    text += "\":1,";
  }
  return text + R"("z":1}}}})";
}
std::string wideArray(std::size_t n) {
  std::string text = "[";
  for (std::size_t i = 0; i < n; ++i) text += "[],";
  return text + "[]]";
}

void largestDocument(benchmark::State& state, std::string (*made)(std::size_t)) {
  const std::string text = ofLargestSize(made);
  std::size_t peak = 0;
  for (auto _ : state) {
    bench::resetHeapPeak();
    try {
      benchmark::DoNotOptimize(scrivane::ParseConfig(text));
    } catch (const scrivane::ConfigError& error) {
      benchmark::DoNotOptimize(error.what());
    }
    peak = std::max(peak, bench::peakHeapBytes());
  }
  state.counters["peak_per_byte"] = static_cast<double>(peak) / static_cast<double>(text.size());
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
}
const bool largestDocumentsRegistered = [] {
  const std::pair<const char*, std::string (*)(std::size_t)> shapes[] = {
      {"nested_arrays", nestedArrays}, {"nested_objects", nestedObjects}, {"long_list", longList},
      {"many_options", manyOptions},   {"wide_array", wideArray},
  };
  for (const auto& [name, made] : shapes) {
    std::string fullName = "config_1MiB/";
    fullName += name;
    benchmark::RegisterBenchmark(fullName.c_str(), largestDocument, made)
        ->Unit(benchmark::kMillisecond);
  }
  return true;
}();

}  // namespace

BENCHMARK_MAIN();
