// Logs numbered lines through a file appender, then ends as it is told; the
// file appender's tests run it as a separate process.
//
//   scrivane_file_writer path=FILE [count=N] [tag=T] [threads=K] [big=BYTES]
//                        [end=return|exit] [racer=1] [announce=1] [probe=1]
//                        [max_size=BYTES] [max_files=N]
//
// Line i reads "T i PAYLOAD" (category "writer", level INFO), PAYLOAD being
// i % 61 + 1 copies of T's first letter. With threads=K, K threads log
// count lines each, thread k with the tag T followed by k. big=BYTES logs one line of that
// many 'x' first. racer=1 starts a thread that logs tag "r" lines until the
// process is gone. announce=1 writes "queued\n" to standard output once
// every line is handed over. probe=1 only exits with status 0. max_size and
// max_files are the appender's options of those names.
#include <cstdlib>
#include <iostream>
#include <map>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "scrivane/scrivane.h"

namespace {

std::string payloadOf(const std::string& tag, long i) {
  return std::string(static_cast<std::size_t>(i % 61 + 1), tag.at(0));
}

[[noreturn]] void endByExit() { std::exit(0); }

}  // namespace

int main(int argc, char** argv) {
  std::map<std::string, std::string, std::less<>> args;
  for (int i = 1; i < argc; ++i) {
    const std::string_view arg = argv[i];
    const auto equals = arg.find('=');
    if (equals == std::string_view::npos) {
      std::cerr << "expected key=value, got " << arg << '\n';
      return 2;
    }
    args.emplace(arg.substr(0, equals), arg.substr(equals + 1));
  }
  const auto value = [&](std::string_view key, std::string fallback) {
    const auto found = args.find(key);
    return found != args.end() ? found->second : fallback;
  };
  if (value("probe", "") == "1") return 0;

  scrivane::LoggersConfig config;
  config.Appenders["file"] = {"file", {{"file", value("path", "")}}};
  for (const std::string key : {"max_size", "max_files"}) {
    if (const std::string given = value(key, ""); !given.empty()) {
      config.Appenders["file"].Options[key] = int64_t{std::stoll(given)};
    }
  }
  config.Categories["writer"] = {"info", {"file"}};
  scrivane::Configure(config);
  auto& log = scrivane::GetLogger("writer");

  if (value("racer", "") == "1") {
    // Detached on purpose: it is still logging while the process exits.
    std::thread([&log] {
      const std::string tag = "r";
      for (long i = 0;; ++i) log.Info(tag, i, payloadOf(tag, i));
    }).detach();
  }
  if (const long big = std::stol(value("big", "0")); big > 0) {
    log.Info(std::string(static_cast<std::size_t>(big), 'x'));
  }
  const std::string tag = value("tag", "w");
  const long count = std::stol(value("count", "0"));
  const auto logLines = [&log, count](const std::string& lineTag) {
    for (long i = 0; i < count; ++i) log.Info(lineTag, i, payloadOf(lineTag, i));
  };
  if (const int threads = std::stoi(value("threads", "1")); threads > 1) {
    std::vector<std::jthread> workers;
    for (int k = 0; k < threads; ++k) workers.emplace_back(logLines, tag + std::to_string(k));
  } else {
    logLines(tag);
  }

  if (value("announce", "") == "1") std::cout << "queued" << std::endl;
  if (value("end", "return") == "exit") endByExit();
  return 0;
}
