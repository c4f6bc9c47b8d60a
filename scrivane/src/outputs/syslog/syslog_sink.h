// The syslog output: messages to a local socket, or over UDP, TCP or RELP.
#pragma once

#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "outputs/server_sink.h"
#include "outputs/syslog/name_lookup.h"
#include "outputs/syslog/syslog_message.h"
#include "outputs/syslog/syslog_options.h"
#include "syscommon/file_descriptor.h"

namespace scrivane::detail {

// A RELP frame, its command and data viewing the text it was read from.
struct RelpFrame {
  uint32_t txnr = 0;
  std::string_view command;
  std::string_view data;
};
enum class Parsed { Whole, Partial, Bad };
// What `text` begins with: a whole frame (`used` bytes of it), the part of
// one, or what cannot begin one.
Parsed parseRelpFrame(std::string_view text, RelpFrame& frame, std::size_t& used);

// A local socket and UDP carry one message per datagram; TCP frames each
// one by octet counting (RFC 6587: "LEN SP MSG"), so a message with
// newlines stays one message. RELP (rsyslog's reliable event logging
// protocol) frames each as a "syslog" command, which the server answers
// once it has the message. The host of a network address is looked up
// beside the writer (see NameLookup), and looked up anew once a connection
// to its addresses fails.
class SyslogSink final : public ServerSink {
 public:
  // The longest message that one UDP datagram carries; longer ones are
  // cut there (RFC 5426 lets a sender truncate).
  static constexpr std::size_t udpMessageLimit = 65507;
  // How many RELP messages may await the server's answer at once.
  static constexpr std::size_t relpWindow = 128;

  explicit SyslogSink(const SyslogOptions& options);

 private:
  enum class Session { Closed, Opening, Open };  // RELP

  void format(std::string& out, const LogEvent& event) const override;
  bool connect() override;
  bool connecting() const override { return lookupRunning_; }
  bool connected() const override { return static_cast<bool>(socket_); }
  void disconnect() override;
  void forgetParentsWork() override;
  Sent checkConnection() override;
  Sent send(const std::string& message) override;
  void waitUntilWritable(std::chrono::milliseconds limit) override;
  bool frontStarted() const override { return frameSent_ > 0; }
  std::string_view serverName() const override { return "the syslog server"; }
  std::size_t window() const override;
  Answer answer() override;
  bool mayLoseSent() const override;
  uint64_t bytesSurelyRead() override;

  bool stream() const;
  bool connectUnix();
  bool connectNetwork();
  // A stream: Whole once the connection is made, Busy while it is being
  // made, Away when that failed.
  Sent connectionState();
  Sent openSession();
  // Sends the frame made of `parts` from where the last call left it.
  Sent sendFrame(std::initializer_list<std::string_view> parts);
  // The next whole frame the server sent, reading more while there is
  // none; Partial when nothing more came, Bad once the connection is closed.
  Parsed nextFrame(RelpFrame& frame);
  // Reads what came; false when nothing did.
  bool receive();

  const SyslogAddress address_;
  const SyslogHeader header_;
  std::optional<NameLookup> lookup_;  // a network address
  bool lookupRunning_ = false;
  syscommon::FileDescriptor socket_;
  bool connecting_ = false;            // a stream: the connection is not yet made
  Clock::time_point connectDeadline_;  // when a connection being made is given up
  std::size_t frameSent_ = 0;          // a stream: bytes of the frame under way already sent
  bool writeBlocked_ = false;          // the last send found the socket full
  uint32_t peerWindow_ = 0;            // TCP: the largest window the server announced
  int closeError_ = 0;                 // TCP: how the connection was found broken, if it was
  // RELP: the session, the transaction number of the next command and of
  // the oldest one unanswered, the head of the frame under way, and what
  // the server sent that is not yet read as frames.
  Session session_ = Session::Closed;
  uint32_t nextTxnr_ = 1;
  uint32_t answerTxnr_ = 1;
  std::string frameHead_;
  std::string received_;
  std::size_t receivedRead_ = 0;
  bool serverClosed_ = false;
};

// Options as read by readSyslogOptions; an unusable one keeps its default.
// Messages are sent by the writer of the queued layer.
std::shared_ptr<LoggerAppender> makeSyslogAppender(const LogAppenderConfig& config);

}  // namespace scrivane::detail
