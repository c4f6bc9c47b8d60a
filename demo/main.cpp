// The demonstration service: its task logs a heartbeat with the daemon's
// process id once a second.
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

void stop(pelorant::Pelorant* g) {
  auto& log = scrivane::GetLogger("task");
  log.Debug("called stop");
  if (g == nullptr) {
    log.Debug("Daemon is nil");
    return;
  }
  if (!g->Running) log.Debug("task is nil");
}

}  // namespace

int main() {
  scrivane::LoggersConfig config;
  config.Appenders["flog"] = {"console", {}};
  config.Categories["default"] = {"debug", {"flog"}};
  scrivane::Configure(config);

  auto g = pelorant::NewPelorant(start, stop);
  g->Start();
  return 0;
}
