// What the line drivers share: their command line, the heartbeat's values,
// and the timing of one run from the first call until every line is out.
//
// A driver writes one result line on standard error ("nanoseconds N"),
// since its standard output may be the very stream it measures.
#pragma once

#include <sys/stat.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <latch>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace bench {

// The line every driver writes, up to its value; the newline follows it.
inline constexpr std::string_view heartbeatHead =
    "[0000-00-00 00:00:00] task : DEBUG - task running: ";

struct Run {
  std::string mode;  // what the driver writes to, as it names it
  std::string path;  // the file, for a file mode
  int threads = 1;
  std::int64_t lines = 1'000'000;
  bool toFile() const { return !path.empty(); }
};

// "MODE PATH THREADS LINES" for a file mode, "console LINES" otherwise.
inline Run parseRun(int argc, char** argv, std::string_view usage) {
  Run run;
  const auto fail = [&] {
    std::fprintf(stderr, "usage: %s %.*s\n", argv[0], static_cast<int>(usage.size()), usage.data());
    std::exit(2);
  };
  if (argc < 2) fail();
  run.mode = argv[1];
  if (run.mode == "console") {
    if (argc != 3) fail();
    run.lines = std::atoll(argv[2]);
  } else {
    if (argc != 5) fail();
    run.path = argv[2];
    run.threads = std::atoi(argv[3]);
    run.lines = std::atoll(argv[4]);
  }
  if (run.threads < 1 || run.lines < 1) fail();
  return run;
}

inline std::uint64_t decimalDigits(std::int64_t value) {
  std::uint64_t digits = 1;
  for (; value >= 10; value /= 10) ++digits;
  return digits;
}

// The size of the file once it holds the lines of values 0 .. lines-1.
inline std::uint64_t expectedBytes(std::int64_t lines) {
  std::uint64_t bytes = 0;
  for (std::int64_t value = 0; value < lines; ++value) {
    bytes += heartbeatHead.size() + decimalDigits(value) + 1;
  }
  return bytes;
}

inline std::uint64_t fileSize(const std::string& path) {
  struct stat status {};
  return ::stat(path.c_str(), &status) == 0 ? static_cast<std::uint64_t>(status.st_size) : 0;
}

// Polls rather than asks the library, so every library is judged by what
// another process would see in the file.
inline bool awaitFileSize(const std::string& path, std::uint64_t bytes) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::minutes(1);
  while (fileSize(path) < bytes) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::microseconds(20));
  }
  return true;
}

// Logs values 0 .. lines-1, split in runs over `threads` threads, which
// start together. Returns the callers' time: from their start until the
// last call returned.
template <class Log>
std::chrono::nanoseconds timeCalls(int threadCount, std::int64_t lines, Log& log) {
  std::latch go(1);
  std::vector<std::jthread> threads;
  const std::int64_t share = lines / threadCount;
  for (int t = 0; t < threadCount; ++t) {
    const std::int64_t first = share * t;
    const std::int64_t last = t + 1 == threadCount ? lines : first + share;
    threads.emplace_back([&go, &log, first, last] {
      go.wait();
      for (std::int64_t value = first; value < last; ++value) log(value);
    });
  }
  const auto started = std::chrono::steady_clock::now();
  go.count_down();
  for (auto& thread : threads) thread.join();
  return std::chrono::steady_clock::now() - started;
}

// The same lines; `flush` runs once the threads are done. The time spans
// from their start until every line is in the file (or written, for the
// console); negative when the file never got them all.
template <class Log, class Flush>
std::int64_t timeLines(const Run& run, Log log, Flush flush) {
  const std::uint64_t bytes = run.toFile() ? expectedBytes(run.lines) : 0;
  const auto started = std::chrono::steady_clock::now();
  timeCalls(run.threads, run.lines, log);
  flush();
  if (run.toFile() && !awaitFileSize(run.path, bytes)) return -1;
  const auto took = std::chrono::steady_clock::now() - started;
  return std::chrono::duration_cast<std::chrono::nanoseconds>(took).count();
}

// Checks the file holds exactly the lines, each of the heartbeat's shape
// (the time stamp aside), so that no figure comes from a run that wrote
// something else.
inline bool fileHoldsHeartbeats(const std::string& path, std::int64_t lines) {
  std::ifstream in(path);
  std::int64_t count = 0;
  for (std::string line; std::getline(in, line); ++count) {
    if (line.size() <= heartbeatHead.size() || line.front() != '[') return false;
    constexpr std::size_t stamp = 21;  // "[YYYY-MM-DD HH:MM:SS]"
    if (line.compare(stamp, heartbeatHead.size() - stamp, heartbeatHead.substr(stamp)) != 0) {
      return false;
    }
  }
  return count == lines;
}

// Reports the run and tells the exit status.
inline int report(const Run& run, std::int64_t nanoseconds) {
  if (nanoseconds < 0) {
    std::fprintf(stderr, "%s: the file never held all %lld lines\n", run.mode.c_str(),
                 static_cast<long long>(run.lines));
    return 1;
  }
  if (run.toFile() && !fileHoldsHeartbeats(run.path, run.lines)) {
    std::fprintf(stderr, "%s: the file holds other lines than the heartbeats\n", run.mode.c_str());
    return 1;
  }
  std::fprintf(stderr, "nanoseconds %lld\n", static_cast<long long>(nanoseconds));
  return 0;
}

}  // namespace bench
