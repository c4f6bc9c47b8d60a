// A small echo service on a unix socket, for timing what a reload does to
// its clients. The first argument picks how it gets its socket:
//   overlap  held by the daemon (Listen), with ReadyTimeout and ReloadOverlap
//   held     held by the daemon (Listen), the designed reload
//   bind     bound by each task itself, as a service without Listen does
// The socket is "<executable>.sock". A task takes 200 ms before it can
// serve, as a real service does. Each connection gets back the line it
// sent; on SIGTERM a task stops accepting, finishes the connection it
// serves and ends.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <climits>
#include <csignal>
#include <cstring>
#include <fstream>
#include <string>
#include <thread>

#include "pelorant/pelorant.h"
#include "scrivane/scrivane.h"

namespace {

std::string mode() {
  std::ifstream cmdline("/proc/self/cmdline", std::ios::binary);
  std::string argument;
  std::getline(cmdline, argument, '\0');
  while (std::getline(cmdline, argument, '\0')) {
    if (!argument.starts_with("-")) return argument;
  }
  if (pelorant::IsDaemon() && std::getenv("p_args") != nullptr) return std::getenv("p_args");
  return "";
}

std::string socketPath() {
  char executable[PATH_MAX];
  const ssize_t n = ::readlink("/proc/self/exe", executable, sizeof executable - 1);
  return std::string(executable, static_cast<std::size_t>(n > 0 ? n : 0)) + ".sock";
}

int bindOwnSocket() {
  const std::string path = socketPath();
  ::unlink(path.c_str());
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
  if (::bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0 ||
      ::listen(fd, SOMAXCONN) != 0) {
    std::exit(5);
  }
  return fd;
}

constexpr auto startWork = std::chrono::milliseconds(200);

volatile std::sig_atomic_t terminated = 0;
void onTerm(int) { terminated = 1; }

void start(pelorant::Pelorant*) {
  // What a real service does before it can serve: load, connect, warm up.
  std::this_thread::sleep_for(startWork);
  const auto held = pelorant::ListenFds();
  const int listening = held.empty() ? bindOwnSocket() : held[0];
  ::fcntl(listening, F_SETFL, O_NONBLOCK);
  sigset_t term;
  sigemptyset(&term);
  sigaddset(&term, SIGTERM);
  sigset_t between;
  pthread_sigmask(SIG_BLOCK, &term, &between);
  sigdelset(&between, SIGTERM);
  struct sigaction action {};
  action.sa_handler = onTerm;
  sigaction(SIGTERM, &action, nullptr);
  pelorant::Ready();
  for (;;) {
    pollfd waiting{listening, POLLIN, 0};
    ::ppoll(&waiting, 1, nullptr, &between);
    if (terminated != 0) std::exit(0);
    const int client = ::accept4(listening, nullptr, nullptr, SOCK_CLOEXEC);
    if (client < 0) continue;
    char line[256];
    const ssize_t n = ::read(client, line, sizeof line);
    if (n > 0) [[maybe_unused]]
      const ssize_t written = ::write(client, line, static_cast<std::size_t>(n));
    ::close(client);
  }
}

void stop(pelorant::Pelorant*) {}

}  // namespace

int main() {
  scrivane::LoggersConfig config;
  config.Appenders["out"] = {"console", {}};
  config.Categories["default"] = {"warn", {"out"}};
  scrivane::Configure(config);
  auto g = pelorant::NewPelorant(start, stop);
  const std::string how = mode();
  g->StopTimeout = std::chrono::seconds(5);
  if (how == "overlap" || how == "held") g->Listen = {"unix:" + socketPath()};
  if (how == "overlap") {
    g->ReadyTimeout = std::chrono::seconds(10);
    g->ReloadOverlap = true;
  }
  g->Start();
}
