// Test helpers for the appenders that send to a log server: a logger of the
// test's own configured with one such appender, and the lines of a burst.
#pragma once

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include "scrivane/scrivane.h"

namespace testing_support {

// An identifier no other test process uses, so that a test picks out its own
// lines at a server.
inline std::string uniqueIdentifier(const std::string& prefix) {
  return prefix + "-" + std::to_string(::getpid());
}

// Configures `category` to log at trace to one appender of `type`. A
// category's logger is made once: a test that configures anew names another.
inline scrivane::Logger& serverLogger(const std::string& type,
                                      decltype(scrivane::LogAppenderConfig::Options) options,
                                      const std::string& category = "net") {
  scrivane::LoggersConfig config;
  config.Appenders["out-" + category] = {type, std::move(options)};
  config.Categories[category] = {"trace", {"out-" + category}};
  scrivane::Configure(config);
  return scrivane::GetLogger(category);
}

// `threads` threads each log `perThread` lines "T I" (thread, index) at Info.
inline void logFromThreads(scrivane::Logger& logger, int threads, int perThread) {
  std::vector<std::jthread> loggers;
  for (int t = 0; t < threads; ++t) {
    loggers.emplace_back([&logger, t, perThread] {
      for (int i = 0; i < perThread; ++i) logger.Info(t, i);
    });
  }
}

// Whether the messages "T I" hold every line of each thread once, in order.
template <class Messages>
std::string perThreadOrderProblem(const Messages& messages, int threads, int perThread) {
  std::vector<int> next(static_cast<std::size_t>(threads), 0);
  for (const std::string& message : messages) {
    const auto blank = message.find(' ');
    if (blank == std::string::npos) return "an unexpected message: " + message;
    int t = -1;
    int i = -1;
    if (std::sscanf(message.c_str(), "%d %d", &t, &i) != 2)
      return "an unexpected message: " + message;
    if (t < 0 || t >= threads) return "an unexpected thread: " + message;
    if (i != next[static_cast<std::size_t>(t)]) {
      return "thread " + std::to_string(t) + ": expected line " +
             std::to_string(next[static_cast<std::size_t>(t)]) + ", got " + std::to_string(i);
    }
    ++next[static_cast<std::size_t>(t)];
  }
  for (int t = 0; t < threads; ++t) {
    if (next[static_cast<std::size_t>(t)] != perThread) {
      return "thread " + std::to_string(t) + " delivered " +
             std::to_string(next[static_cast<std::size_t>(t)]) + " lines";
    }
  }
  return "";
}

// Logs `count` lines "away N" and returns the longest any one call took: a
// server that is away must never hold its callers.
inline std::chrono::steady_clock::duration slowestOfLinesWhileAway(scrivane::Logger& logger,
                                                                   int count) {
  auto slowest = std::chrono::steady_clock::duration::zero();
  for (int i = 0; i < count; ++i) {
    const auto start = std::chrono::steady_clock::now();
    logger.Info("away", i);
    slowest = std::max(slowest, std::chrono::steady_clock::now() - start);
  }
  return slowest;
}

}  // namespace testing_support
