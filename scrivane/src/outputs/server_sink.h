// What the outputs that talk to a server share: the messages that wait for
// it, the count of those it lost, and the pace of reconnecting.
#pragma once

#include <algorithm>
#include <cstdint>
#include <deque>
#include <string>

#include "async/queued_appender.h"
#include "async/sink.h"

namespace scrivane::detail {

// The program's name, for an identifier that is not set.
std::string programName();

// The queue of an output whose lines leave the machine: a server may be
// away for a while, so more lines wait than for a file.
inline constexpr std::size_t serverQueue = 8192;

// "queue_bytes" bounds all that waits for a server: half of it in the
// queue before the writer, half in what the writer keeps for the server.
inline std::size_t halfOfQueueBytes(std::size_t queueBytes) {
  return std::max<std::size_t>(queueBytes / 2, 1);
}

// At the end, a server that is away gets this long to come back before
// what waits for it is lost: an exit must not hang on it.
inline constexpr std::chrono::milliseconds serverFinalWriteLimit{500};

// The queued layer's options for a server output named `name`, from its
// own options' "queue", "queue_bytes" and "flush_on".
template <class Options>
QueueOptions serverQueueOptions(const Options& options, std::string name, std::string threadName) {
  QueueOptions queue;
  queue.name = std::move(name);
  queue.threadName = std::move(threadName);
  queue.queue = options.queue;
  queue.queueBytes = halfOfQueueBytes(options.queueBytes);
  queue.flushOn = options.flushOn;
  queue.finalWriteLimit = serverFinalWriteLimit;
  return queue;
}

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
// `capacity` of them, or `capacityBytes` of their text, the oldest is
// dropped and counted, unless the server is there and still taking
// messages, slowly: then the writer waits for it (and callers wait once the
// queue before the writer is full too). Once the server takes messages
// again, the first one it gets says how many were lost.
//
// A derived sink says how to format one event, how to reach the server and
// how to send one message. A server that acknowledges what it took (RELP)
// keeps each message here until it does, and gets the ones it had not
// acknowledged again after a broken connection. A stream that the server
// never answers (TCP) counts the messages that a broken connection may have
// lost: those the server may not have read.
class ServerSink : public Sink {
 public:
  explicit ServerSink(std::size_t capacity, std::size_t capacityBytes = SIZE_MAX)
      : capacity_(capacity), capacityBytes_(capacityBytes) {}

  void add(const LogEvent& event) final;
  std::size_t addedBytes() const final { return addedBytes_; }
  std::optional<Clock::time_point> write() final;
  std::size_t kept() const final { return waiting_.size(); }
  bool connectedNow() const final { return connected(); }
  std::string giveUp() final;
  void forked() final;
  void close() final;

 protected:
  enum class Sent {
    Whole,    // the server has the message
    Busy,     // the server takes nothing now; try the same message again soon
    Away,     // the server is gone: reconnect, then send the same message
    Refused,  // the server will never take this message: it is lost
  };
  enum class Answer {
    None,     // nothing more for now
    Taken,    // the oldest message awaiting an answer is taken
    Refused,  // the oldest message awaiting an answer is refused: it is lost
    Broken,   // the connection is broken, or the server said what it must not
  };

  virtual void format(std::string& out, const LogEvent& event) const = 0;
  // True once connected; false to try again after a pause, or soon while
  // `connecting`.
  virtual bool connect() = 0;
  virtual bool connecting() const { return false; }
  virtual bool connected() const = 0;
  virtual void disconnect() = 0;
  // In a forked child, beside disconnecting: what the parent's threads do
  // for the sink is not the child's.
  virtual void forgetParentsWork() {}
  // Before the messages of a write: Away when the server closed the
  // connection meanwhile, Busy while it is still being made.
  virtual Sent checkConnection() { return Sent::Whole; }
  virtual Sent send(const std::string& message) = 0;
  // What a send that failed with `error` means: Away when the error says the
  // server is gone (a socket nobody binds, a connection refused, reset or
  // unreachable), Refused for any other.
  static Sent failedSend(int error);
  // After Busy: waits at most `limit` for the server to take more (or to
  // answer, where it answers).
  virtual void waitUntilWritable(std::chrono::milliseconds limit) = 0;
  // The next message to send is partly sent (a stream): it must be finished
  // before any other, and is never the one dropped.
  virtual bool frontStarted() const { return false; }
  // What the lost-lines message says they were lost to: "the journal".
  virtual std::string_view serverName() const = 0;

  // A server that answers each message: how many may await an answer at
  // once (none: a message sent is taken), and its next answer, oldest first.
  virtual std::size_t window() const { return 0; }
  virtual Answer answer() { return Answer::None; }

  // A stream that the server never answers: a message sent may still be
  // lost with the connection, and `bytesSurelyRead` says how many bytes of
  // this connection the server has read at least.
  virtual bool mayLoseSent() const { return false; }
  virtual uint64_t bytesSurelyRead() { return 0; }

 private:
  struct Message {
    std::string text;
    uint64_t lines = 1;  // a loss notice stands for the lines it counts
    bool notice = false;
  };
  // Messages sent on a stream that may lose them, in the order sent: the
  // end of the last one in the connection's bytes, and the lines they stand
  // for.
  struct SentRun {
    uint64_t end = 0;
    uint64_t lines = 0;
  };
  enum class Step { Progress, Idle, Waiting, Busy, Away };

  bool full(std::size_t incomingBytes) const;
  void push(std::string_view text);
  // With the queue full, sends while the server keeps taking messages.
  void makeRoom(std::size_t incomingBytes);
  // Takes the server's answers, then sends the next message.
  Step step();
  Step takeAnswers();
  void insertLossNotice(std::size_t at);
  void sent(std::size_t at);
  void erase(std::size_t at);
  void forgetSurelyRead();
  // The connection broke: what it may have lost is counted, what awaited
  // an answer goes again.
  void connectionBroke();

  const std::size_t capacity_;
  const std::size_t capacityBytes_;
  std::deque<Message> waiting_;  // those awaiting an answer first
  std::size_t waitingBytes_ = 0;
  std::size_t unanswered_ = 0;    // sent, awaiting an answer
  Clock::time_point answeredAt_;  // the last answer, or the first message sent since the last
  std::size_t addedBytes_ = 0;
  uint64_t dropped_ = 0;
  Backoff backoff_;
  std::optional<Clock::time_point> retryAt_;
  bool checked_ = false;  // the connection was checked in this write
  std::deque<SentRun> sentRuns_;
  uint64_t streamBytes_ = 0;  // sent on this connection
  uint64_t runStart_ = 0;     // where the last run begins
};

}  // namespace scrivane::detail
