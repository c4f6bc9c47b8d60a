// The CPU a process spends per line at a steady, moderate rate, for our file
// appender and for the plain design beside it: a sleeping writer thread,
// woken for each line, that formats it with snprintf and writes it with one
// write(2). Both run in this process, one just after the other, and each
// figure is the process's CPU time per line beyond what the paced loop alone
// costs, so the machine's own cost of a wake-up counts for both alike.
//
//   bench_scrivane_paced DIR [SECONDS] [ROUNDS]
//
// Prints, for each rate, one line on standard output:
//   "rate R plain_ns P ours_ns O ratio O/P"   (medians over the rounds)
#include <fcntl.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <deque>
#include <filesystem>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "scrivane/scrivane.h"

namespace {

using Clock = std::chrono::system_clock;

std::int64_t processCpuNanoseconds() {
  timespec now{};
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &now);
  return std::int64_t{now.tv_sec} * 1'000'000'000 + now.tv_nsec;
}

// Calls `log` `lines` times at `rate` lines per second, then lets the writers
// finish; returns the process's CPU time per line in nanoseconds.
template <class Log>
double cpuPerLine(int rate, std::int64_t lines, Log log) {
  const std::int64_t period = 1'000'000'000 / rate;
  timespec next{};
  clock_gettime(CLOCK_MONOTONIC, &next);
  const std::int64_t started = processCpuNanoseconds();
  for (std::int64_t value = 0; value < lines; ++value) {
    next.tv_nsec += period;
    while (next.tv_nsec >= 1'000'000'000) {
      next.tv_nsec -= 1'000'000'000;
      ++next.tv_sec;
    }
    while (clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &next, nullptr) != 0) {
    }
    log(value);
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(50));  // the last line is written
  return static_cast<double>(processCpuNanoseconds() - started) / static_cast<double>(lines);
}

// The plain design.
class PlainWriter {
 public:
  explicit PlainWriter(const std::string& path)
      : fd_(::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644)),
        thread_([this] { run(); }) {}
  PlainWriter(const PlainWriter&) = delete;
  PlainWriter& operator=(const PlainWriter&) = delete;
  ~PlainWriter() {
    {
      const std::scoped_lock lock(mutex_);
      stop_ = true;
    }
    woken_.notify_one();
    thread_.join();
    ::close(fd_);
  }

  void log(std::int64_t value) {
    {
      const std::scoped_lock lock(mutex_);
      queue_.emplace_back(Clock::now(), value);
    }
    woken_.notify_one();
  }

 private:
  void run() {
    std::unique_lock lock(mutex_);
    for (;;) {
      woken_.wait(lock, [this] { return stop_ || !queue_.empty(); });
      if (queue_.empty()) return;
      const auto [time, value] = queue_.front();
      queue_.pop_front();
      lock.unlock();
      const std::time_t seconds = Clock::to_time_t(time);
      std::tm local{};
      localtime_r(&seconds, &local);
      char line[128];
      const int size = std::snprintf(
          line, sizeof line, "[%04d-%02d-%02d %02d:%02d:%02d] task : DEBUG - task running: %lld\n",
          local.tm_year + 1900, local.tm_mon + 1, local.tm_mday, local.tm_hour, local.tm_min,
          local.tm_sec, static_cast<long long>(value));
      if (::write(fd_, line, static_cast<std::size_t>(size)) < 0) std::perror("write");
      lock.lock();
    }
  }

  const int fd_;
  std::mutex mutex_;
  std::condition_variable woken_;
  std::deque<std::pair<Clock::time_point, std::int64_t>> queue_;
  bool stop_ = false;
  std::thread thread_;
};

// A logger of a category of its own, with a file appender of its own.
scrivane::Logger& freshFileLogger(const std::string& path) {
  static int made = 0;
  const std::string name = "task" + std::to_string(++made);
  scrivane::LoggersConfig config;
  config.Appenders[name] = {"file", {{"file", path}}};
  config.Categories[name] = {"debug", {name}};
  scrivane::Configure(config);
  return scrivane::GetLogger(name);
}

double median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  return values[values.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2 || argc > 4) {
    std::fprintf(stderr, "usage: %s DIR [SECONDS] [ROUNDS]\n", argv[0]);
    return 2;
  }
  const std::filesystem::path dir = argv[1];
  const double seconds = argc > 2 ? std::atof(argv[2]) : 2.0;
  const int rounds = argc > 3 ? std::atoi(argv[3]) : 3;
  if (seconds <= 0 || rounds < 1) {
    std::fprintf(stderr, "SECONDS and ROUNDS must be positive\n");
    return 2;
  }
  const std::string oursPath = (dir / "paced-ours.log").string();
  const std::string plainPath = (dir / "paced-plain.log").string();

  for (const int rate : {1000, 10000}) {
    const auto lines = static_cast<std::int64_t>(rate * seconds);
    std::vector<double> plain;
    std::vector<double> ours;
    for (int round = 0; round < rounds; ++round) {
      const double alone = cpuPerLine(rate, lines, [](std::int64_t) {});
      {
        PlainWriter writer(plainPath);
        plain.push_back(cpuPerLine(rate, lines, [&](std::int64_t v) { writer.log(v); }) - alone);
      }
      // A fresh appender, as the plain design's writer is fresh: both threads
      // start just before their run.
      auto& log = freshFileLogger(oursPath);
      ours.push_back(
          cpuPerLine(rate, lines, [&](std::int64_t v) { log.Debug("task running:", v); }) - alone);
      log.appenders.at(0)->Close();
    }
    const double plainNs = median(plain);
    const double oursNs = median(ours);
    std::printf("rate %d plain_ns %.0f ours_ns %.0f ratio %.2f\n", rate, plainNs, oursNs,
                oursNs / plainNs);
    std::fflush(stdout);
  }
  std::filesystem::remove(oursPath);
  std::filesystem::remove(plainPath);
  return 0;
}
