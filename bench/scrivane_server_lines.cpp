// Sends heartbeat lines through scrivane's journal or syslog appender and
// reports the callers' time; the lines are delivered before it exits, and
// the benchmark counts them at the server.
//
//   bench_scrivane_server_lines journal|syslog SOCKET IDENTIFIER THREADS LINES [QUEUE]
#include <cstdio>
#include <cstdlib>
#include <string>

#include "lines.h"
#include "scrivane/scrivane.h"

int main(int argc, char** argv) {
  if (argc != 6 && argc != 7) {
    std::fprintf(stderr, "usage: %s journal|syslog SOCKET IDENTIFIER THREADS LINES [QUEUE]\n",
                 argv[0]);
    return 2;
  }
  const std::string mode = argv[1];
  const int threads = std::atoi(argv[4]);
  const std::int64_t lines = std::atoll(argv[5]);
  scrivane::LogAppenderConfig out{mode, {{"identifier", argv[3]}}};
  if (argc == 7) {
    // Room for the whole burst, in lines and in bytes (a line here takes
    // about a hundred in the queue and as many in the backlog).
    const std::int64_t queue = std::atoll(argv[6]);
    out.Options["queue"] = queue;
    out.Options["queue_bytes"] = queue * 512;
  }
  if (mode == "journal") {
    out.Options["socket"] = argv[2];
  } else if (mode == "syslog") {
    out.Options["address"] = std::string("unix:") + argv[2];
  } else {
    std::fprintf(stderr, "unknown mode %s\n", mode.c_str());
    return 2;
  }
  scrivane::LoggersConfig config;
  config.Appenders["out"] = std::move(out);
  config.Categories["task"] = {"debug", {"out"}};
  scrivane::Configure(config);
  auto& log = scrivane::GetLogger("task");
  auto line = [&log](std::int64_t value) { log.Debug("task running:", value); };
  const auto took = bench::timeCalls(threads, lines, line);
  std::fprintf(stderr, "nanoseconds %lld\n", static_cast<long long>(took.count()));
  // The appender's end delivers what still waits.
  log.appenders.front()->Close();
  return 0;
}
