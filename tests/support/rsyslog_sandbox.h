// An rsyslogd of a test's own: its configuration, work directory, PID file
// and output file in a directory of the test, with a local socket, UDP, TCP
// and (where Debian's rsyslog-relp is installed) RELP inputs on 127.0.0.1 at
// ports picked free. Each message it receives becomes one JSON line of its
// output file.
#pragma once

#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <memory>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <vector>

#include "support/files.h"
#include "support/server_process.h"

namespace testing_support {

class RsyslogSandbox {
 public:
  static constexpr const char* program = "/usr/sbin/rsyslogd";
  static constexpr const char* relpModule = "/usr/lib/x86_64-linux-gnu/rsyslog/imrelp.so";

  RsyslogSandbox() {
    std::filesystem::create_directories(dir_ / "work");
    // A port taken by another test between the pick and the start: pick anew.
    for (int attempt = 0; attempt < 3 && !server_; ++attempt) start(true);
  }

  const std::string& unavailable() const { return unavailable_; }
  std::string unixAddress() const { return "unix:" + socketPath(); }
  std::string udpAddress() const { return "udp:127.0.0.1:" + std::to_string(udpPort_); }
  std::string tcpAddress() const { return "tcp:127.0.0.1:" + std::to_string(tcpPort_); }
  std::string relpAddress() const { return "relp:127.0.0.1:" + std::to_string(relpPort_); }
  // Why there is no RELP input; empty when there is one.
  std::string relpUnavailable() const {
    return relpPort_ != 0 ? ""
                          : std::string(relpModule) + " is not installed (Debian: rsyslog-relp)";
  }

  // Starts it again after stop, with the same inputs.
  void restart() { start(false); }
  void stop() { server_.reset(); }

  // The size of the output file, which grows with each message received.
  std::uintmax_t receivedBytes() const {
    std::error_code ignored;
    const auto size = std::filesystem::file_size(dir_ / "messages", ignored);
    return ignored ? 0 : size;
  }

  // The last `bytes` of the output file, or all of it when it is shorter:
  // a look at the newest messages that does not read them all.
  std::string tail(std::size_t bytes) const {
    std::ifstream file(dir_ / "messages", std::ios::binary);
    file.seekg(0, std::ios::end);
    const auto size = static_cast<std::size_t>(std::max<std::streamoff>(file.tellg(), 0));
    const std::size_t from = size > bytes ? size - bytes : 0;
    file.seekg(static_cast<std::streamoff>(from));
    std::string text(size - from, '\0');
    file.read(text.data(), static_cast<std::streamsize>(text.size()));
    text.resize(static_cast<std::size_t>(std::max<std::streamsize>(file.gcount(), 0)));
    return text;
  }

  // The messages received so far, each with the fields "pri", "app",
  // "procid", "sd", "msg" and "input" (imuxsock, imudp, imtcp or imrelp).
  std::vector<nlohmann::json> messages() const {
    std::vector<nlohmann::json> found;
    std::istringstream lines(readFile(dir_ / "messages"));
    for (std::string line; std::getline(lines, line);) {
      if (auto message = nlohmann::json::parse(line, nullptr, false); message.is_object()) {
        found.push_back(std::move(message));
      }
    }
    return found;
  }

 private:
  std::string socketPath() const { return (dir_ / "log.sock").string(); }

  void writeConfiguration() const {
    const std::string d = dir_.path().string();
    // Control characters are kept as they came, and messages up to 256 kB
    // taken whole, so a test sees exactly what was sent. Stopped, it writes
    // every message it took before it ends, so that a test that restarts it
    // sees what the server had.
    const std::string relp = relpPort_ == 0 ? ""
                                            : R"(
module(load="imrelp")
input(type="imrelp" address="127.0.0.1" port=")" + std::to_string(relpPort_) +
                                                  R"(")
)";
    writeFile(dir_ / "rsyslog.conf", R"(
global(workDirectory=")" + d + R"(/work" maxMessageSize="256k"
       parser.escapeControlCharactersOnReceive="off")
main_queue(queue.timeoutShutdown="60000")
module(load="imuxsock" SysSock.Use="off")
input(type="imuxsock" Socket=")" + socketPath() +
                                         R"(" RateLimit.Interval="0"
      UseSpecialParser="off" ParseHostname="on")
module(load="imudp")
input(type="imudp" address="127.0.0.1" port=")" +
                                         std::to_string(udpPort_) + R"(" rcvbufSize="8m")
module(load="imtcp")
input(type="imtcp" address="127.0.0.1" port=")" +
                                         std::to_string(tcpPort_) + R"(")
)" + relp + R"(
template(name="fields" type="string"
         string="{\"pri\":\"%pri%\",\"app\":\"%app-name:::json%\",\"procid\":\"%procid:::json%\",\"sd\":\"%structured-data:::json%\",\"msg\":\"%msg:::json%\",\"input\":\"%inputname%\"}\n")
*.* action(type="omfile" file=")" + d + R"(/messages" template="fields")
)");
  }

  // The UDP input takes a probe, so every input is up.
  bool probeArrives() const {
    const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(static_cast<uint16_t>(udpPort_));
    const std::string probe = "<13>1 - - sandbox-probe - - - ready";
    const bool arrived = waitFor(
        [&] {
          ::sendto(fd, probe.data(), probe.size(), 0, reinterpret_cast<sockaddr*>(&address),
                   sizeof address);
          return readFile(dir_ / "messages").find("sandbox-probe") != std::string::npos ||
                 !server_->running();
        },
        std::chrono::seconds(20));
    ::close(fd);
    return arrived && server_->running();
  }

  void start(bool pickPorts) {
    if (::access(program, X_OK) != 0) {
      unavailable_ = std::string(program) + " is not installed";
      return;
    }
    if (pickPorts) {
      udpPort_ = freeLoopbackPort(SOCK_DGRAM);
      tcpPort_ = freeLoopbackPort(SOCK_STREAM);
      relpPort_ = ::access(relpModule, R_OK) == 0 ? freeLoopbackPort(SOCK_STREAM) : 0;
      writeConfiguration();
    }
    server_ = std::make_unique<ServerProcess>(
        std::vector<std::string>{"setpriv", "--pdeathsig", "TERM", program, "-n", "-f",
                                 (dir_ / "rsyslog.conf").string(), "-i",
                                 (dir_ / "rsyslogd.pid").string()},
        dir_ / "rsyslogd.out");
    if (probeArrives()) {
      unavailable_.clear();
      return;
    }
    unavailable_ = "rsyslogd did not start: " + readFile(dir_ / "rsyslogd.out");
    server_.reset();
  }

  TempDir dir_{"rsyslog"};
  int udpPort_ = 0;
  int tcpPort_ = 0;
  int relpPort_ = 0;
  std::unique_ptr<ServerProcess> server_;
  std::string unavailable_;
};

}  // namespace testing_support
