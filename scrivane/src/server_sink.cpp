// Keeping messages for a server that is away, and counting what it lost.
#include "server_sink.h"

#include <algorithm>
#include <cerrno>

namespace scrivane::detail {
namespace {

// How long a write waits for a busy server before it gives the writer back
// to its queue; the messages stay and are tried again at once.
constexpr std::chrono::milliseconds busyWait{5};

// A server that takes messages, however slowly, keeps every one: with the
// queue full the writer waits for it, and drops the oldest only once it has
// taken nothing for this long.
constexpr std::chrono::milliseconds stallLimit{250};

}  // namespace

int severityOf(int64_t level) {
  switch (level) {
    case Error: return 3;
    case Warn: return 4;
    case Info: return 6;
    default: return 7;
  }
}

std::string programName() { return program_invocation_short_name; }

Sink::Clock::time_point Backoff::nextAttempt() {
  const auto at = Sink::Clock::now() + pause_;
  pause_ = std::min(pause_ * 2, std::chrono::milliseconds(ceiling));
  return at;
}

void ServerSink::add(const LogEvent& event) {
  std::string message;
  format(message, event);
  addedBytes_ += message.size();
  if (waiting_.size() >= capacity_) makeRoom();
  push(std::move(message));
}

void ServerSink::makeRoom() {
  // Only a connected server that takes messages at all is waited for.
  if (!connected()) return;
  auto lastTaken = Clock::now();
  while (waiting_.size() >= capacity_ && !frontStarted() && dropped_ == 0) {
    switch (sendFront()) {
      case Sent::Whole:
        lastTaken = Clock::now();
        break;
      case Sent::Busy: {
        const auto stalled = Clock::now() - lastTaken;
        if (stalled >= stallLimit) return;
        waitUntilWritable(std::chrono::ceil<std::chrono::milliseconds>(stallLimit - stalled));
        break;
      }
      case Sent::Away:
        disconnect();
        retryAt_ = backoff_.nextAttempt();
        return;
      case Sent::Refused:
        waiting_.pop_front();
        ++dropped_;
        return;
    }
  }
}

void ServerSink::push(std::string message) {
  if (waiting_.size() >= capacity_) {
    ++dropped_;
    if (!frontStarted()) {
      waiting_.pop_front();
    } else if (waiting_.size() > 1) {
      waiting_.erase(waiting_.begin() + 1);
    } else {
      return;  // the one kept is being sent
    }
  }
  waiting_.push_back(std::move(message));
}

std::optional<Sink::Clock::time_point> ServerSink::write() {
  addedBytes_ = 0;
  if (waiting_.empty() && dropped_ == 0) return std::nullopt;
  if (!connected()) {
    if (retryAt_ && Clock::now() < *retryAt_) return retryAt_;
    if (!connect()) return retryAt_ = backoff_.nextAttempt();
  }
  retryAt_.reset();
  for (;;) {
    const Sent sent = dropped_ > 0 && !frontStarted() ? sendLossNotice()
                      : waiting_.empty()               ? Sent::Whole
                                                       : sendFront();
    switch (sent) {
      case Sent::Whole:
        backoff_.reset();
        if (waiting_.empty() && dropped_ == 0) return std::nullopt;
        break;
      case Sent::Busy:
        waitUntilWritable(busyWait);
        // The writer takes the events that came meanwhile, then comes back.
        return Clock::now();
      case Sent::Away:
        disconnect();
        return retryAt_ = backoff_.nextAttempt();
      case Sent::Refused:
        waiting_.pop_front();
        ++dropped_;
        break;
    }
  }
}

ServerSink::Sent ServerSink::sendFront() {
  const Sent sent = send(waiting_.front());
  if (sent == Sent::Whole) waiting_.pop_front();
  return sent;
}

ServerSink::Sent ServerSink::sendLossNotice() {
  LogEvent notice;
  notice.Category = "scrivane";
  notice.Ts = std::chrono::system_clock::now();
  notice.Level = Error;
  const std::string what = "lines that " + std::string(serverName()) + " did not take";
  notice.Data = {"dropped", static_cast<int64_t>(dropped_), what};
  std::string message;
  format(message, notice);
  const Sent sent = send(message);
  if (sent == Sent::Whole || sent == Sent::Refused) dropped_ = 0;
  return sent == Sent::Refused ? Sent::Whole : sent;
}

void ServerSink::forked() {
  waiting_.clear();
  addedBytes_ = 0;
  dropped_ = 0;
  retryAt_.reset();
  backoff_.reset();
  disconnect();
}

void ServerSink::close() {
  disconnect();
  waiting_.clear();
}

}  // namespace scrivane::detail
