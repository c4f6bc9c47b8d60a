// Binding the addresses a daemon listens on for its tasks.
#include "processes/held_sockets.h"

#include <fcntl.h>
#include <netdb.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <memory>

#include "syscommon/path_trust.h"

namespace pelorant::detail {
namespace {

// Turns textual addresses into listening stream sockets, all or none. listenOn picks a listener by
// prefix and passes it the rest of the text; each listener gets its descriptor here, binds it and
// returns it, or returns an empty one with the reason in problem. That emptiness, not the text, is
// what listenOn tests before it drops what it holds and reports. Ownership moves with the
// descriptor into the result.
syscommon::FileDescriptor newSocket(int family) {
  return syscommon::FileDescriptor(::socket(family, SOCK_STREAM | SOCK_CLOEXEC, 0));
}

// "tcp:HOST:PORT": HOST a name, an IPv4 address, an IPv6 one in brackets,
// or empty for every address.
syscommon::FileDescriptor listenTcp(const std::string& rest, std::string* problem) {
  // The last colon, since an IPv6 host has its own: "[::1]:80" splits into "[::1]" and "80".
  const auto colon = rest.rfind(':');
  if (colon == std::string::npos || colon + 1 == rest.size()) {
    *problem = "it names no port (tcp:HOST:PORT)";
    return {};
  }
  std::string host = rest.substr(0, colon);
  const std::string port = rest.substr(colon + 1);
  // getaddrinfo takes an IPv6 address without its brackets, so "[::1]" becomes "::1".
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
    host = host.substr(1, host.size() - 2);
  }
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  // With a null host, AI_PASSIVE yields the wildcard address; AI_NUMERICSERV refuses a service
  // name such as "http" as the port.
  hints.ai_flags = AI_PASSIVE | AI_NUMERICSERV;
  addrinfo* found = nullptr;
  if (const int error =
          ::getaddrinfo(host.empty() ? nullptr : host.c_str(), port.c_str(), &hints, &found);
      error != 0) {
    *problem = ::gai_strerror(error);
    return {};
  }
  const std::unique_ptr<addrinfo, decltype(&::freeaddrinfo)> results(found, &::freeaddrinfo);
  int lastError = EADDRNOTAVAIL;
  // The first result that binds and listens is the one held; later ones are not tried.
  for (const addrinfo* at = found; at != nullptr; at = at->ai_next) {
    auto socket = newSocket(at->ai_family);
    const int on = 1;
    // SO_REUSEADDR lets a restarted daemon bind while connections of the earlier one linger in
    // TIME_WAIT.
    if (socket && ::setsockopt(socket.get(), SOL_SOCKET, SO_REUSEADDR, &on, sizeof on) == 0 &&
        ::bind(socket.get(), at->ai_addr, at->ai_addrlen) == 0 &&
        ::listen(socket.get(), SOMAXCONN) == 0) {
      return socket;
    }
    // Saved before the socket is closed at the end of this pass, which may change errno.
    lastError = errno;
  }
  *problem = syscommon::systemMessage(lastError);
  return {};
}

// "unix:PATH": walked as the PID file's path is, so that no other account
// can change where it leads; bound through the walked directory.
syscommon::FileDescriptor listenUnix(const std::string& path, std::string* problem) {
  if (!path.starts_with('/')) {
    *problem = "the path is not absolute";
    return {};
  }
  const syscommon::Walked walked =
      syscommon::walkPath(AT_FDCWD, path, {.trustedDirectories = true});
  // ENOENT passes here, because the socket's own name usually does not exist yet.
  if (!walked.refusal.empty() || (walked.error != 0 && walked.error != ENOENT) ||
      walked.name.empty()) {
    *problem = !walked.refusal.empty() ? walked.refusal
               : walked.error != 0     ? syscommon::systemMessage(walked.error)
                                       : "it names a directory";
    return {};
  }
  // A directory missing on the way is no place to bind in.
  if (walked.error == ENOENT && walked.path != path) {
    *problem = walked.path + ": " + syscommon::systemMessage(ENOENT);
    return {};
  }
  struct stat there {};
  // Without following a link, so the entry itself is judged; it must go before the bind, which
  // fails on an existing name.
  if (::fstatat(walked.directory.get(), walked.name.c_str(), &there, AT_SYMLINK_NOFOLLOW) == 0) {
    const std::string rule = syscommon::ruleProblem("it", there, {.kind = S_IFSOCK});
    if (!rule.empty()) {
      *problem = rule;
      return {};
    }
    // A socket of this service's user or root, left by an earlier daemon.
    ::unlinkat(walked.directory.get(), walked.name.c_str(), 0);
  }
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  // bind takes no directory descriptor, so the path leads through /proc: directory 7 and name
  // "web.sock" give "/proc/self/fd/7/web.sock". Only the name's length counts, however deep the
  // directory is.
  const std::string through =
      "/proc/self/fd/" + std::to_string(walked.directory.get()) + "/" + walked.name;
  // Equal length is refused too, as the NUL needs the last byte.
  if (through.size() >= sizeof address.sun_path) {
    *problem = "its name is too long for a socket";
    return {};
  }
  std::memcpy(address.sun_path, through.c_str(), through.size() + 1);
  auto socket = newSocket(AF_UNIX);
  if (!socket ||
      ::bind(socket.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0 ||
      ::listen(socket.get(), SOMAXCONN) != 0) {
    *problem = syscommon::systemMessage(errno);
    return {};
  }
  return socket;
}

}  // namespace

HeldSockets listenOn(const std::vector<std::string>& addresses) {
  HeldSockets held;
  // The same bound at which spawn refuses a launch, checked before anything is bound.
  if (addresses.size() > maxPassedSockets) {
    held.problem = "cannot listen on " + std::to_string(addresses.size()) + " addresses: at most " +
                   std::to_string(maxPassedSockets);
    return held;
  }
  for (const auto& address : addresses) {
    std::string problem;
    syscommon::FileDescriptor socket;
    if (address.starts_with("tcp:")) {
      socket = listenTcp(address.substr(4), &problem);
    } else if (address.starts_with("unix:")) {
      socket = listenUnix(address.substr(5), &problem);
    } else {
      problem = "the address is neither tcp:HOST:PORT nor unix:PATH";
    }
    if (!socket) {
      held.problem = "cannot listen on " + address + ": " + problem;
      // Closes the sockets bound for earlier addresses, so a caller never gets a partial set.
      held.sockets.clear();
      return held;
    }
    held.sockets.push_back({address, std::move(socket)});
  }
  return held;
}

std::string socketName(const std::string& address) {
  std::string name = address;
  // "tcp:[::1]:80" becomes "tcp_[__1]_80".
  std::ranges::replace(name, ':', '_');
  return name;
}

}  // namespace pelorant::detail
