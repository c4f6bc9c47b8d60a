// A service for timing relaunches. Its task notes the moment its main began
// as a line "PID NANOSECONDS" (CLOCK_REALTIME) in "<executable>.starts", so
// that a script can set it against the moment it sent a signal.
#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <climits>
#include <ctime>
#include <string>
#include <thread>

#include "pelorant/pelorant.h"
#include "scrivane/scrivane.h"

namespace {

void noteStart(const timespec& began) {
  char executable[PATH_MAX];
  const ssize_t n = ::readlink("/proc/self/exe", executable, sizeof executable - 1);
  if (n <= 0) return;
  const std::string path = std::string(executable, static_cast<std::size_t>(n)) + ".starts";
  const long long nanoseconds =
      static_cast<long long>(began.tv_sec) * 1'000'000'000LL + began.tv_nsec;
  const std::string line = std::to_string(::getpid()) + " " + std::to_string(nanoseconds) + "\n";
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
  if (fd < 0) return;
  // One short write to a file opened for appending lands whole.
  [[maybe_unused]] const ssize_t written = ::write(fd, line.data(), line.size());
  ::close(fd);
}

void start(pelorant::Pelorant*) {
  for (;;) std::this_thread::sleep_for(std::chrono::hours(1));
}

void stop(pelorant::Pelorant*) {}

}  // namespace

int main() {
  timespec began{};
  ::clock_gettime(CLOCK_REALTIME, &began);
  if (!pelorant::IsMaster() && !pelorant::IsDaemon()) noteStart(began);

  scrivane::LoggersConfig config;
  config.Appenders["out"] = {"console", {}};
  config.Categories["default"] = {"debug", {"out"}};
  scrivane::Configure(config);

  auto g = pelorant::NewPelorant(start, stop);
  g->Start();
  return 0;
}
