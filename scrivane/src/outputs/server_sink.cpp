// Keeping messages for a server that is away, and counting what it lost.
#include "outputs/server_sink.h"

#include <algorithm>
#include <cerrno>

#include "message.h"
#include "notice.h"

namespace scrivane::detail {
namespace {

// How long a write waits for a busy server before it gives the writer back
// to its queue; the messages stay and are tried again at once.
constexpr std::chrono::milliseconds busyWait{5};

// A server that takes messages, however slowly, keeps every one: with the
// queue full the writer waits for it, and drops the oldest only once it has
// taken nothing for this long.
constexpr std::chrono::milliseconds stallLimit{250};

// A server that answers, and has left a message unanswered this long, is
// taken for gone (a connection whose other end vanished without a word):
// the connection is made anew and the messages sent again.
constexpr std::chrono::seconds answerLimit{30};

// The messages a stream may still lose are recorded in runs of about this
// many bytes, at most this many runs (64 MiB: beyond, the oldest two are
// merged); a run counts whole, so a count is at most a run above.
constexpr uint64_t sentRunBytes = 64 * 1024;
constexpr std::size_t sentRunLimit = 1024;

}  // namespace

std::string programName() { return program_invocation_short_name; }

ServerSink::Sent ServerSink::failedSend(int error) {
  const bool away = error == ENOENT || error == ECONNREFUSED || error == ENOTCONN ||
                    error == ECONNRESET || error == EPIPE || error == EDESTADDRREQ ||
                    error == EHOSTUNREACH || error == ENETUNREACH || error == ETIMEDOUT;
  return away ? Sent::Away : Sent::Refused;
}

Sink::Clock::time_point Backoff::nextAttempt() {
  const auto at = Sink::Clock::now() + pause_;
  pause_ = std::min(pause_ * 2, std::chrono::milliseconds(ceiling));
  return at;
}

void ServerSink::add(const LogEvent& event) {
  // Formatted where it is reused, then copied at its size, so a message
  // waiting holds no more than its text.
  std::string fallback;
  std::string& formatted = ThreadScratch<struct FormattedMessage>::get(fallback);
  formatted.clear();
  format(formatted, event);
  addedBytes_ += formatted.size();
  if (full(formatted.size())) makeRoom(formatted.size());
  push(formatted);
  if (formatted.capacity() > 64 * 1024) std::string().swap(formatted);
}

bool ServerSink::full(std::size_t incomingBytes) const {
  return waiting_.size() >= capacity_ ||
         (!waiting_.empty() && waitingBytes_ + incomingBytes > capacityBytes_);
}

void ServerSink::makeRoom(std::size_t incomingBytes) {
  // Only a connected server that takes messages at all is waited for.
  if (!connected()) return;
  checked_ = false;
  auto lastTaken = Clock::now();
  while (full(incomingBytes) && dropped_ == 0) {
    const std::size_t before = waiting_.size();
    const Step step = this->step();
    if (waiting_.size() < before) {
      lastTaken = Clock::now();
      continue;
    }
    switch (step) {
      case Step::Progress: continue;
      case Step::Idle: return;
      case Step::Away:
        connectionBroke();
        retryAt_ = backoff_.nextAttempt();
        return;
      case Step::Waiting:
      case Step::Busy: {
        const auto stalled = Clock::now() - lastTaken;
        if (stalled >= stallLimit) return;
        waitUntilWritable(std::chrono::ceil<std::chrono::milliseconds>(stallLimit - stalled));
        break;
      }
    }
  }
}

void ServerSink::push(std::string_view text) {
  // Room is made first, so the copy never comes on top of a full queue.
  while (full(text.size())) {
    // The oldest that is neither awaiting an answer nor partly sent.
    const std::size_t oldest = unanswered_ + (frontStarted() ? 1 : 0);
    if (oldest >= waiting_.size()) {
      ++dropped_;  // every one kept is under way
      return;
    }
    dropped_ += waiting_[oldest].lines;  // a loss notice's count is kept
    erase(oldest);
  }
  waitingBytes_ += text.size();
  waiting_.push_back(Message{std::string(text)});
}

void ServerSink::erase(std::size_t at) {
  waitingBytes_ -= waiting_[at].text.size();
  waiting_.erase(waiting_.begin() + static_cast<std::ptrdiff_t>(at));
}

std::optional<Sink::Clock::time_point> ServerSink::write() {
  addedBytes_ = 0;
  if (waiting_.empty() && dropped_ == 0) return std::nullopt;
  if (!connected()) {
    if (retryAt_ && Clock::now() < *retryAt_) return retryAt_;
    if (!connect()) {
      return retryAt_ = connecting() ? Clock::now() + Backoff::first : backoff_.nextAttempt();
    }
    unanswered_ = 0;
    streamBytes_ = 0;
    sentRuns_.clear();
  }
  retryAt_.reset();
  checked_ = false;
  bool progress = false;
  for (;;) {
    const std::size_t before = waiting_.size();
    const Step step = this->step();
    progress = progress || waiting_.size() < before || step == Step::Progress;
    switch (step) {
      case Step::Progress: break;
      case Step::Idle: forgetSurelyRead(); return std::nullopt;
      case Step::Away: connectionBroke(); return retryAt_ = backoff_.nextAttempt();
      case Step::Waiting:
        forgetSurelyRead();
        // Answers still to come: taken at the next write, soon while they
        // come, later and later while none does.
        if (!progress) return backoff_.nextAttempt();
        waitUntilWritable(busyWait);
        return Clock::now();
      case Step::Busy:
        forgetSurelyRead();
        waitUntilWritable(busyWait);
        // The writer takes the events that came meanwhile, then comes back.
        return Clock::now();
    }
  }
}

ServerSink::Step ServerSink::step() {
  // Answers are taken before the first message awaits one (a session's
  // opening is answered too), once half the window awaits them, and when
  // nothing else is to be sent: not a read for every message.
  if (window() > 0 &&
      (unanswered_ == 0 || unanswered_ >= window() / 2 || unanswered_ == waiting_.size())) {
    if (const Step answered = takeAnswers(); answered != Step::Progress) return answered;
  }
  if (!checked_) {
    checked_ = true;
    switch (checkConnection()) {
      case Sent::Whole: break;
      case Sent::Busy: checked_ = false; return Step::Busy;
      case Sent::Away:
      case Sent::Refused: return Step::Away;
    }
  }
  const std::size_t next = unanswered_;
  if (dropped_ > 0 && !frontStarted()) insertLossNotice(next);
  if (next == waiting_.size()) return unanswered_ > 0 ? Step::Waiting : Step::Idle;
  if (window() > 0 && unanswered_ >= window()) return Step::Waiting;
  switch (send(waiting_[next].text)) {
    case Sent::Whole:
      backoff_.reset();
      sent(next);
      return Step::Progress;
    case Sent::Busy: return Step::Busy;
    case Sent::Away: return Step::Away;
    case Sent::Refused:
      // A loss notice refused loses only its own count, or it would come
      // back for ever.
      if (!waiting_[next].notice) dropped_ += waiting_[next].lines;
      erase(next);
      return Step::Progress;
  }
  return Step::Progress;
}

ServerSink::Step ServerSink::takeAnswers() {
  for (;;) {
    const Answer answer = this->answer();
    if (answer == Answer::None) break;
    // An answer to nothing sent is a server that says what it must not.
    if (answer == Answer::Broken || unanswered_ == 0) return Step::Away;
    if (answer == Answer::Refused && !waiting_.front().notice) dropped_ += waiting_.front().lines;
    erase(0);
    --unanswered_;
    answeredAt_ = Clock::now();
    backoff_.reset();
  }
  if (unanswered_ > 0 && Clock::now() - answeredAt_ > answerLimit) return Step::Away;
  return Step::Progress;
}

void ServerSink::insertLossNotice(std::size_t at) {
  Message message{{}, dropped_, true};
  format(message.text, droppedLinesNotice(dropped_, serverName()));
  dropped_ = 0;
  waitingBytes_ += message.text.size();
  waiting_.insert(waiting_.begin() + static_cast<std::ptrdiff_t>(at), std::move(message));
}

void ServerSink::sent(std::size_t at) {
  if (window() > 0) {
    if (unanswered_++ == 0) answeredAt_ = Clock::now();
    return;
  }
  if (mayLoseSent()) {
    if (sentRuns_.empty() || streamBytes_ - runStart_ >= sentRunBytes) {
      runStart_ = streamBytes_;
      sentRuns_.push_back({});
    }
    streamBytes_ += waiting_[at].text.size();
    sentRuns_.back().end = streamBytes_;
    sentRuns_.back().lines += waiting_[at].lines;
    if (sentRuns_.size() > sentRunLimit) {
      sentRuns_[1].lines += sentRuns_[0].lines;
      sentRuns_.pop_front();
    }
  }
  erase(at);
}

void ServerSink::forgetSurelyRead() {
  if (!mayLoseSent() || sentRuns_.empty()) return;
  const uint64_t read = bytesSurelyRead();
  while (!sentRuns_.empty() && sentRuns_.front().end <= read) sentRuns_.pop_front();
}

void ServerSink::connectionBroke() {
  if (mayLoseSent()) {
    forgetSurelyRead();
    for (const SentRun& run : sentRuns_) dropped_ += run.lines;
  }
  sentRuns_.clear();
  streamBytes_ = 0;
  unanswered_ = 0;
  disconnect();
}

std::string ServerSink::giveUp() {
  uint64_t lost = dropped_;
  for (const Message& message : waiting_) lost += message.lines;
  waiting_.clear();
  waitingBytes_ = 0;
  dropped_ = 0;
  if (unanswered_ > 0) connectionBroke();
  if (lost == 0) return {};
  return droppedLinesMessage(lost, serverName());
}

void ServerSink::forked() {
  waiting_.clear();
  waitingBytes_ = 0;
  unanswered_ = 0;
  sentRuns_.clear();
  streamBytes_ = 0;
  addedBytes_ = 0;
  dropped_ = 0;
  retryAt_.reset();
  backoff_.reset();
  disconnect();
  forgetParentsWork();
}

void ServerSink::close() {
  disconnect();
  waiting_.clear();
  waitingBytes_ = 0;
  unanswered_ = 0;
}

}  // namespace scrivane::detail
