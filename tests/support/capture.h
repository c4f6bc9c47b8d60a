// Test helpers: an appender that records events, and a capture of what a
// block of code writes to standard output or error.
#pragma once

#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "scrivane/scrivane.h"

namespace testing_support {

class RecordingAppender final : public scrivane::LoggerAppender {
 public:
  void Append(const scrivane::LogEvent& event) override {
    const std::scoped_lock lock(mutex_);
    events_.push_back(event);
  }
  void Close() override {}
  std::string GetName() override { return "recording"; }

  std::vector<scrivane::LogEvent> events() const {
    const std::scoped_lock lock(mutex_);
    return events_;
  }

 private:
  mutable std::mutex mutex_;
  std::vector<scrivane::LogEvent> events_;
};

// A recording appender, the only one of `category`, which logs at `level`.
inline std::shared_ptr<RecordingAppender> recordCategory(const std::string& category,
                                                         const std::string& level = "trace") {
  auto appender = std::make_shared<RecordingAppender>();
  const std::string type = "recording." + category;
  scrivane::RegistAppender(type,
                           [appender](const scrivane::LogAppenderConfig&) { return appender; });
  scrivane::LoggersConfig config;
  config.Appenders[category] = {type, {}};
  config.Categories[category] = {level, {category}};
  scrivane::Configure(config);
  return appender;
}

// What a forked child that runs `body` and then exits as a program ends
// (std::exit(0): atexit handlers and static destructors run) wrote to its
// standard output, and its wait status.
struct ChildRun {
  std::string out;
  int status = 0;
};
inline ChildRun runInChildThenExit(const std::function<void()>& body) {
  ChildRun run;
  int pipe[2];
  if (::pipe(pipe) != 0) return run;
  const pid_t child = ::fork();
  if (child == 0) {
    ::dup2(pipe[1], STDOUT_FILENO);
    body();
    std::exit(0);
  }
  ::close(pipe[1]);
  char chunk[4096];
  for (ssize_t n; (n = ::read(pipe[0], chunk, sizeof chunk)) > 0;) {
    run.out.append(chunk, static_cast<std::size_t>(n));
  }
  ::close(pipe[0]);
  if (child > 0) ::waitpid(child, &run.status, 0);
  return run;
}

// What `body` wrote to file descriptor `fd`.
inline std::string captureOutput(int fd, const std::function<void()>& body) {
  std::FILE* sink = std::tmpfile();
  const int saved = ::dup(fd);
  ::dup2(::fileno(sink), fd);
  body();
  ::dup2(saved, fd);
  ::close(saved);
  std::string text;
  std::rewind(sink);
  for (int c; (c = std::fgetc(sink)) != EOF;) text += static_cast<char>(c);
  std::fclose(sink);
  return text;
}

inline std::string captureStdout(const std::function<void()>& body) {
  return captureOutput(STDOUT_FILENO, body);
}
inline std::string captureStderr(const std::function<void()>& body) {
  return captureOutput(STDERR_FILENO, body);
}

}  // namespace testing_support
