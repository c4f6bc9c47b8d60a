// Writes heartbeat lines through spdlog, to a file from its async logger
// (blocking when its queue is full) or its synchronous logger, or to its
// coloured console, and reports how long they took to be out.
#include <spdlog/async.h>
#include <spdlog/sinks/basic_file_sink.h>
#include <spdlog/sinks/stdout_color_sinks.h>
#include <spdlog/spdlog.h>

#include <filesystem>

#include "lines.h"
#include "spdlog_format.h"

int main(int argc, char** argv) {
  const bench::Run run =
      bench::parseRun(argc, argv, "async|sync PATH THREADS LINES | console LINES");
  std::shared_ptr<spdlog::logger> logger;
  if (run.mode == "async" || run.mode == "sync") {
    std::filesystem::remove(run.path);
    auto sink = std::make_shared<spdlog::sinks::basic_file_sink_mt>(run.path);
    if (run.mode == "async") {
      // spdlog's own defaults: a queue of 8192 messages and one worker.
      spdlog::init_thread_pool(8192, 1);
      logger = std::make_shared<spdlog::async_logger>("task", sink, spdlog::thread_pool(),
                                                      spdlog::async_overflow_policy::block);
    } else {
      logger = std::make_shared<spdlog::logger>("task", sink);
    }
  } else if (run.mode == "console") {
    auto sink = std::make_shared<spdlog::sinks::stdout_color_sink_mt>();
    // Standard output is not a terminal here, where spdlog would not colour.
    sink->set_color_mode(spdlog::color_mode::always);
    logger = std::make_shared<spdlog::logger>("task", sink);
  } else {
    std::fprintf(stderr, "unknown mode %s\n", run.mode.c_str());
    return 2;
  }
  logger->set_formatter(bench::heartbeatFormatter());
  logger->set_level(spdlog::level::debug);
  const auto nanoseconds = bench::timeLines(
      run, [&logger](std::int64_t value) { logger->debug("task running: {}", value); },
      // An async flush is queued behind the lines; the size poll waits for it.
      [&logger] { logger->flush(); });
  const int status = bench::report(run, nanoseconds);
  logger.reset();
  spdlog::shutdown();
  return status;
}
