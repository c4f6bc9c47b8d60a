// What the outputs that talk to a server share: the messages that wait for
// it, the count of those it lost, and the pace of reconnecting.
#pragma once

#include <cstdint>
#include <deque>
#include <string>

#include "sink.h"

namespace scrivane::detail {

// The syslog severity of a level, which the journal shares: Error 3,
// Warn 4, Info 6, Debug and Trace 7.
int severityOf(int64_t level);

// The program's name, for an identifier that is not set.
std::string programName();

// Between attempts to reach a server that is away: the first pause is short,
// each further one twice as long up to a ceiling, so an absent server costs
// a few wake-ups a second and never a spin.
class Backoff {
 public:
  static constexpr std::chrono::milliseconds first{20};
  static constexpr std::chrono::milliseconds ceiling{1000};

  Sink::Clock::time_point nextAttempt();
  void reset() { pause_ = first; }

 private:
  std::chrono::milliseconds pause_ = first;
};

// Formatted messages wait here while the server cannot take them; beyond
// `capacity` of them the oldest is dropped and counted, unless the server
// is there and still taking messages, slowly: then the writer waits for it
// (and callers wait once the queue before the writer is full too). Once the server takes
// messages again, the first one it gets says how many were lost.
//
// A derived sink says how to format one event, how to reach the server and
// how to send one message.
class ServerSink : public Sink {
 public:
  explicit ServerSink(std::size_t capacity) : capacity_(capacity) {}

  void add(const LogEvent& event) final;
  std::size_t addedBytes() const final { return addedBytes_; }
  std::optional<Clock::time_point> write() final;
  std::size_t kept() const final { return waiting_.size(); }
  void forked() final;
  void close() final;

 protected:
  enum class Sent {
    Whole,    // the server has the message
    Busy,     // the server takes nothing now; try the same message again soon
    Away,     // the server is gone: reconnect, then send the same message
    Refused,  // the server will never take this message: it is lost
  };

  virtual void format(std::string& out, const LogEvent& event) const = 0;
  // True once connected; false to try again after a pause.
  virtual bool connect() = 0;
  virtual bool connected() const = 0;
  virtual void disconnect() = 0;
  virtual Sent send(const std::string& message) = 0;
  // After Busy: waits at most `limit` for the server to take more.
  virtual void waitUntilWritable(std::chrono::milliseconds limit) = 0;
  // The front message is partly sent (a stream): it must be finished
  // before any other, and is never the one dropped.
  virtual bool frontStarted() const { return false; }
  // What the lost-lines message says they were lost to: "the journal".
  virtual std::string_view serverName() const = 0;

 private:
  void push(std::string message);
  // With the queue full, sends while the server keeps taking messages.
  void makeRoom();
  // Sends the front message; Whole pops it.
  Sent sendFront();
  Sent sendLossNotice();

  const std::size_t capacity_;
  std::deque<std::string> waiting_;
  std::size_t addedBytes_ = 0;
  uint64_t dropped_ = 0;
  Backoff backoff_;
  std::optional<Clock::time_point> retryAt_;
};

}  // namespace scrivane::detail
