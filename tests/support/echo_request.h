// A client of the test service's echo task: one connection, one line sent,
// the whole answer read.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstdint>
#include <cstring>
#include <string>

namespace testing_support {

// Connects to "tcp:127.0.0.1:PORT" or "unix:PATH", sends `line` and
// returns the answer ("PID: line"); with `refused`, whether the
// connection was refused.
inline std::string request(const std::string& address, const std::string& line,
                           bool* refused = nullptr) {
  int fd = -1;
  int connected = -1;
  if (address.starts_with("unix:")) {
    fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un to{};
    to.sun_family = AF_UNIX;
    const std::string path = address.substr(5);
    std::memcpy(to.sun_path, path.c_str(), std::min(path.size() + 1, sizeof to.sun_path));
    connected = ::connect(fd, reinterpret_cast<const sockaddr*>(&to), sizeof to);
  } else {
    fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    to.sin_port = htons(static_cast<uint16_t>(std::stoi(address.substr(address.rfind(':') + 1))));
    connected = ::connect(fd, reinterpret_cast<const sockaddr*>(&to), sizeof to);
  }
  if (refused != nullptr) *refused = connected != 0;
  std::string answer;
  if (connected == 0 &&
      ::write(fd, line.data(), line.size()) == static_cast<ssize_t>(line.size())) {
    char buffer[256];
    for (ssize_t n; (n = ::read(fd, buffer, sizeof buffer)) > 0;) {
      answer.append(buffer, static_cast<std::size_t>(n));
    }
  }
  ::close(fd);
  return answer;
}

// Who answered: the pid before the colon.
inline std::string answererOf(const std::string& answer) {
  return answer.substr(0, answer.find(':'));
}

}  // namespace testing_support
