// Logs lines through one journal or syslog appender, then returns from main;
// the tests of those appenders' memory, end and name lookups run it as a
// process of its own.
//
//   scrivane_server_writer TYPE [count=N] [size=BYTES] [big=BYTES] [KEY=VALUE]...
//
// Every KEY=VALUE but count, size and big is an option of the appender, a
// value of digits an integer. Line i (category "writer", level INFO) reads
// "i xxx...", padded with 'x' to `size` bytes. big=BYTES logs one message of
// that many 'y' first, made before the measure starts and handed over, not
// copied. Before it returns from main it prints to standard output
//   slowest_call_us=N  the longest that one call took
//   growth_kib=N       the peak of its resident memory while it logged and
//                      flushed, beyond what it held once the first line
//                      (or the big message) was written: what one line
//                      costs is in it then
//   returning_ns=N     the monotonic clock as main returns
#include <sys/types.h>
#include <time.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <fstream>
#include <iostream>
#include <map>
#include <string>
#include <string_view>

#include "scrivane/scrivane.h"

namespace {

// A field of /proc/self/status in kibibytes ("VmRSS", "VmHWM").
long statusKib(std::string_view field) {
  std::ifstream status("/proc/self/status");
  for (std::string line; std::getline(status, line);) {
    if (line.starts_with(field) && line.size() > field.size() && line[field.size()] == ':') {
      return std::stol(line.substr(field.size() + 1));
    }
  }
  return -1;
}

bool digits(std::string_view text) {
  return !text.empty() && std::ranges::all_of(text, [](char c) { return c >= '0' && c <= '9'; });
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::cerr << "usage: scrivane_server_writer TYPE [KEY=VALUE]...\n";
    return 2;
  }
  std::map<std::string, std::string, std::less<>> args;
  scrivane::LogAppenderConfig appender{argv[1], {}};
  for (int i = 2; i < argc; ++i) {
    const std::string_view arg = argv[i];
    const auto equals = arg.find('=');
    if (equals == std::string_view::npos) {
      std::cerr << "expected KEY=VALUE, got " << arg << '\n';
      return 2;
    }
    const std::string key(arg.substr(0, equals));
    const std::string value(arg.substr(equals + 1));
    if (key == "count" || key == "size" || key == "big") {
      args[key] = value;
    } else if (digits(value)) {
      appender.Options[key] = int64_t{std::stoll(value)};
    } else {
      appender.Options[key] = value;
    }
  }
  const auto number = [&](std::string_view key) {
    const auto found = args.find(key);
    return found != args.end() ? std::stol(found->second) : 0L;
  };

  scrivane::LoggersConfig config;
  config.Appenders["server"] = appender;
  config.Categories["writer"] = {"info", {"server"}};
  scrivane::Configure(config);
  auto& log = scrivane::GetLogger("writer");

  auto slowest = std::chrono::steady_clock::duration::zero();
  const auto timed = [&](auto&& call) {
    const auto start = std::chrono::steady_clock::now();
    call();
    slowest = std::max(slowest, std::chrono::steady_clock::now() - start);
  };
  const auto size = static_cast<std::size_t>(number("size"));
  const auto logLine = [&](long i) {
    std::string line = std::to_string(i) + ' ';
    line.resize(std::max(size, line.size()), 'x');
    timed([&] { log.Info(std::move(line)); });
  };
  std::string big(static_cast<std::size_t>(number("big")), 'y');
  if (big.empty() && number("count") > 0) {
    logLine(0);
    scrivane::Flush();
  }
  // The peak is measured from here: /proc/PID/clear_refs value 5 resets it.
  std::ofstream("/proc/self/clear_refs") << "5";
  const long before = statusKib("VmRSS");
  if (!big.empty()) timed([&] { log.Info(std::move(big)); });
  for (long i = big.empty() ? 1 : 0; i < number("count"); ++i) logLine(i);
  scrivane::Flush();
  std::cout << "slowest_call_us="
            << std::chrono::duration_cast<std::chrono::microseconds>(slowest).count() << '\n'
            << "growth_kib=" << statusKib("VmHWM") - before << '\n';
  timespec now{};
  ::clock_gettime(CLOCK_MONOTONIC, &now);
  std::cout << "returning_ns=" << int64_t{now.tv_sec} * 1'000'000'000 + now.tv_nsec << std::endl;
  return 0;
}
