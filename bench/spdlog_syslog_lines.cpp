// Sends heartbeat lines through spdlog's syslog sink, which calls syslog(3)
// on the caller's thread, and reports the callers' time. syslog(3) writes
// to /dev/log: the benchmark points that at its server.
//
//   bench_spdlog_syslog_lines IDENTIFIER THREADS LINES
#include <spdlog/sinks/syslog_sink.h>
#include <spdlog/spdlog.h>

#include <cstdio>
#include <cstdlib>

#include "lines.h"
#include "spdlog_format.h"

int main(int argc, char** argv) {
  if (argc != 4) {
    std::fprintf(stderr, "usage: %s IDENTIFIER THREADS LINES\n", argv[0]);
    return 2;
  }
  const int threads = std::atoi(argv[2]);
  const std::int64_t lines = std::atoll(argv[3]);
  auto logger = spdlog::syslog_logger_mt("task", argv[1], LOG_PID, LOG_USER);
  logger->set_formatter(bench::heartbeatFormatter());
  logger->set_level(spdlog::level::debug);
  auto line = [&logger](std::int64_t value) { logger->debug("task running: {}", value); };
  const auto took = bench::timeCalls(threads, lines, line);
  std::fprintf(stderr, "nanoseconds %lld\n", static_cast<long long>(took.count()));
  logger.reset();
  spdlog::shutdown();
  return 0;
}
