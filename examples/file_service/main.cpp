// A service whose task logs a heartbeat with the daemon's process id once a
// second, both to the console and to logs/file_service.log.
#include <chrono>
#include <thread>

#include "pelorant/pelorant.h"
#include "scrivane/scrivane.h"

namespace {

void start(pelorant::Pelorant* g) {
  auto& log = scrivane::GetLogger("task");
  for (;;) {
    std::this_thread::sleep_for(std::chrono::seconds(1));
    log.Debug("task running:", g->GetPid());
  }
}

void stop(pelorant::Pelorant*) {
  scrivane::GetLogger("task").Debug("called stop");
}

}  // namespace

int main() {
  scrivane::LoggersConfig config;
  config.Appenders["console"] = {"console", {}};
  // Relative to the working directory; the directory is made if missing.
  config.Appenders["file"] = {"file", {{"file", "logs/file_service.log"}}};
  config.Categories["default"] = {"debug", {"console", "file"}};
  scrivane::Configure(config);

  auto g = pelorant::NewPelorant(start, stop);
  g->Start();
}
