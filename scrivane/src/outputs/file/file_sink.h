// The file output: a sink that formats events into lines and appends them
// to one log file, under the asynchronous layer.
#pragma once

#include <cstddef>
#include <memory>
#include <optional>

#include "async/sink.h"
#include "outputs/file/file_options.h"
#include "outputs/file/log_file.h"
#include "scrivane/scrivane.h"

namespace scrivane::detail {

// Formats each event in its layout; a write appends the lines gathered in
// one write request (see LogFile for what a write does).
class FileSink final : public Sink {
 public:
  // Creates the missing directories and opens the file (see LogFile).
  explicit FileSink(const FileOptions& options);

  void add(const LogEvent& event) override;
  std::size_t addedBytes() const override { return batch_.text.size(); }
  std::optional<Clock::time_point> write() override;
  // The lines a writer of the parent had gathered are the parent's to write.
  void forked() override { batch_.clear(); }
  void close() override { file_.close(); }

 private:
  const LineForm form_;
  // What the batch may keep allocated between writes: a long queue's full
  // batch of ordinary lines, but never a burst of large ones.
  const std::size_t keptBatchBytes_;
  LogFile file_;
  LineBatch batch_;
};

// Option "file" is the path, used as given when it is text (an empty text
// opens nothing, so every line is dropped). Without the option, or when it
// holds a value of another kind, the path is "default.log". Other options:
// see FileOptions. Lines are written by the writer of the asynchronous
// layer (queued_appender.h), which also keeps them through exit and fork.
std::shared_ptr<LoggerAppender> makeFileAppender(const LogAppenderConfig& appenderConfig);

}  // namespace scrivane::detail
