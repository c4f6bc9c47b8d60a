// Formatting events into lines of a log file, and the file appender made of
// that sink and the asynchronous layer.
#include "outputs/file/file_sink.h"

#include <algorithm>
#include <string>

#include "async/queued_appender.h"
#include "async/ring.h"
#include "format/layout.h"
#include "outputs/repeat_summary.h"

namespace scrivane::detail {
namespace {

// The room an ordinary line takes in the writer's batch, for what the
// batch keeps allocated.
constexpr std::size_t ordinaryLineBytes = 256;

// While callers keep the queue busy, the writer gathers the lines of
// several batches into one write, up to this much text.
constexpr std::size_t gatherLimitBytes = 64 * 1024;

// A rotating file stops gathering at an eighth of its size (the last take
// of the queue may bring a little more), so a write takes a file only a
// little beyond it.
std::size_t gatherBytesOf(const FileOptions& options) {
  if (options.maxSize == 0) return gatherLimitBytes;
  return static_cast<std::size_t>(std::min<uint64_t>(gatherLimitBytes, options.maxSize / 8));
}

}  // namespace

FileSink::FileSink(const FileOptions& options)
    : form_(lineFormOf(options)),
      keptBatchBytes_(std::max(EventRing::keptBytes, options.queue * ordinaryLineBytes)),
      file_(options) {}

void FileSink::add(const LogEvent& event) {
  if (!file_.isOpen()) return;
  appendLine(batch_.text, event, form_);
  batch_.endLine();
}

std::optional<Sink::Clock::time_point> FileSink::write() {
  // A failed write loses this batch only; the next one is tried anew.
  file_.write(batch_);
  batch_.clear();
  // A burst of large lines gives its memory back.
  if (batch_.text.capacity() > keptBatchBytes_) std::string().swap(batch_.text);
  return std::nullopt;
}

std::shared_ptr<LoggerAppender> makeFileAppender(const LogAppenderConfig& appenderConfig) {
  const FileOptions options = readFileOptions(appenderConfig.Options).options;
  QueueOptions queue;
  queue.name = options.path;
  queue.threadName = "scrivane-file";
  queue.queue = options.queue;
  queue.queueBytes = options.queueBytes;
  queue.flushOn = options.flushOn;
  queue.gatherBytes = gatherBytesOf(options);
  queue.callersMayWrite = true;
  return withRepeatSummary(
      makeQueuedAppender(std::make_unique<FileSink>(options), std::move(queue)), options.repeats);
}

}  // namespace scrivane::detail
