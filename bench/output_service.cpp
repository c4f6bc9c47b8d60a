// A service for timing the daemon's capture of its task's output. Its
// daemon logs the task's standard output under the category "out" to the
// file "<executable>.log". Its task waits until a file "<executable>.go"
// exists, then writes N lines of 80 bytes (N from its first argument, a
// million by default) to its standard output as fast as it can, notes the
// moment it began in "<executable>.began" (nanoseconds, CLOCK_REALTIME) and
// lives on.
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <climits>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

#include "pelorant/pelorant.h"
#include "scrivane/scrivane.h"

namespace {

std::string executable() {
  char path[PATH_MAX];
  const ssize_t n = ::readlink("/proc/self/exe", path, sizeof path - 1);
  return n > 0 ? std::string(path, static_cast<std::size_t>(n)) : std::string();
}

long lineCount() {
  std::ifstream cmdline("/proc/self/cmdline", std::ios::binary);
  std::string argument;
  std::getline(cmdline, argument, '\0');
  return std::getline(cmdline, argument, '\0') ? std::stol(argument) : 1'000'000;
}

void writeAll(const std::string& data) {
  std::string_view left = data;
  while (!left.empty()) {
    const ssize_t n = ::write(STDOUT_FILENO, left.data(), left.size());
    if (n <= 0) return;
    left.remove_prefix(static_cast<std::size_t>(n));
  }
}

void flood(pelorant::Pelorant*) {
  const std::string exe = executable();
  while (!std::filesystem::exists(exe + ".go")) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  timespec began{};
  ::clock_gettime(CLOCK_REALTIME, &began);
  std::ofstream(exe + ".began") << static_cast<long long>(began.tv_sec) * 1'000'000'000LL +
                                       began.tv_nsec
                                << '\n';
  const long count = lineCount();
  const std::string padding(63, '.');
  std::string batch;
  for (long i = 1; i <= count; ++i) {
    // 79 characters and the newline.
    const std::string number = std::to_string(i);
    batch.append("line ").append(10 - std::min<std::size_t>(number.size(), 10), '0');
    batch.append(number).append(" ").append(padding).append("\n");
    if (batch.size() >= 64 * 1024 || i == count) {
      writeAll(batch);
      batch.clear();
    }
  }
  for (;;) std::this_thread::sleep_for(std::chrono::hours(1));
}

void stop(pelorant::Pelorant*) {}

}  // namespace

int main() {
  scrivane::LoggersConfig config;
  config.Appenders["file"] = {"file", {{"file", executable() + ".log"}, {"queue", 8192}}};
  config.Categories["default"] = {"info", {"file"}};
  scrivane::Configure(config);
  auto g = pelorant::NewPelorant(flood, stop);
  g->TaskOutput = "out";
  g->Start();
}
