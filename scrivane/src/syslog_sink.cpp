// Sending syslog messages over a local socket, UDP or TCP.
#include "syslog_sink.h"

#include <netdb.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstring>
#include <memory>

namespace scrivane::detail {
namespace {

using Transport = SyslogAddress::Transport;

// How long a TCP connection may take to be made before it counts as
// failed and is tried again after a pause.
constexpr auto connectLimit = std::chrono::seconds(5);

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
  // A local socket's server knows the host; RFC 3164 messages there go
  // without it, as syslog(3) sends them.
  const bool local = options.address.transport == Transport::Unix;
  if (options.format == SyslogFormat::Rfc5424 || !local) header.hostname = hostName();
  return header;
}

bool serverAway(int error) {
  return error == ENOENT || error == ECONNREFUSED || error == ENOTCONN || error == ECONNRESET ||
         error == EPIPE || error == EDESTADDRREQ || error == EHOSTUNREACH ||
         error == ENETUNREACH || error == ETIMEDOUT;
}

struct AddressListDeleter {
  void operator()(addrinfo* list) const { ::freeaddrinfo(list); }
};

}  // namespace

SyslogSink::SyslogSink(const SyslogOptions& options)
    : ServerSink(options.queue), address_(options.address), header_(headerOf(options)) {}

void SyslogSink::format(std::string& out, const LogEvent& event) const {
  if (address_.transport != Transport::Tcp) {
    appendSyslogMessage(out, event, header_);
    if (address_.transport == Transport::Udp && out.size() > udpMessageLimit) {
      out.resize(udpMessageLimit);
    }
    return;
  }
  thread_local std::string message;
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
  FileDescriptor socket(::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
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
  const bool stream = address_.transport == Transport::Tcp;
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = stream ? SOCK_STREAM : SOCK_DGRAM;
  hints.ai_flags = AI_NUMERICSERV | AI_ADDRCONFIG;
  addrinfo* found = nullptr;
  if (::getaddrinfo(address_.host.c_str(), address_.port.c_str(), &hints, &found) != 0) return false;
  const std::unique_ptr<addrinfo, AddressListDeleter> list(found);
  for (const addrinfo* entry = found; entry != nullptr; entry = entry->ai_next) {
    FileDescriptor socket(
        ::socket(entry->ai_family, entry->ai_socktype | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
    if (!socket) continue;
    if (::connect(socket.get(), entry->ai_addr, entry->ai_addrlen) == 0) {
      connecting_ = false;
    } else if (stream && (errno == EINPROGRESS || errno == EINTR)) {
      connecting_ = true;
      connectDeadline_ = Clock::now() + connectLimit;
    } else {
      continue;
    }
    socket_ = std::move(socket);
    frameSent_ = 0;
    return true;
  }
  return false;
}

void SyslogSink::disconnect() {
  socket_.reset();
  connecting_ = false;
  frameSent_ = 0;
}

ServerSink::Sent SyslogSink::send(const std::string& message) {
  if (address_.transport == Transport::Tcp) return sendStream(message);
  for (;;) {
    if (::send(socket_.get(), message.data(), message.size(), MSG_NOSIGNAL) >= 0) return Sent::Whole;
    if (errno == EINTR) continue;
    if (errno == EAGAIN || errno == ENOBUFS) return Sent::Busy;
    return serverAway(errno) ? Sent::Away : Sent::Refused;
  }
}

ServerSink::Sent SyslogSink::streamState() {
  pollfd state{socket_.get(), POLLOUT | POLLIN | POLLRDHUP, 0};
  if (connecting_) {
    // Not waited for here: the writer goes back to its queue meanwhile.
    if (::poll(&state, 1, 0) == 0) return Clock::now() < connectDeadline_ ? Sent::Busy : Sent::Away;
    int error = 0;
    socklen_t size = sizeof error;
    if (::getsockopt(socket_.get(), SOL_SOCKET, SO_ERROR, &error, &size) != 0 || error != 0) {
      return Sent::Away;
    }
    connecting_ = false;
    state.revents = 0;
    ::poll(&state, 1, 0);
  }
  // A syslog server sends nothing: a readable connection has been closed
  // (or reset) by it, and what is sent now would be lost without an error.
  const bool closed = (state.revents & (POLLIN | POLLRDHUP | POLLHUP | POLLERR)) != 0;
  return closed ? Sent::Away : Sent::Whole;
}

ServerSink::Sent SyslogSink::sendStream(const std::string& frame) {
  if (frameSent_ == 0) {
    if (const Sent state = streamState(); state != Sent::Whole) return state;
  }
  while (frameSent_ < frame.size()) {
    const ssize_t sent = ::send(socket_.get(), frame.data() + frameSent_, frame.size() - frameSent_,
                                MSG_NOSIGNAL);
    if (sent >= 0) {
      frameSent_ += static_cast<std::size_t>(sent);
      continue;
    }
    if (errno == EINTR) continue;
    if (errno == EAGAIN) return Sent::Busy;
    return Sent::Away;
  }
  frameSent_ = 0;
  return Sent::Whole;
}

bool SyslogSink::frontStarted() const { return frameSent_ > 0; }

void SyslogSink::waitUntilWritable(std::chrono::milliseconds limit) {
  pollfd writable{socket_.get(), POLLOUT, 0};
  ::poll(&writable, 1, static_cast<int>(limit.count()));
}

}  // namespace scrivane::detail
