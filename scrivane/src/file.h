// The file appender: callers hand their events to a writer thread, which
// formats them and appends them to one file.
#pragma once

#include <array>
#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <stop_token>
#include <string>
#include <thread>
#include <utility>

#include "scrivane/scrivane.h"

namespace scrivane::detail {

// Owns one open descriptor; -1 when empty.
class FileDescriptor {
 public:
  FileDescriptor() = default;
  explicit FileDescriptor(int fd) : fd_(fd) {}
  FileDescriptor(FileDescriptor&& other) noexcept
      : fd_(std::exchange(other.fd_, -1)) {}
  FileDescriptor& operator=(FileDescriptor&& other) noexcept {
    reset(std::exchange(other.fd_, -1));
    return *this;
  }
  ~FileDescriptor() { reset(); }

  int get() const { return fd_; }
  explicit operator bool() const { return fd_ >= 0; }
  void reset(int fd = -1);

 private:
  int fd_ = -1;
};

// The events between the callers and the writer: ten slots, each with a
// sequence number that tells whose turn it is, so callers and writer hand
// events over without a lock. A caller claims a slot by advancing the tail;
// the writer takes every published event at once and frees each slot as it
// takes it. Either side spins a little before it sleeps, and is woken only
// when it does sleep.
class EventRing {
 public:
  static constexpr std::size_t capacity = 10;

  EventRing();

  // Copies the event into the queue, waiting while `capacity` events wait.
  // Once a stop is requested it queues nothing and returns false at once.
  bool push(const LogEvent& event, const std::stop_source& stop);

  // Waits for events or a stop, then takes every waiting event in queue
  // order, handing each to `take` just before its slot is freed. Returns
  // how many it took: none only when a stop was requested and nothing is
  // left.
  template <class Take>
  std::size_t takeAll(const std::stop_source& stop, Take take);

  // Wakes both sides after a stop request.
  void wake();

 private:
  struct Slot {
    std::atomic<uint64_t> sequence;  // the position it is free for, plus 1 once filled
    LogEvent event;
  };

  bool published(uint64_t position) const;
  bool freeFor(uint64_t position) const;
  void waitForSpace(uint64_t position, const std::stop_source& stop);
  void waitForEvents(const std::stop_source& stop);

  std::array<Slot, capacity> slots_;
  alignas(64) std::atomic<uint64_t> tail_ = 0;  // the next position to claim
  alignas(64) uint64_t head_ = 0;               // the next position to take; writer only
  alignas(64) std::atomic<uint32_t> spaceFreed_ = 0;
  std::atomic<uint32_t> callersAsleep_ = 0;
  alignas(64) std::atomic<uint32_t> eventsPublished_ = 0;
  std::atomic<bool> writerAsleep_ = false;
};

// Appends each line to a file opened for appending, so that several
// appenders and processes may share one file without tearing lines. Lines
// keep the order of Append, and each batch the writer takes goes out in one
// write request, so a line is in the file as soon as that write returns.
class FileAppender final : public LoggerAppender {
 public:
  explicit FileAppender(std::string path) : filePath(std::move(path)) {}
  ~FileAppender() override { Close(); }

  // Creates the missing directories of the path (mode 0755 less the umask),
  // opens the file (0644 less the umask, never truncated) and starts the
  // writer. Failures are not reported: without a file, lines are dropped.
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
  FileDescriptor file;
  std::stop_source stopChan;
  std::mutex closing;  // one Close joins the writer, the others wait for it
  std::jthread writer;
};

// Option "file" is the path, used as given when it is text (an empty text
// opens nothing, so every line is dropped). Without the option, or when it
// holds a value of another kind, the path is "default.log".
//
// Appenders made here are closed by an at-exit handler, so that lines still
// queued when the program ends are written.
std::shared_ptr<LoggerAppender> makeFileAppender(
    const LogAppenderConfig& appenderConfig);

}  // namespace scrivane::detail
