// The demonstration service: its task logs a heartbeat with the daemon's
// process id once a second.
#include <chrono>
#include <cstdlib>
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

// The units and the image of examples/ run the demo deployed
// (DEMO_DEPLOYED=1): its lines then carry colour only on a terminal,
// daemon and tasks get the variables that shape them, and DEMO_TASK_USER,
// when set, is the account its tasks run as. Otherwise it runs as
// designed.
bool deployed() {
  const char* value = std::getenv("DEMO_DEPLOYED");
  return value != nullptr && *value != '\0';
}

}  // namespace

int main() {
  scrivane::LoggersConfig config;
  config.Appenders["flog"] = {"console", {}};
  if (deployed()) config.Appenders["flog"].Options["color"] = "auto";
  config.Categories["default"] = {"debug", {"flog"}};
  scrivane::Configure(config);

  auto g = pelorant::NewPelorant(start, stop);
  if (deployed()) {
    g->PassEnvironment = {"DEMO_DEPLOYED", "DEMO_TASK_USER", "NO_COLOR", "TZ", "LANG"};
    if (const char* user = std::getenv("DEMO_TASK_USER"); user != nullptr) g->User = user;
  }
  g->Start();
  return 0;
}
