#include "file.h"

#include <pthread.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <system_error>
#include <vector>

#include "layout.h"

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

// The room an ordinary line takes in the writer's batch, for what the
// batch keeps allocated.
constexpr std::size_t ordinaryLineBytes = 256;

// While callers keep the queue busy, the writer gathers the lines of
// several batches into one write, up to this much text and for at most this
// long since it took the first of them (well within a millisecond of the
// line's call); the moment nothing waits, it writes.
constexpr std::size_t gatherLimitBytes = 64 * 1024;
constexpr auto gatherLimitTime = std::chrono::microseconds(200);

// A rotating file gathers at most an eighth of its size, so a write takes a
// file only a little beyond it.
std::size_t gatherBytesOf(const FileOptions& options) {
  if (options.maxSize == 0) return gatherLimitBytes;
  return static_cast<std::size_t>(std::min<uint64_t>(gatherLimitBytes, options.maxSize / 8));
}

// How long a fork waits for the lines queued before it; a writer that
// cannot write (a full pipe, a hung disk) must not hold the fork for long.
constexpr auto forkDrainLimit = std::chrono::seconds(1);
// How long Flush waits for a writer that neither writes nor fails (a hung
// disk); a full disk fails at once.
constexpr auto flushLimit = std::chrono::seconds(5);

// The appenders to end at exit and to carry through a fork. Never
// destroyed, like the registry, so that it outlives every thread that might
// still make an appender.
struct LiveAppenders {
  std::mutex mutex;
  std::vector<std::weak_ptr<FileAppender>> entries;
  std::vector<std::shared_ptr<FileAppender>> forking;  // during a fork only
};

LiveAppenders& liveAppenders();

void endLiveQueues() {
  LiveAppenders& live = liveAppenders();
  std::vector<std::shared_ptr<FileAppender>> open;
  {
    const std::scoped_lock lock(live.mutex);
    for (const auto& entry : live.entries) {
      if (auto appender = entry.lock()) open.push_back(std::move(appender));
    }
  }
  for (const auto& appender : open) appender->endQueue();
}

void prepareFork() {
  LiveAppenders& live = liveAppenders();
  live.mutex.lock();
  for (const auto& entry : live.entries) {
    if (auto appender = entry.lock()) live.forking.push_back(std::move(appender));
  }
  for (const auto& appender : live.forking) appender->prepareFork();
}

template <class Resume>
void resumeAfterFork(Resume resume) {
  LiveAppenders& live = liveAppenders();
  for (const auto& appender : live.forking) resume(*appender);
  std::vector<std::shared_ptr<FileAppender>> held;
  held.swap(live.forking);
  live.mutex.unlock();
}

void resumeParent() {
  resumeAfterFork([](FileAppender& appender) { appender.resumeParentAfterFork(); });
}

void resumeChild() {
  resumeAfterFork([](FileAppender& appender) { appender.resumeChildAfterFork(); });
}

LiveAppenders& liveAppenders() {
  static LiveAppenders* const live = [] {
    auto* made = std::make_unique<LiveAppenders>().release();
    // Registered on first use, after the statics made before it, so the
    // lines go out before those statics are destroyed.
    std::atexit(endLiveQueues);
    pthread_atfork(prepareFork, resumeParent, resumeChild);
    return made;
  }();
  return *live;
}

void keepForExit(const std::shared_ptr<FileAppender>& appender) {
  LiveAppenders& live = liveAppenders();
  const std::scoped_lock lock(live.mutex);
  std::erase_if(live.entries, [](const auto& entry) { return entry.expired(); });
  live.entries.push_back(appender);
}

}  // namespace

FileAppender::FileAppender(const FileOptions& options)
    : filePath(options.path),
      flushOn(options.flushOn),
      queue(options.queue),
      keptBatchBytes(std::max(EventRing::keptBytes, options.queue * ordinaryLineBytes)),
      gatherBytes(gatherBytesOf(options)),
      layout(options.layout),
      file(options) {}

void FileAppender::start() {
  const std::scoped_lock lock(lifecycle);
  if (mode.load(std::memory_order_relaxed) == Mode::Unstarted) startLocked();
}

void FileAppender::startLocked() {
  lchan = std::make_unique<EventRing>(queue);
  try {
    const AllSignalsBlocked blocked;
    writer = std::make_unique<std::jthread>([this, ring = lchan.get()] { run(*ring); });
    // Named here rather than by the thread, so the name is there on return.
    pthread_setname_np(writer->native_handle(), "scrivane-file");
    mode.store(Mode::Queued, std::memory_order_release);
  } catch (const std::system_error&) {
    // No thread to be had (a process or pids limit): the callers write.
    mode.store(Mode::Direct, std::memory_order_release);
  }
}

