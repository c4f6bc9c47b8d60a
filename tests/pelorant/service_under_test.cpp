// A service for the supervisor's tests. Its task does what its first
// argument says:
//   live         log "alive" every 100 ms (the default)
//   exit         end at once with status 3
//   crash        abort at once (SIGABRT, which the sanitizers leave alone)
//   ignore-term  ignore SIGTERM, then live
//   linger       log "lingering", then on SIGTERM take 200 ms more and end
//                with status 0
//   return       return from the start callback at once
//   orphans      leave orphans behind: a child that ends at once after
//                forking three grandchildren that end at once and one that
//                ends 200 ms later; log "orphans left", then return
//   count-cont   log "counting", then on SIGTERM take 300 ms more, log
//                "SIGCONT after SIGTERM: N" and end with status 0
//   slow-start   take 300 ms before any static object of the program is
//                made, as a loaded machine may, then live
//   options      log "options: verbose=V name=N", the values of its own
//                options -v and -name (default "anon"), then live
// The mode is the first argument that is no option. In every role (the
// daemon finds the arguments in p_args) an argument "stop-after=MS" sets
// the stop deadline, "pid-file=PATH" the PID file, and "pass=A,B,..." the
// variables passed on.
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <ctime>
#include <cstdlib>
#include <fstream>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "pelorant/pelorant.h"

namespace {

std::vector<std::string> arguments() {
  std::vector<std::string> found;
  if (pelorant::IsDaemon()) {
    const std::string joined = std::getenv("p_args") != nullptr ? std::getenv("p_args") : "";
    std::size_t at = 0;
    for (std::size_t next; (next = joined.find(';', at)) != std::string::npos; at = next + 1) {
      found.push_back(joined.substr(at, next - at));
    }
    found.push_back(joined.substr(at));
    return found;
  }
  std::ifstream cmdline("/proc/self/cmdline", std::ios::binary);
  std::string argument;
  std::getline(cmdline, argument, '\0');  // the program
  while (std::getline(cmdline, argument, '\0')) found.push_back(argument);
  return found;
}

std::string mode() {
  for (const auto& argument : arguments()) {
    if (!argument.starts_with("-")) return argument;
  }
  return "";
}

bool* verbose = nullptr;
std::string* name = nullptr;

std::vector<std::string> splitAtCommas(const std::string& text) {
  std::vector<std::string> pieces;
  std::size_t at = 0;
  for (std::size_t next; (next = text.find(',', at)) != std::string::npos; at = next + 1) {
    pieces.push_back(text.substr(at, next - at));
  }
  pieces.push_back(text.substr(at));
  return pieces;
}

void leaveOrphans(pelorant::Pelorant& g) {
  const pid_t child = ::fork();
  if (child == 0) {
    for (int i = 0; i < 3; ++i) {
      if (::fork() == 0) ::_exit(0);
    }
    if (::fork() == 0) {
      ::usleep(200'000);
      ::_exit(0);
    }
    ::_exit(0);
  }
  ::waitpid(child, nullptr, 0);
  g.Debug("orphans left");
}

void countContinues(pelorant::Pelorant& g) {
  sigset_t signals;
  sigemptyset(&signals);
  sigaddset(&signals, SIGTERM);
  sigaddset(&signals, SIGCONT);
  pthread_sigmask(SIG_BLOCK, &signals, nullptr);
  g.Debug("counting");
  siginfo_t info{};
  while (sigwaitinfo(&signals, &info) != SIGTERM) {
  }
  int continues = 0;
  const timespec rest{0, 300'000'000};
  sigset_t cont;
  sigemptyset(&cont);
  sigaddset(&cont, SIGCONT);
  const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(300);
  while (std::chrono::steady_clock::now() < until) {
    if (sigtimedwait(&cont, &info, &rest) == SIGCONT) ++continues;
  }
  g.Debug("SIGCONT after SIGTERM:", continues);
  std::exit(0);
}

void start(pelorant::Pelorant* g) {
  const std::string m = mode();
  if (m == "exit") std::exit(3);
  if (m == "crash") {
    const rlimit noCore{0, 0};
    ::setrlimit(RLIMIT_CORE, &noCore);
    std::abort();
  }
  if (m == "return") return;
  if (m == "options") g->Debug("options: verbose=" + std::to_string(*verbose), "name=" + *name);
  if (m == "ignore-term") std::signal(SIGTERM, SIG_IGN);
  if (m == "count-cont") countContinues(*g);
  if (m == "orphans") {
    leaveOrphans(*g);
    return;
  }
  if (m == "linger") {
    sigset_t term;
    sigemptyset(&term);
    sigaddset(&term, SIGTERM);
    pthread_sigmask(SIG_BLOCK, &term, nullptr);
    g->Debug("lingering");
    int signal = 0;
    sigwait(&term, &signal);
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    std::exit(0);
  }
  for (;;) {
    g->Debug("alive", ::getpid());
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
}

void stop(pelorant::Pelorant* g) { g->Debug("stop callback ran"); }

// Runs before the initialisers of default priority, the libraries' too.
__attribute__((constructor(101))) void startSlowly(int argc, char** argv, char** /*envp*/) {
  const char* role = std::getenv("_pelorant");
  const bool task = role != nullptr && *role != '\0' && std::string_view(role) != "p_daemon";
  if (task && argc > 1 && std::string_view(argv[1]) == "slow-start") ::usleep(300'000);
}

}  // namespace

int main() {
  scrivane::LoggersConfig config;
  config.Appenders["out"] = {"console", {}};
  config.Categories["default"] = {"debug", {"out"}};
  scrivane::Configure(config);
  verbose = &pelorant::Options().Bool("v", false, "log more");
  name = &pelorant::Options().String("name", "anon", "a name");
  auto g = pelorant::NewPelorant(start, stop);
  for (const auto& argument : arguments()) {
    if (argument.starts_with("stop-after=")) {
      g->StopTimeout = std::chrono::milliseconds(std::stoll(argument.substr(11)));
    } else if (argument.starts_with("pid-file=")) {
      g->PidFile = argument.substr(9);
    } else if (argument.starts_with("pass=")) {
      g->PassEnvironment = splitAtCommas(argument.substr(5));
    }
  }
  g->Start();
}
