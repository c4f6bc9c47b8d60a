// A test's stand-in for a service manager's notification socket.
#pragma once

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cstddef>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "support/service.h"

namespace testing_support {

// A datagram socket bound as a service manager binds it, at a path or at
// an abstract name written with a leading "@".
class NotifyReceiver {
 public:
  explicit NotifyReceiver(const std::string& name) : name_(name) {
    fd_ = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::memcpy(address.sun_path, name.data(), std::min(name.size(), sizeof address.sun_path));
    socklen_t length = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + name.size());
    if (name.starts_with('@')) {
      address.sun_path[0] = '\0';
    } else {
      length += 1;
    }
    bound_ = ::bind(fd_, reinterpret_cast<const sockaddr*>(&address), length) == 0;
  }
  NotifyReceiver(const NotifyReceiver&) = delete;
  NotifyReceiver& operator=(const NotifyReceiver&) = delete;
  ~NotifyReceiver() { ::close(fd_); }

  bool bound() const { return bound_; }
  const std::string& name() const { return name_; }

  // Every message received so far, in the order sent.
  const std::vector<std::string>& messages() {
    char buffer[512];
    for (ssize_t n; (n = ::recv(fd_, buffer, sizeof buffer, MSG_DONTWAIT)) >= 0;) {
      messages_.emplace_back(buffer, static_cast<std::size_t>(n));
    }
    return messages_;
  }
  bool awaitMessages(const std::vector<std::string>& expected) {
    return waitUntil([&] { return messages() == expected; });
  }

 private:
  std::string name_;
  int fd_ = -1;
  bool bound_ = false;
  std::vector<std::string> messages_;
};

// A name no other test uses; a stem starting with "@" makes it abstract.
inline std::string uniqueName(const std::string& stem) {
  static std::mt19937_64 random{std::random_device{}()};
  return stem + "-" + std::to_string(::getpid()) + "-" + std::to_string(random());
}

}  // namespace testing_support
