// The file appender: callers hand their events to a writer thread, which
// formats them and appends them to one file.
#pragma once

#include <memory>
#include <mutex>
#include <stop_token>
#include <string>
#include <thread>

#include "appender_options.h"
#include "log_file.h"
#include "ring.h"
#include "scrivane/scrivane.h"

namespace scrivane::detail {

// Lines keep the order of Append, and each batch the writer takes goes out
// in one write request, so a line is in the file as soon as that write
// returns.
class FileAppender final : public LoggerAppender {
 public:
  // Creates the missing directories and opens the file (see LogFile).
  explicit FileAppender(const FileOptions& options);
  ~FileAppender() override { Close(); }

  // Starts the writer.
  void start();

  // Waits while ten events wait; returns at once after Close.
  void Append(const LogEvent& event) override;
  // Writes every waiting event, then ends the writer and closes the file.
  // Safe from several threads; later calls do nothing.
  void Close() override;
  std::string GetName() override { return filePath; }

 private:
  void run();

  const std::string filePath;
  EventRing lchan;
  LogFile file;
  std::stop_source stopChan;
  std::mutex closing;  // one Close joins the writer, the others wait for it
  std::jthread writer;
};

// Option "file" is the path, used as given when it is text (an empty text
// opens nothing, so every line is dropped). Without the option, or when it
// holds a value of another kind, the path is "default.log". Other options:
// see FileOptions.
//
// Appenders made here are closed by an at-exit handler, so that lines still
// queued when the program ends are written.
std::shared_ptr<LoggerAppender> makeFileAppender(
    const LogAppenderConfig& appenderConfig);

}  // namespace scrivane::detail
