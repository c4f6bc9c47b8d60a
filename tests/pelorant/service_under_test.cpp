// A service for the supervisor's tests. Its task does what its first
// argument says:
//   live         log "alive" every 100 ms (the default)
//   exit         end at once with status 3
//   ignore-term  ignore SIGTERM, then live
//   return       return from the start callback at once
#include <csignal>
#include <cstdlib>
#include <fstream>
#include <string>
#include <thread>

#include "pelorant/pelorant.h"

namespace {

std::string mode() {
  std::ifstream cmdline("/proc/self/cmdline", std::ios::binary);
  std::string argument;
  std::getline(cmdline, argument, '\0');  // the program
  std::getline(cmdline, argument, '\0');
  return argument;
}

void start(pelorant::Pelorant* g) {
  const std::string m = mode();
  if (m == "exit") std::exit(3);
  if (m == "return") return;
  if (m == "ignore-term") std::signal(SIGTERM, SIG_IGN);
  for (;;) {
    g->Debug("alive", ::getpid());
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
}

void stop(pelorant::Pelorant* g) { g->Debug("stop callback ran"); }

}  // namespace

int main() {
  scrivane::LoggersConfig config;
  config.Appenders["out"] = {"console", {}};
  config.Categories["default"] = {"debug", {"out"}};
  scrivane::Configure(config);
  pelorant::NewPelorant(start, stop)->Start();
}
