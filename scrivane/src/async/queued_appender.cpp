// The writer thread, its queue, and their life through exit and fork.
#include "async/queued_appender.h"

#include <pthread.h>
#include <unistd.h>

#include <csignal>
#include <cstdlib>
#include <system_error>
#include <vector>

#include "blocked_signals.h"
#include "notice.h"

namespace scrivane::detail {
namespace {

std::atomic<uint64_t> batchCount = 0;
static_assert(std::atomic<uint64_t>::is_always_lock_free);

void countBatch() { batchCount.fetch_add(1, std::memory_order_relaxed); }

// While callers keep the queue busy, the writer gathers the lines of
// several batches into one write for at most this long since it took the
// first of them (well within a millisecond of the line's call); the moment
// nothing waits, it writes.
constexpr auto gatherLimitTime = std::chrono::microseconds(200);

// How long a fork waits for the lines queued before it; a writer that
// cannot write (a full pipe, a hung disk) must not hold the fork for long.
constexpr auto forkDrainLimit = std::chrono::seconds(1);
// How long Flush waits for a writer that neither writes nor fails (a hung
// disk); a full disk fails at once.
constexpr auto flushLimit = std::chrono::seconds(5);
// How long the process's very end waits for a direct write under way.
constexpr auto endWriteLimit = std::chrono::seconds(1);

// The appenders to end at exit and to carry through a fork. Never
// destroyed, like the registry, so that it outlives every thread that might
// still make an appender.
struct LiveAppenders {
  std::mutex mutex;
  std::vector<std::weak_ptr<QueuedAppender>> entries;
  std::vector<std::shared_ptr<QueuedAppender>> forking;  // during a fork only
};

// Set once the appenders are kept, so that the very end never makes them.
std::atomic<LiveAppenders*> keptAppenders = nullptr;

LiveAppenders& liveAppenders();

std::vector<std::shared_ptr<QueuedAppender>> openAppenders(LiveAppenders& live) {
  std::vector<std::shared_ptr<QueuedAppender>> open;
  const std::scoped_lock lock(live.mutex);
  for (const auto& entry : live.entries) {
    if (auto appender = entry.lock()) open.push_back(std::move(appender));
  }
  return open;
}

void endLiveQueues() {
  for (const auto& appender : openAppenders(liveAppenders())) appender->endQueue();
}

// The process's end kills the threads that still log at any instruction,
// and one killed inside a write that spans two pages of the file leaves half
// a line (the kernel ends such a write early for a dying process). Run as an
// ELF destructor: after the C++ static destructors, which may still log.
[[gnu::destructor]] void closeLiveAppendersAtTheEnd() {
  if (LiveAppenders* const live = keptAppenders.load()) {
    for (const auto& appender : openAppenders(*live)) appender->closeAtTheEnd();
  }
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
  std::vector<std::shared_ptr<QueuedAppender>> held;
  held.swap(live.forking);
  live.mutex.unlock();
}

void resumeParent() {
  resumeAfterFork([](QueuedAppender& appender) { appender.resumeParentAfterFork(); });
}

void resumeChild() {
  resumeAfterFork([](QueuedAppender& appender) { appender.resumeChildAfterFork(); });
}

LiveAppenders& liveAppenders() {
  static LiveAppenders* const live = [] {
    auto* made = std::make_unique<LiveAppenders>().release();
    // Registered on first use, after the statics made before it, so the
    // lines go out before those statics are destroyed.
    std::atexit(endLiveQueues);
    pthread_atfork(prepareFork, resumeParent, resumeChild);
    keptAppenders.store(made);
    return made;
  }();
  return *live;
}

void keepForExit(const std::shared_ptr<QueuedAppender>& appender) {
  LiveAppenders& live = liveAppenders();
  const std::scoped_lock lock(live.mutex);
  std::erase_if(live.entries, [](const auto& entry) { return entry.expired(); });
  live.entries.push_back(appender);
}

}  // namespace

QueuedAppender::QueuedAppender(std::unique_ptr<Sink> sink, QueueOptions options)
    : options_(std::move(options)), sink_(std::move(sink)) {}

void QueuedAppender::start() {
  const std::scoped_lock lock(lifecycle_);
  if (mode_.load(std::memory_order_relaxed) == Mode::Unstarted) startLocked();
}

void QueuedAppender::startLocked() {
  ring_ = std::make_unique<EventRing>(options_.queue, options_.queueBytes);
  if (options_.callersMayWrite) {
    ring_->letCallersWrite([this, ring = ring_.get()] { return writeAsCaller(*ring); });
  }
  try {
    const AllSignalsBlocked blocked;
    writer_ = std::make_unique<std::jthread>([this, ring = ring_.get()] { run(*ring); });
    // Named here rather than by the thread, so the name is there on return.
    pthread_setname_np(writer_->native_handle(), options_.threadName.c_str());
    if (options_.callersMayWrite) {
      // Woken, it does not preempt a caller on its CPU, which writes for
      // it once the queue is full; it runs when the caller waits or its
      // time slice ends.
      const sched_param none{};
      pthread_setschedparam(writer_->native_handle(), SCHED_BATCH, &none);
    }
    mode_.store(Mode::Queued, std::memory_order_release);
  } catch (const std::system_error&) {
    // No thread to be had (a process or pids limit): the callers write.
    mode_.store(Mode::Direct, std::memory_order_release);
  }
}

void QueuedAppender::Append(const LogEvent& event) {
  if (mode_.load(std::memory_order_acquire) == Mode::Queued) {
    if (const auto position = ring_->push(event, stop_)) {
      if (mustFlush(event)) ring_->waitUntilWritten(*position);
      return;
    }
  }
  appendOutsideQueue(event);
}

void QueuedAppender::appendOutsideQueue(const LogEvent& event) {
  // Close turns callers away at once, even while it waits for the writer.
  if (mode_.load(std::memory_order_acquire) == Mode::Closed) return;
  std::unique_lock lock(lifecycle_);
  if (mode_.load(std::memory_order_relaxed) == Mode::Unstarted) startLocked();
  switch (mode_.load(std::memory_order_relaxed)) {
    case Mode::Queued:
      lock.unlock();
      Append(event);
      return;
    case Mode::Direct: writeDirectly(event); return;
    case Mode::Unstarted:
    case Mode::Closed: return;
  }
}

void QueuedAppender::Flush() {
  // Direct writes are done when their call returns; a closed appender has
  // nothing left. The lifecycle lock is not taken: Close would hold it for
  // as long as its writer takes.
  if (mode_.load(std::memory_order_acquire) == Mode::Queued) {
    ring_->waitUntilQueuedWritten(flushLimit);
  }
}

void QueuedAppender::writeDirectly(const LogEvent& event) {
  const std::scoped_lock inUse(sinkUse_);
  sink_->add(event);
  // Nobody is left to try again later: a sink that keeps the line sends it
  // with the next one.
  sink_->write();
}

void QueuedAppender::Close() {
  const std::scoped_lock lock(lifecycle_);
  mode_.store(Mode::Closed, std::memory_order_release);
  endWriterLocked();
  const std::scoped_lock inUse(sinkUse_);
  sink_->close();
}

void QueuedAppender::endQueue() {
  const std::scoped_lock lock(lifecycle_);
  const Mode now = mode_.load(std::memory_order_relaxed);
  if (now != Mode::Queued && now != Mode::Unstarted) return;
  endWriterLocked();
  mode_.store(Mode::Direct, std::memory_order_release);
}

void QueuedAppender::closeAtTheEnd() {
  // Direct writes hold the lock; a write still under way after the limit
  // (a hung disk) is left to the end, as it always was. Tried, not waited
  // for: this runs once, at the end, and must not hang there.
  const auto until = std::chrono::steady_clock::now() + endWriteLimit;
  while (!lifecycle_.try_lock()) {
    if (std::chrono::steady_clock::now() >= until) return;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  const std::scoped_lock lock(std::adopt_lock, lifecycle_);
  if (mode_.load(std::memory_order_relaxed) == Mode::Direct) {
    mode_.store(Mode::Closed, std::memory_order_release);
    // Lines written directly that a server away still keeps are lost now.
    const std::scoped_lock inUse(sinkUse_);
    reportLost();
  }
}

void QueuedAppender::endWriterLocked() {
  stop_.request_stop();
  if (ring_) ring_->wake();
  if (writer_) writer_->join();
  writer_.reset();
}

void QueuedAppender::prepareFork() {
  if (mode_.load(std::memory_order_acquire) == Mode::Queued) {
    ring_->waitUntilQueuedWritten(forkDrainLimit);
  }
  lifecycle_.lock();
  sinkUse_.lock();
}

void QueuedAppender::resumeParentAfterFork() {
  sinkUse_.unlock();
  lifecycle_.unlock();
}

void QueuedAppender::resumeChildAfterFork() {
  if (writer_) parentsWriter_ = writer_.release();
  if (ring_) parentsRing_ = ring_.release();
  if (mode_.load(std::memory_order_relaxed) == Mode::Queued) {
    mode_.store(Mode::Unstarted, std::memory_order_relaxed);
  }
  sink_->forked();
  sinkUse_.unlock();
  lifecycle_.unlock();
}

bool QueuedAppender::gathers(const EventRing& ring,
                             std::chrono::steady_clock::time_point begun) const {
  return sink_->addedBytes() < options_.gatherBytes && ring.eventsWaiting() &&
         std::chrono::steady_clock::now() - begun < gatherLimitTime;
}

void QueuedAppender::run(EventRing& ring) {
  // Each event is formatted as it is taken, straight from its slot; the
  // lines gathered go out in one write.
  bool gathering = false;
  std::chrono::steady_clock::time_point begun;
  std::optional<Sink::Clock::time_point> retryAt;
  const auto add = [this](const LogEvent& event) { sink_->add(event); };
  for (;;) {
    // Never sleeps while lines are gathered: they were kept only because
    // more events waited.
    const bool slept =
        retryAt ? ring.waitForEventsUntil(stop_, *retryAt) : ring.waitForEvents(stop_);
    // Formatting too holds the lock: a fork must not find this thread in
    // the C library's time conversion, whose lock the child would inherit
    // taken.
    const std::scoped_lock inUse(sinkUse_);
    const std::size_t taken = ring.takeWaiting(stop_, slept, add);
    if (!gathering) begun = std::chrono::steady_clock::now();
    gathering = taken > 0 && gathers(ring, begun);
    if (gathering) continue;
    retryAt = sink_->write();
    ring.confirmWritten();
    countBatch();
    if (taken == 0 && stop_.stop_requested()) return finalWrite(retryAt);
  }
}

bool QueuedAppender::writeAsCaller(EventRing& ring) {
  if (stop_.stop_requested()) return false;
  // Busy means the writer (or another caller) is writing: wait for it.
  const std::unique_lock inUse(sinkUse_, std::try_to_lock);
  if (!inUse.owns_lock()) return false;
  const auto add = [this](const LogEvent& event) { sink_->add(event); };
  if (ring.takeWaiting(stop_, false, add, EventRing::Taker::Caller) == 0) return false;
  sink_->write();
  ring.confirmWritten();
  countBatch();
  return true;
}

void QueuedAppender::finalWrite(std::optional<Sink::Clock::time_point> retryAt) {
  // The limit counts from the last progress of a server still connected: one
  // that takes lines, however slowly, gets them all. One that is away, or
  // refuses them (a UDP port where nothing listens takes a datagram before
  // each refusal), gets the limit once, whatever it still waits for.
  auto limit = Sink::Clock::now() + options_.finalWriteLimit;
  while (retryAt && *retryAt < limit) {
    std::this_thread::sleep_until(*retryAt);
    const std::size_t before = sink_->kept();
    retryAt = sink_->write();
    if (sink_->kept() < before && sink_->connectedNow()) {
      limit = Sink::Clock::now() + options_.finalWriteLimit;
    }
  }
  reportLost();
}

void QueuedAppender::reportLost() {
  const std::string lost = sink_->giveUp();
  if (lost.empty()) return;
  reportOnStandardError(lost + " (" + options_.name + ")");
}

std::shared_ptr<QueuedAppender> makeQueuedAppender(std::unique_ptr<Sink> sink,
                                                   QueueOptions options) {
  auto appender = std::make_shared<QueuedAppender>(std::move(sink), std::move(options));
  appender->start();
  keepForExit(appender);
  return appender;
}

uint64_t batchesWritten() { return batchCount.load(std::memory_order_relaxed); }

}  // namespace scrivane::detail
