// What the trust check of an executable costs the daemon at each launch: the
// walk of its path and of what the loader takes (interpreter, run path,
// libraries found there), for each program named on the command line, e.g.
//
//   bench_trust build-bench/demo/demo build-bench/tests/service_under_test
#include <benchmark/benchmark.h>

#include <filesystem>
#include <string>

#include "hostile_paths/trusted_program.h"

namespace {

void trust(benchmark::State& state, const std::string& path) {
  for (auto _ : state) {
    auto program = pelorant::detail::openTrustedProgram(path);
    if (!program.file) state.SkipWithError(program.problem.c_str());
    benchmark::DoNotOptimize(program);
  }
}

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  for (int i = 1; i < argc; ++i) {
    const std::string path = std::filesystem::absolute(argv[i]).lexically_normal().string();
    benchmark::RegisterBenchmark(("trust/" + path).c_str(), trust, path);
  }
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
}
