// The file appender: callers hand their events to a writer thread, which
// formats them and appends them to one file.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <thread>

#include "appender_options.h"
#include "log_file.h"
#include "ring.h"
#include "scrivane/scrivane.h"

namespace scrivane::detail {

// Lines keep the order of Append. The writer gathers what it takes into one
// write request while further events keep waiting, and writes the moment
// none wait, so a line is in the file as soon as that write returns.
//
// Without a writer thread (none could be started, or the program is past
// its at-exit close) each line is written on the caller's thread, one
// caller at a time. A forked child starts a writer of its own at its first
// Append; what the parent had queued is the parent's to write.
class FileAppender final : public LoggerAppender {
 public:
  // Creates the missing directories and opens the file (see LogFile).
  explicit FileAppender(const FileOptions& options);
  ~FileAppender() override { Close(); }

  // Starts the writer, or writes directly when no thread can be made.
  void start();

  // Waits while "queue" events wait; returns at once after Close. A call at
  // the "flush_on" level or a more severe one returns once its line is
  // written.
  void Append(const LogEvent& event) override;
  // Writes every waiting event, then ends the writer and closes the file.
  // Safe from several threads; later calls do nothing.
  void Close() override;
  std::string GetName() override { return filePath; }
  // Waits, at most `flushLimit`, until the writer has written (or tried to
  // write) every event queued before the call.
  void Flush() override;

  // At exit: writes every waiting event and ends the writer, but keeps the
  // file open, so that later lines (static destructors, late threads) are
  // written directly.
  void endQueue();

  // Around fork(), on the forking thread: before it, gives the writer a
  // moment to write what is queued (a parent may end with _exit right after
  // the fork) and holds every lock, so the child's copy is consistent.
  void prepareFork();
  void resumeParentAfterFork();
  void resumeChildAfterFork();

 private:
  enum class Mode : uint8_t {
    Unstarted,  // no writer yet in this process
    Queued,     // the writer thread writes
    Direct,     // callers write, one at a time
    Closed,     // lines are dropped
  };

  void appendOutsideQueue(const LogEvent& event);
  void startLocked();
  void endWriterLocked();
  void writeDirectly(const LogEvent& event);
  bool mustFlush(const LogEvent& event) const {
    return flushOn && event.Level <= *flushOn;
  }
  // The writer goes on gathering lines into `batch`, begun at `begun`,
  // rather than write it now.
  bool gathers(const EventRing& ring, const LineBatch& batch,
               std::chrono::steady_clock::time_point begun) const;
  void run(EventRing& ring);

  const std::string filePath;
  const std::optional<int64_t> flushOn;
  const std::size_t queue;
  // What the writer's batch may keep allocated between batches: a long
  // queue's full batch of ordinary lines, but never a burst of large ones.
  const std::size_t keptBatchBytes;
  // How much the writer gathers into one write while lines keep arriving.
  const std::size_t gatherBytes;
  const Layout layout;
  std::atomic<Mode> mode{Mode::Unstarted};
  std::stop_source stopChan;
  std::mutex lifecycle;  // starts, ends and direct writes
  std::mutex fileUse;    // formatting and writing, so a fork finds neither under way
  LogFile file;
  std::unique_ptr<EventRing> lchan;
  std::unique_ptr<std::jthread> writer;
  // A forked child's copies of its parent's ring and writer: another parent
  // thread may have been filling a slot, and the thread is not the child's,
  // so they are kept as they are, never freed or joined.
  EventRing* parentsRing = nullptr;
  std::jthread* parentsWriter = nullptr;
};

// Option "file" is the path, used as given when it is text (an empty text
// opens nothing, so every line is dropped). Without the option, or when it
// holds a value of another kind, the path is "default.log". Other options:
// see FileOptions.
//
// Appenders made here are switched to direct writes by an at-exit handler,
// so that lines still queued when the program ends are written, and later
// ones too; fork handlers keep them working in a child.
std::shared_ptr<LoggerAppender> makeFileAppender(
    const LogAppenderConfig& appenderConfig);

}  // namespace scrivane::detail
