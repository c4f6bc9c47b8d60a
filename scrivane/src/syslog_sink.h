// The syslog output: messages to a local socket, or over UDP or TCP.
#pragma once

#include <cstddef>
#include <string>

#include "appender_options.h"
#include "io.h"
#include "server_sink.h"
#include "syslog_message.h"

namespace scrivane::detail {

// A local socket and UDP carry one message per datagram; TCP frames each
// one by octet counting (RFC 6587: "LEN SP MSG"), so a message with
// newlines stays one message. The host of a network address is looked up
// at each connection, so a server that moves is found again.
class SyslogSink final : public ServerSink {
 public:
  // The longest message that one UDP datagram carries; longer ones are
  // cut there (RFC 5426 lets a sender truncate).
  static constexpr std::size_t udpMessageLimit = 65507;

  explicit SyslogSink(const SyslogOptions& options);

 private:
  void format(std::string& out, const LogEvent& event) const override;
  bool connect() override;
  bool connected() const override { return static_cast<bool>(socket_); }
  void disconnect() override;
  Sent send(const std::string& message) override;
  void waitUntilWritable(std::chrono::milliseconds limit) override;
  std::string_view serverName() const override { return "the syslog server"; }

  bool connectUnix();
  bool connectNetwork();
  // Whole for a TCP connection that is made and that the server has not
  // closed; Busy while it is being made.
  Sent streamState();
  bool frontStarted() const override;
  Sent sendStream(const std::string& frame);

  const SyslogAddress address_;
  const SyslogHeader header_;
  FileDescriptor socket_;
  bool connecting_ = false;    // TCP: the connection is not yet made
  Clock::time_point connectDeadline_;  // TCP: when a connection being made is given up
  std::size_t frameSent_ = 0;          // TCP: bytes of the front frame already sent
};

}  // namespace scrivane::detail