void FileAppender::Append(const LogEvent& event) {
  if (mode.load(std::memory_order_acquire) == Mode::Queued) {
    if (const auto position = lchan->push(event, stopChan)) {
      if (mustFlush(event)) lchan->waitUntilWritten(*position);
      return;
    }
  }
  appendOutsideQueue(event);
}

void FileAppender::appendOutsideQueue(const LogEvent& event) {
  // Close turns callers away at once, even while it waits for the writer.
  if (mode.load(std::memory_order_acquire) == Mode::Closed) return;
  std::unique_lock lock(lifecycle);
  if (mode.load(std::memory_order_relaxed) == Mode::Unstarted) startLocked();
  switch (mode.load(std::memory_order_relaxed)) {
    case Mode::Queued:
      lock.unlock();
      Append(event);
      return;
    case Mode::Direct:
      writeDirectly(event);
      return;
    case Mode::Unstarted:
    case Mode::Closed:
      return;
  }
}

void FileAppender::Flush() {
  // Direct writes are done when their call returns; a closed appender has
  // nothing left. The lifecycle lock is not taken: Close would hold it for
  // as long as its writer takes.
  if (mode.load(std::memory_order_acquire) == Mode::Queued) {
    lchan->waitUntilQueuedWritten(flushLimit);
  }
}

void FileAppender::writeDirectly(const LogEvent& event) {
  const std::scoped_lock inUse(fileUse);
  if (!file.isOpen()) return;
  LineBatch line;
  appendLine(line.text, event, layout);
  line.endLine();
  file.write(line);
}

void FileAppender::Close() {
  const std::scoped_lock lock(lifecycle);
  mode.store(Mode::Closed, std::memory_order_release);
  endWriterLocked();
  const std::scoped_lock inUse(fileUse);
  file.close();
}

void FileAppender::endQueue() {
  const std::scoped_lock lock(lifecycle);
  const Mode now = mode.load(std::memory_order_relaxed);
  if (now != Mode::Queued && now != Mode::Unstarted) return;
  endWriterLocked();
  mode.store(Mode::Direct, std::memory_order_release);
}

void FileAppender::endWriterLocked() {
  stopChan.request_stop();
  if (lchan) lchan->wake();
  if (writer) writer->join();
  writer.reset();
}

void FileAppender::prepareFork() {
  if (mode.load(std::memory_order_acquire) == Mode::Queued) {
    lchan->waitUntilQueuedWritten(forkDrainLimit);
  }
  lifecycle.lock();
  fileUse.lock();
}

void FileAppender::resumeParentAfterFork() {
  fileUse.unlock();
  lifecycle.unlock();
}

void FileAppender::resumeChildAfterFork() {
  if (writer) parentsWriter = writer.release();
  if (lchan) parentsRing = lchan.release();
  if (mode.load(std::memory_order_relaxed) == Mode::Queued) {
    mode.store(Mode::Unstarted, std::memory_order_relaxed);
  }
  fileUse.unlock();
  lifecycle.unlock();
}

bool FileAppender::gathers(const EventRing& ring, const LineBatch& batch,
                           std::chrono::steady_clock::time_point begun) const {
  return batch.text.size() < gatherBytes && ring.eventsWaiting() &&
         std::chrono::steady_clock::now() - begun < gatherLimitTime;
}

void FileAppender::run(EventRing& ring) {
  // Each event is formatted as it is taken, straight from its slot; the
  // lines gathered go out in one write.
  LineBatch batch;
  std::chrono::steady_clock::time_point begun;
  const auto format = [&](const LogEvent& event) {
    if (!file.isOpen()) return;
    appendLine(batch.text, event, layout);
    batch.endLine();
  };
  for (;;) {
    // Never sleeps while lines are gathered: they were kept only because
    // more events waited.
    const bool slept = ring.waitForEvents(stopChan);
    // Formatting too holds the lock: a fork must not find this thread in
    // the C library's time conversion, whose lock the child would inherit
    // taken.
    const std::scoped_lock inUse(fileUse);
    const bool fresh = batch.empty();
    const std::size_t taken = ring.takeWaiting(stopChan, slept, format);
    if (fresh) begun = std::chrono::steady_clock::now();
    if (taken > 0 && gathers(ring, batch, begun)) continue;
    // A failed write loses this batch only; the next one is tried anew.
    file.write(batch);
    ring.confirmWritten();
    if (taken == 0) return;
    batch.clear();
    // A burst of large lines gives its memory back.
    if (batch.text.capacity() > keptBatchBytes) std::string().swap(batch.text);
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
