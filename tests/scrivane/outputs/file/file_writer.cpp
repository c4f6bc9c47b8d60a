// Logs numbered lines through a file appender, then ends as it is told; the
// file appender's tests run it as a separate process.
//
//   scrivane_file_writer path=FILE [count=N] [tag=T] [threads=K] [big=BYTES]
//                        [end=return|exit] [racer=1] [announce=1] [probe=1]
//                        [max_size=BYTES] [max_files=N] [children=K] [daemon=1]
//                        [global=1] [flush_on=LEVEL] [kill=1]
//
// Line i reads "T i PAYLOAD" (category "writer", level INFO), PAYLOAD being
// i % 61 + 1 copies of T's first letter. With threads=K, K threads log
// count lines each, thread k with the tag T followed by k. big=BYTES logs one line of that
// many 'x' first. racer=1 starts a thread that logs tag "r" lines until the
// process is gone. announce=1 writes "queued\n" to standard output once
// every line is handed over. probe=1 only exits with status 0. max_size and
// max_files are the appender's options of those names.
//
// children=K forks K children before the program logs; child k logs count
// lines tagged "c" followed by k and exits, and the program fails unless
// each ends cleanly within 20 s. daemon=1 logs the lines, calls daemon(3)
// (whose parent ends with _exit), writes "pid N" to standard output and
// logs count lines tagged "e" in the daemon. global=1 has a global's
// destructor log the line "g 0 PAYLOAD" after the program ends. flush_on is
// the file appender's option. kill=1 logs eight lines of 1 MiB of 'k' and
// "killed" at ERROR after the lines, then kills the program with SIGKILL.
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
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

// Made before main, so destroyed after the library's at-exit handlers.
struct LogsWhenDestroyed {
  bool armed = false;
  ~LogsWhenDestroyed() {
    if (armed) scrivane::GetLogger("writer").Info("g", 0, payloadOf("g", 0));
  }
} lateLogger;

// True when every child ended with status 0 within the limit; the others
// are killed.
bool reapChildren(std::vector<pid_t> children) {
  bool clean = true;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (!children.empty() && std::chrono::steady_clock::now() < deadline) {
    std::erase_if(children, [&](pid_t child) {
      int status = 0;
      if (::waitpid(child, &status, WNOHANG) != child) return false;
      clean = clean && WIFEXITED(status) && WEXITSTATUS(status) == 0;
      return true;
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  for (const pid_t child : children) {
    std::cerr << "child " << child << " still runs\n";
    ::kill(child, SIGKILL);
    ::waitpid(child, nullptr, 0);
  }
  return clean && children.empty();
}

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
  if (const std::string level = value("flush_on", ""); !level.empty()) {
    config.Appenders["file"].Options["flush_on"] = level;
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
  lateLogger.armed = value("global", "") == "1";
  std::vector<pid_t> children;
  for (int k = 0; k < std::stoi(value("children", "0")); ++k) {
    const pid_t child = ::fork();
    if (child == 0) {
      std::string childTag = "c";
      childTag += std::to_string(k);
      logLines(childTag);
      std::exit(0);
    }
    if (child > 0) children.push_back(child);
  }
  if (value("daemon", "") == "1") {
    logLines(tag);
    if (::daemon(1, 1) != 0) return 1;
    std::cout << "pid " << ::getpid() << std::endl;
    logLines("e");
    return 0;
  }
  if (const int threads = std::stoi(value("threads", "1")); threads > 1) {
    std::vector<std::jthread> workers;
    for (int k = 0; k < threads; ++k) workers.emplace_back(logLines, tag + std::to_string(k));
  } else {
    logLines(tag);
  }

  if (!children.empty() && !reapChildren(children)) return 1;
  if (value("kill", "") == "1") {
    // Megabytes queued ahead of it keep the writer busy past the call.
    for (int i = 0; i < 8; ++i) log.Info(std::string(std::size_t{1} << 20, 'k'));
    log.Error("killed");
    ::kill(::getpid(), SIGKILL);
  }
  if (value("announce", "") == "1") std::cout << "queued" << std::endl;
  if (value("end", "return") == "exit") endByExit();
  return 0;
}
