// Waiting for a change in a directory or the end of a process: quick looks
// first, then an inotify watch.
#include "roles/change_watch.h"

#include <poll.h>
#include <sys/inotify.h>
#include <time.h>
#include <unistd.h>

#include <array>

namespace pelorant::detail {

ChangeWatch::ChangeWatch(std::string directory)
    : directory_(std::move(directory)), quickLooksLeft_(directory_.empty() ? 0 : quickLooks) {}

void ChangeWatch::watchDirectory() {
  changes_ = syscommon::FileDescriptor(::inotify_init1(IN_NONBLOCK | IN_CLOEXEC));
  if (changes_ && ::inotify_add_watch(changes_.get(), directory_.c_str(),
                                      IN_MODIFY | IN_CREATE | IN_MOVED_TO | IN_DELETE) < 0) {
    changes_ = syscommon::FileDescriptor();
  }
  if (!changes_) pollEvery(fallbackTick);
}

ChangeWatch::Woke ChangeWatch::wait(std::chrono::steady_clock::time_point deadline) {
  using namespace std::chrono;
  const auto now = steady_clock::now();
  if (now >= deadline) return Woke::Deadline;
  auto left = duration_cast<nanoseconds>(deadline - now);
  if (quickLooksLeft_ > 0) {
    left = std::min<nanoseconds>(left, quickLookTick);
    // Watched from the last quick look on: the caller looks once more after
    // it, so a change made before the watch began is not missed.
    if (--quickLooksLeft_ == 0) watchDirectory();
  } else if (tick_) {
    left = std::min<nanoseconds>(left, *tick_);
  }
  std::array<pollfd, 2> fds{pollfd{changes_.get(), POLLIN, 0}, pollfd{process_.get(), POLLIN, 0}};
  const timespec timeout{static_cast<time_t>(left.count() / 1'000'000'000),
                         static_cast<long>(left.count() % 1'000'000'000)};
  if (::ppoll(fds.data(), fds.size(), &timeout, nullptr) < 0) return Woke::Changed;
  if (fds[1].revents != 0) return Woke::Ended;
  if (fds[0].revents != 0) {
    std::array<char, 4096> events;
    while (::read(changes_.get(), events.data(), events.size()) > 0) {
    }
    return Woke::Changed;
  }
  return steady_clock::now() >= deadline ? Woke::Deadline : Woke::Changed;
}

}  // namespace pelorant::detail
