// Writes heartbeat lines through scrivane, to its file appender or to the
// console, and reports how long they took to be out.
#include <cstdlib>
#include <filesystem>

#include "lines.h"
#include "scrivane/scrivane.h"

int main(int argc, char** argv) {
  const bench::Run run =
      bench::parseRun(argc, argv, "file|file:QUEUE PATH THREADS LINES | console LINES");
  scrivane::LoggersConfig config;
  if (run.mode == "file" || run.mode.starts_with("file:")) {
    // The appender appends, so a file left by an earlier run would count.
    std::filesystem::remove(run.path);
    scrivane::LogAppenderConfig file{"file", {}};
    file.Options["file"] = run.path;
    // "file:8192" sets the option "queue"; "file" keeps its default.
    if (run.mode != "file") {
      file.Options["queue"] = std::int64_t{std::atoll(run.mode.c_str() + 5)};
    }
    config.Appenders["out"] = std::move(file);
  } else if (run.mode == "console") {
    config.Appenders["out"] = {"console", {}};
  } else {
    std::fprintf(stderr, "unknown mode %s\n", run.mode.c_str());
    return 2;
  }
  config.Categories["task"] = {"debug", {"out"}};
  scrivane::Configure(config);
  auto& log = scrivane::GetLogger("task");
  // An unknown appender type falls back to the console, which would make
  // this a console figure.
  if (run.toFile() && !std::filesystem::exists(run.path)) {
    std::fprintf(stderr, "file: no file appender made %s\n", run.path.c_str());
    return 1;
  }
  const auto nanoseconds = bench::timeLines(
      run, [&log](std::int64_t value) { log.Debug("task running:", value); }, [] {});
  return bench::report(run, nanoseconds);
}
