// A name lookup on a thread of its own, handed back through shared state.
#include "outputs/syslog/name_lookup.h"

#include <pthread.h>

#include <mutex>
#include <system_error>
#include <thread>

#include "blocked_signals.h"

namespace scrivane::detail {

// What the lookup thread and the writer share; the thread holds it until
// it ends, so a writer that gave up on it may go.
struct NameLookup::Shared {
  std::mutex mutex;
  bool done = false;
  AddressList found;
};

namespace {

addrinfo hintsFor(int socketType, int flags) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = socketType;
  hints.ai_flags = AI_NUMERICSERV | flags;
  return hints;
}

}  // namespace

NameLookup::NameLookup(std::string host, std::string port, int socketType)
    : host_(std::move(host)), port_(std::move(port)), socketType_(socketType) {}

NameLookup::~NameLookup() = default;

NameLookup::State NameLookup::poll() {
  if (addresses_) return State::Found;
  if (!running_) {
    // A numeric address needs no resolver, and so no thread.
    const addrinfo hints = hintsFor(socketType_, AI_NUMERICHOST);
    addrinfo* found = nullptr;
    if (::getaddrinfo(host_.c_str(), port_.c_str(), &hints, &found) == 0) {
      addresses_.reset(found);
      return State::Found;
    }
    start();
    if (!running_) return State::Failed;
  }
  {
    const std::scoped_lock lock(running_->mutex);
    if (running_->done) {
      addresses_ = std::move(running_->found);
      running_.reset();
      return addresses_ ? State::Found : State::Failed;
    }
  }
  return std::chrono::steady_clock::now() - startedAt_ < limit ? State::Running : State::Failed;
}

void NameLookup::start() {
  auto shared = std::make_shared<Shared>();
  try {
    const AllSignalsBlocked blocked;
    std::thread lookup([shared, host = host_, port = port_, type = socketType_] {
      const addrinfo hints = hintsFor(type, AI_ADDRCONFIG);
      addrinfo* found = nullptr;
      const bool ok = ::getaddrinfo(host.c_str(), port.c_str(), &hints, &found) == 0;
      const std::scoped_lock lock(shared->mutex);
      if (ok) shared->found.reset(found);
      shared->done = true;
    });
    pthread_setname_np(lookup.native_handle(), "scrivane-lookup");
    // Never joined: a resolver that does not answer must not hold whoever
    // would join it, the end of the program included.
    lookup.detach();
  } catch (const std::system_error&) {
    return;  // no thread to be had: the lookup fails, and is tried again later
  }
  running_ = std::move(shared);
  startedAt_ = std::chrono::steady_clock::now();
}

void NameLookup::forked() {
  // The child's copy of the parent's thread still holds the shared state
  // unless that thread had ended, so letting go never frees a lock that
  // the thread might have held.
  running_.reset();
}

}  // namespace scrivane::detail
