#include "file.h"

#include <pthread.h>
#include <unistd.h>

#include <csignal>
#include <cstdlib>
#include <vector>

#include "format.h"

namespace scrivane::detail {
namespace {

// Every signal blocked in the calling thread for its lifetime; a thread
// started meanwhile begins with all of them blocked, so no signal sent to
// the process can land on it, not even before its first instruction.
class AllSignalsBlocked {
 public:
  AllSignalsBlocked() {
    sigset_t all;
    sigfillset(&all);
    pthread_sigmask(SIG_BLOCK, &all, &previous_);
  }
  AllSignalsBlocked(const AllSignalsBlocked&) = delete;
  AllSignalsBlocked& operator=(const AllSignalsBlocked&) = delete;
  ~AllSignalsBlocked() { pthread_sigmask(SIG_SETMASK, &previous_, nullptr); }

 private:
  sigset_t previous_{};
};

// The appenders to close at exit. Never destroyed, like the registry, so
// that it outlives every thread that might still make an appender.
struct LiveAppenders {
  struct Entry {
    std::weak_ptr<FileAppender> appender;
    pid_t owner;  // a forked child has the entry but not the writer thread
  };
  std::mutex mutex;
  std::vector<Entry> entries;
};

void closeLiveAppenders();

LiveAppenders& liveAppenders() {
  static LiveAppenders* const live = [] {
    auto* made = std::make_unique<LiveAppenders>().release();
    // Registered on first use, after the statics made before it, so the
    // lines go out before those statics are destroyed.
    std::atexit(closeLiveAppenders);
    return made;
  }();
  return *live;
}

void closeLiveAppenders() {
  LiveAppenders& live = liveAppenders();
  std::vector<std::shared_ptr<FileAppender>> open;
  {
    const std::scoped_lock lock(live.mutex);
    const pid_t self = ::getpid();
    for (const auto& entry : live.entries) {
      if (entry.owner != self) continue;
      if (auto appender = entry.appender.lock()) {
        open.push_back(std::move(appender));
      }
    }
  }
  for (const auto& appender : open) appender->Close();
}

void keepForExit(const std::shared_ptr<FileAppender>& appender) {
  LiveAppenders& live = liveAppenders();
  const std::scoped_lock lock(live.mutex);
  std::erase_if(live.entries,
                [](const auto& entry) { return entry.appender.expired(); });
  live.entries.push_back({appender, ::getpid()});
}

}  // namespace

FileAppender::FileAppender(const FileOptions& options)
    : filePath(options.path), file(options) {}

void FileAppender::start() {
  const AllSignalsBlocked blocked;
  writer = std::jthread([this] { run(); });
  // Named here rather than by the thread, so the name is there on return.
  pthread_setname_np(writer.native_handle(), "scrivane-file");
}

void FileAppender::Append(const LogEvent& event) {
  if (stopChan.stop_requested()) return;
  lchan.push(event, stopChan);
}

void FileAppender::Close() {
  const std::scoped_lock lock(closing);
  stopChan.request_stop();
  lchan.wake();
  if (writer.joinable()) writer.join();
  file.close();
}

void FileAppender::run() {
  // Each event is formatted as it is taken, straight from its slot; the
  // lines taken together go out in one write.
  LineBatch batch;
  const auto format = [&](const LogEvent& event) {
    if (!file.isOpen()) return;
    formatTo(batch.text, event);
    batch.endLine();
  };
  while (lchan.takeAll(stopChan, format) > 0) {
    // A failed write loses this batch only; the next one is tried anew.
    file.write(batch);
    batch.clear();
  }
}

std::shared_ptr<LoggerAppender> makeFileAppender(
    const LogAppenderConfig& appenderConfig) {
  auto appender =
      std::make_shared<FileAppender>(readFileOptions(appenderConfig.Options).options);
  appender->start();
  keepForExit(appender);
  return appender;
}

}  // namespace scrivane::detail
