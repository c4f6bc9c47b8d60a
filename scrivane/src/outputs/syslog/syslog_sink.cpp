// Sending syslog messages over a local socket, UDP, TCP or RELP.
#include "outputs/syslog/syslog_sink.h"

#include <linux/tcp.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <climits>
#include <cstddef>
#include <cstring>
#include <fstream>
#include <vector>

#include "message.h"
#include "outputs/repeat_summary.h"

namespace scrivane::detail {
namespace {

using Transport = SyslogAddress::Transport;

// How long a TCP connection may take to be made before it counts as
// failed and is tried again after a pause.
constexpr auto connectLimit = std::chrono::seconds(5);

// RELP transaction numbers run from 1 to this, then start again at 1; 0
// is the server's own ("serverclose").
constexpr uint32_t lastTxnr = 999'999'999;

// What a RELP server may send at most before a frame is complete: its
// answers are a few bytes, the answer to "open" a few hundred.
constexpr std::size_t receivedLimit = 64 * 1024;

// The kernel's TCP_CLOSE_WAIT in tcpi_state: the peer has sent its FIN.
// <linux/tcp.h>, which has the whole tcp_info, does not name the states,
// and <netinet/tcp.h>, which does, cannot be included beside it.
constexpr uint8_t tcpCloseWait = 8;

// What a TCP server's kernel may hold that its program has not read: the
// largest receive buffer Linux grows a connection's to, taken as this
// machine's (the last of net.ipv4.tcp_rmem; 6 MiB, Linux's default, when it
// cannot be read).
uint64_t peerBufferLimit() {
  static const uint64_t limit = [] {
    uint64_t least = 0;
    uint64_t initial = 0;
    uint64_t largest = 0;
    std::ifstream settings("/proc/sys/net/ipv4/tcp_rmem");
    return settings >> least >> initial >> largest && largest > 0 ? largest : uint64_t{6} << 20;
  }();
  return limit;
}

// What the client offers when it opens a RELP session.
constexpr std::string_view relpOffers = "relp_version=0\nrelp_software=scrivane\ncommands=syslog";

std::string hostName() {
  char name[HOST_NAME_MAX + 1] = {};
  if (::gethostname(name, sizeof name - 1) != 0) return {};
  return name;
}

SyslogHeader headerOf(const SyslogOptions& options) {
  SyslogHeader header;
  header.format = options.format;
  header.facility = options.facility;
  header.identifier = options.identifier.empty() ? programName() : options.identifier;
  header.location = options.location;
  // A local socket's server knows the host; RFC 3164 messages there go
  // without it, as syslog(3) sends them.
  const bool local = options.address.transport == Transport::Unix;
  if (options.format == SyslogFormat::Rfc5424 || !local) header.hostname = hostName();
  return header;
}

uint32_t nextTxnrAfter(uint32_t txnr) { return txnr == lastTxnr ? 1 : txnr + 1; }

}  // namespace

// "TXNR SP COMMAND SP DATALEN [SP DATA] LF": a transaction number of at
// most 9 digits, a command of at most 32 letters, the length of the data
// in at most 9 digits; no data, and no blank before the LF, when it is 0.
Parsed parseRelpFrame(std::string_view text, RelpFrame& frame, std::size_t& used) {
  std::string_view rest = text;
  char end = 0;
  // A header field, up to one of `ends`; partial while it may still end.
  const auto field = [&](std::size_t longest, std::string_view ends, std::string_view& into) {
    const std::size_t at = rest.find_first_of(ends);
    if (at == std::string_view::npos) return rest.size() <= longest ? Parsed::Partial : Parsed::Bad;
    if (at == 0 || at > longest) return Parsed::Bad;
    into = rest.substr(0, at);
    end = rest[at];
    rest.remove_prefix(at + 1);
    return Parsed::Whole;
  };
  const auto all = [](std::string_view text, auto kind) { return std::ranges::all_of(text, kind); };
  const auto digit = [](char c) { return c >= '0' && c <= '9'; };
  const auto letter = [](char c) { return c >= 'a' && c <= 'z'; };
  std::string_view txnr;
  std::string_view length;
  if (const Parsed p = field(9, " ", txnr); p != Parsed::Whole) return p;
  if (const Parsed p = field(32, " ", frame.command); p != Parsed::Whole) return p;
  if (const Parsed p = field(9, " \n", length); p != Parsed::Whole) return p;
  if (!all(txnr, digit) || !all(frame.command, letter) || !all(length, digit)) return Parsed::Bad;
  frame.txnr = static_cast<uint32_t>(std::stoul(std::string(txnr)));
  const std::size_t size = std::stoul(std::string(length));
  if ((end == '\n') != (size == 0) || size > receivedLimit) return Parsed::Bad;
  frame.data = {};
  if (size > 0) {
    if (rest.size() <= size) return Parsed::Partial;
    if (rest[size] != '\n') return Parsed::Bad;
    frame.data = rest.substr(0, size);
    rest.remove_prefix(size + 1);
  }
  used = text.size() - rest.size();
  return Parsed::Whole;
}

SyslogSink::SyslogSink(const SyslogOptions& options)
    : ServerSink(options.queue, halfOfQueueBytes(options.queueBytes)),
      address_(options.address),
      header_(headerOf(options)) {
  if (address_.transport != Transport::Unix) {
    lookup_.emplace(address_.host, address_.port,
                    address_.transport == Transport::Udp ? SOCK_DGRAM : SOCK_STREAM);
  }
}

bool SyslogSink::stream() const {
  return address_.transport == Transport::Tcp || address_.transport == Transport::Relp;
}

std::size_t SyslogSink::window() const {
  return address_.transport == Transport::Relp ? relpWindow : 0;
}

bool SyslogSink::mayLoseSent() const { return address_.transport == Transport::Tcp; }

void SyslogSink::format(std::string& out, const LogEvent& event) const {
  if (address_.transport != Transport::Tcp) {
    appendSyslogMessage(out, event, header_);
    if (address_.transport == Transport::Udp && out.size() > udpMessageLimit) {
      out.resize(udpMessageLimit);
    }
    return;
  }
  std::string fallback;
  std::string& message = ThreadScratch<struct FramedMessage>::get(fallback);
  message.clear();
  appendSyslogMessage(message, event, header_);
  out += std::to_string(message.size());
  out += ' ';
  out += message;
  if (message.capacity() > 64 * 1024) std::string().swap(message);
}

bool SyslogSink::connect() {
  return address_.transport == Transport::Unix ? connectUnix() : connectNetwork();
}

bool SyslogSink::connectUnix() {
  syscommon::FileDescriptor socket(::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  if (!socket) return false;
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::memcpy(address.sun_path, address_.path.data(), address_.path.size());
  if (::connect(socket.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
    return false;
  }
  socket_ = std::move(socket);
  return true;
}

bool SyslogSink::connectNetwork() {
  const NameLookup::State state = lookup_->poll();
  lookupRunning_ = state == NameLookup::State::Running;
  if (state != NameLookup::State::Found) return false;
  for (const addrinfo* entry = lookup_->addresses(); entry != nullptr; entry = entry->ai_next) {
    syscommon::FileDescriptor socket(
        ::socket(entry->ai_family, entry->ai_socktype | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
    if (!socket) continue;
    if (::connect(socket.get(), entry->ai_addr, entry->ai_addrlen) == 0) {
      connecting_ = false;
    } else if (stream() && (errno == EINPROGRESS || errno == EINTR)) {
      connecting_ = true;
      connectDeadline_ = Clock::now() + connectLimit;
    } else {
      continue;
    }
    socket_ = std::move(socket);
    return true;
  }
  lookup_->forget();
  return false;
}

void SyslogSink::disconnect() {
  socket_.reset();
  connecting_ = false;
  frameSent_ = 0;
  writeBlocked_ = false;
  peerWindow_ = 0;
  closeError_ = 0;
  session_ = Session::Closed;
  received_.clear();
  receivedRead_ = 0;
  serverClosed_ = false;
}

void SyslogSink::forgetParentsWork() {
  lookupRunning_ = false;
  if (lookup_) lookup_->forked();
}

ServerSink::Sent SyslogSink::connectionState() {
  if (!connecting_) return Sent::Whole;
  // Not waited for here: the writer goes back to its queue meanwhile.
  pollfd state{socket_.get(), POLLOUT, 0};
  int error = 0;
  if (::poll(&state, 1, 0) == 0) {
    if (Clock::now() < connectDeadline_) return Sent::Busy;
    error = ETIMEDOUT;
  } else {
    socklen_t size = sizeof error;
    if (::getsockopt(socket_.get(), SOL_SOCKET, SO_ERROR, &error, &size) != 0) error = errno;
  }
  if (error != 0) {
    // The addresses failed: the next connection looks them up again.
    lookup_->forget();
    return Sent::Away;
  }
  connecting_ = false;
  return Sent::Whole;
}

ServerSink::Sent SyslogSink::checkConnection() {
  if (!stream()) return Sent::Whole;
  if (const Sent made = connectionState(); made != Sent::Whole) return made;
  if (address_.transport == Transport::Relp) return openSession();
  // A syslog server sends nothing: a readable connection has been closed
  // (or reset) by it, and what is sent now would be lost without an error.
  pollfd state{socket_.get(), POLLIN | POLLRDHUP, 0};
  ::poll(&state, 1, 0);
  const bool closed = (state.revents & (POLLIN | POLLRDHUP | POLLHUP | POLLERR)) != 0;
  if (!closed) return Sent::Whole;
  int error = 0;
  socklen_t size = sizeof error;
  if (::getsockopt(socket_.get(), SOL_SOCKET, SO_ERROR, &error, &size) == 0) closeError_ = error;
  return Sent::Away;
}

ServerSink::Sent SyslogSink::openSession() {
  switch (session_) {
    case Session::Open: return Sent::Whole;
    case Session::Opening: return Sent::Busy;  // until the server answers
    case Session::Closed: break;
  }
  // The first thing sent on a new connection, a few bytes: it goes whole.
  const std::string head = "1 open " + std::to_string(relpOffers.size()) + " ";
  if (sendFrame({head, relpOffers, "\n"}) != Sent::Whole) return Sent::Away;
  session_ = Session::Opening;
  nextTxnr_ = 2;
  answerTxnr_ = 2;
  return Sent::Busy;
}

ServerSink::Sent SyslogSink::send(const std::string& message) {
  if (address_.transport == Transport::Tcp) return sendFrame({message});
  if (address_.transport == Transport::Relp) {
    if (frameSent_ == 0) {
      frameHead_ = std::to_string(nextTxnr_) + " syslog " + std::to_string(message.size()) + " ";
    }
    const Sent sent = sendFrame({frameHead_, message, "\n"});
    if (sent == Sent::Whole) nextTxnr_ = nextTxnrAfter(nextTxnr_);
    return sent;
  }
  for (;;) {
    if (::send(socket_.get(), message.data(), message.size(), MSG_NOSIGNAL) >= 0)
      return Sent::Whole;
    if (errno == EINTR) continue;
    if (errno == EAGAIN || errno == ENOBUFS) return Sent::Busy;
    return failedSend(errno);
  }
}

ServerSink::Sent SyslogSink::sendFrame(std::initializer_list<std::string_view> parts) {
  std::size_t total = 0;
  for (const std::string_view part : parts) total += part.size();
  while (frameSent_ < total) {
    iovec pieces[3];
    std::size_t count = 0;
    std::size_t skip = frameSent_;
    for (const std::string_view part : parts) {
      if (skip >= part.size()) {
        skip -= part.size();
        continue;
      }
      pieces[count++] = {const_cast<char*>(part.data() + skip), part.size() - skip};
      skip = 0;
    }
    msghdr header{};
    header.msg_iov = pieces;
    header.msg_iovlen = count;
    const ssize_t sent = ::sendmsg(socket_.get(), &header, MSG_NOSIGNAL);
    if (sent >= 0) {
      frameSent_ += static_cast<std::size_t>(sent);
      writeBlocked_ = false;
      continue;
    }
    if (errno == EINTR) continue;
    if (errno == EAGAIN) {
      writeBlocked_ = true;
      return Sent::Busy;
    }
    closeError_ = errno;
    return Sent::Away;
  }
  frameSent_ = 0;
  return Sent::Whole;
}

ServerSink::Answer SyslogSink::answer() {
  if (!socket_ || connecting_) return Answer::None;
  for (;;) {
    RelpFrame frame;
    const Parsed parsed = nextFrame(frame);
    if (parsed == Parsed::Partial) return Answer::None;
    // What is no frame, a closed connection, "serverclose" or any other
    // command but an answer.
    if (parsed == Parsed::Bad || frame.command != "rsp") return Answer::Broken;
    // An answer begins with its code: "200 OK".
    const bool ok = frame.data.starts_with("200");
    if (session_ == Session::Opening && frame.txnr == 1) {
      if (!ok) return Answer::Broken;
      session_ = Session::Open;
      continue;
    }
    if (session_ != Session::Open || frame.txnr != answerTxnr_) return Answer::Broken;
    answerTxnr_ = nextTxnrAfter(answerTxnr_);
    return ok ? Answer::Taken : Answer::Refused;
  }
}

Parsed SyslogSink::nextFrame(RelpFrame& frame) {
  for (;;) {
    std::size_t used = 0;
    const Parsed parsed =
        parseRelpFrame(std::string_view(received_).substr(receivedRead_), frame, used);
    if (parsed == Parsed::Whole) {
      receivedRead_ += used;
      return parsed;
    }
    if (parsed == Parsed::Bad || serverClosed_) return Parsed::Bad;
    if (!receive()) return Parsed::Partial;
  }
}

bool SyslogSink::receive() {
  if (receivedRead_ > 0) {
    received_.erase(0, receivedRead_);
    receivedRead_ = 0;
  }
  char buffer[4096];
  for (;;) {
    const ssize_t got = ::recv(socket_.get(), buffer, sizeof buffer, MSG_DONTWAIT);
    if (got > 0) {
      received_.append(buffer, static_cast<std::size_t>(got));
      return true;
    }
    if (got < 0 && errno == EINTR) continue;
    if (got < 0 && errno == EAGAIN) return false;
    serverClosed_ = true;  // closed, or reset
    return true;
  }
}

uint64_t SyslogSink::bytesSurelyRead() {
  tcp_info info{};
  socklen_t size = sizeof info;
  if (!socket_ || ::getsockopt(socket_.get(), IPPROTO_TCP, TCP_INFO, &info, &size) != 0 ||
      size < offsetof(tcp_info, tcpi_snd_wnd) + sizeof info.tcpi_snd_wnd) {
    return 0;
  }
  // A server that closes its end with nothing left unread sends a FIN:
  // the connection is in CLOSE_WAIT, or was until a write of ours drew a
  // reset, which then reads as EPIPE. One that closes with bytes unread
  // resets the connection at once (ECONNRESET) and those bytes are gone.
  // So only after a FIN has the server surely read all that its kernel
  // acknowledged; otherwise as much as its buffer grows to may have been
  // waiting unread (the window it announces shows only what is free at the
  // moment, and grows with the buffer, so it proves nothing).
  if (info.tcpi_state == tcpCloseWait || closeError_ == EPIPE) return info.tcpi_bytes_acked;
  peerWindow_ = std::max(peerWindow_, info.tcpi_snd_wnd);
  const uint64_t unread = std::max(peerBufferLimit(), 2 * uint64_t{peerWindow_});
  return info.tcpi_bytes_acked > unread ? info.tcpi_bytes_acked - unread : 0;
}

void SyslogSink::waitUntilWritable(std::chrono::milliseconds limit) {
  short events = POLLOUT;
  if (address_.transport == Transport::Relp && !connecting_ && !writeBlocked_) events = POLLIN;
  pollfd ready{socket_.get(), events, 0};
  ::poll(&ready, 1, static_cast<int>(limit.count()));
}

std::shared_ptr<LoggerAppender> makeSyslogAppender(const LogAppenderConfig& config) {
  const SyslogOptions options = readSyslogOptions(config.Options).options;
  return withRepeatSummary(
      makeQueuedAppender(
          std::make_unique<SyslogSink>(options),
          serverQueueOptions(options, addressText(options.address), "scrivane-syslog")),
      options.repeats);
}

}  // namespace scrivane::detail
