// The asynchronous layer under every output that writes from a thread of
// its own: callers hand their events to a queue, a writer thread takes them
// in batches and gives them to a synchronous sink.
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

#include "async/ring.h"
#include "async/sink.h"
#include "levels.h"
#include "scrivane/scrivane.h"

namespace scrivane::detail {

struct QueueOptions {
  std::string name;                   // what GetName answers
  std::string threadName;             // the writer's, at most 15 bytes
  std::size_t queue = 10;             // events that may wait
  std::size_t queueBytes = SIZE_MAX;  // and the bytes they may hold (see EventRing)
  std::optional<Level> flushOn;  // a call at this level or a more severe one waits for its line
  // How much the writer gathers into one write while lines keep arriving.
  std::size_t gatherBytes = 64 * 1024;
  // How long the last write at the end may wait for a sink that asks to be
  // tried again and takes nothing meanwhile (a server away); what it still
  // holds then is lost, and counted on standard error.
  std::chrono::milliseconds finalWriteLimit{0};
  // A caller that finds the queue full where the writer cannot run (its
  // CPU) may write the waiting events itself; for sinks that never ask to
  // be tried again.
  bool callersMayWrite = false;
};

// Lines keep the order of Append. The writer gathers what it takes into one
// write while further events keep waiting, and writes the moment none
// wait. A sink that keeps lines for later (a server away) names the time to
// try again, and the writer goes on taking events meanwhile.
//
// Without a writer thread (none could be started, or the program is past
// its at-exit end) each line is written on the caller's thread, one caller
// at a time. A forked child starts a writer of its own at its first
// Append; what the parent had queued is the parent's to write.
class QueuedAppender final : public LoggerAppender {
 public:
  QueuedAppender(std::unique_ptr<Sink> sink, QueueOptions options);
  ~QueuedAppender() override { Close(); }

  // Starts the writer, or writes directly when no thread can be made.
  void start();

  // Waits while "queue" events wait; returns at once after Close. A call at
  // the "flush_on" level or a more severe one returns once its line is
  // written.
  void Append(const LogEvent& event) override;
  // Writes every waiting event, then ends the writer and closes the sink.
  // Safe from several threads; later calls do nothing.
  void Close() override;
  std::string GetName() override { return options_.name; }
  // Waits, at most a few seconds, until the writer has written (or tried
  // to write: a server away keeps them in its sink) every event queued
  // before the call.
  void Flush() override;

  // At exit: writes every waiting event and ends the writer, but keeps the
  // sink open, so that later lines (static destructors, late threads) are
  // written directly.
  void endQueue();

  // The very end of the process, after every static destructor: waits (a
  // second at most) for a direct write under way, then turns every later
  // line away, so that the end cuts no line short in the file.
  void closeAtTheEnd();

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
    return options_.flushOn && event.Level <= *options_.flushOn;
  }
  // The writer goes on gathering lines begun at `begun` rather than write
  // them now.
  bool gathers(const EventRing& ring, std::chrono::steady_clock::time_point begun) const;
  void run(EventRing& ring);
  // A caller's write of the waiting events (see EventRing::letCallersWrite).
  bool writeAsCaller(EventRing& ring);
  // The end: what the sink still keeps gets until the final limit; what it
  // keeps after it is counted on standard error.
  void finalWrite(std::optional<Sink::Clock::time_point> retryAt);
  void reportLost();

  const QueueOptions options_;
  std::atomic<Mode> mode_{Mode::Unstarted};
  std::stop_source stop_;
  std::mutex lifecycle_;  // starts, ends and direct writes
  std::mutex sinkUse_;    // formatting and writing, so a fork finds neither under way
  const std::unique_ptr<Sink> sink_;
  std::unique_ptr<EventRing> ring_;
  std::unique_ptr<std::jthread> writer_;
  // A forked child's copies of its parent's ring and writer: another parent
  // thread may have been filling a slot, and the thread is not the child's,
  // so they are kept as they are, never freed or joined.
  EventRing* parentsRing_ = nullptr;
  std::jthread* parentsWriter_ = nullptr;
};

// Makes the appender, starts it, and keeps it where an at-exit handler
// switches it to direct writes (so that lines still queued when the
// program ends are written, and later ones too) and fork handlers keep it
// working in a child.
std::shared_ptr<QueuedAppender> makeQueuedAppender(std::unique_ptr<Sink> sink,
                                                   QueueOptions options);

// How many batches every queued appender of the process has written so far:
// a writer whose count moves is slow, not stuck. Safe to read in a signal
// handler.
uint64_t batchesWritten();

}  // namespace scrivane::detail
