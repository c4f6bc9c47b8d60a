// The listening sockets a daemon holds for its tasks (Listen): each
// address bound once, at the daemon's start, and passed to every task as
// the socket-activation protocol passes them, from descriptor 3.
#pragma once

#include <string>
#include <vector>

#include "processes/launch.h"
#include "syscommon/file_descriptor.h"

namespace pelorant::detail {

struct HeldSocket {
  std::string address;               // as the service named it: "tcp:HOST:PORT", "unix:PATH"
  syscommon::FileDescriptor socket;  // listening, close-on-exec
};

struct HeldSockets {
  std::vector<HeldSocket> sockets;
  std::string
      problem;  // "cannot listen on tcp:...: Address already in use"; empty when all are held
};

// Binds and listens on every address, in order. A "unix:PATH" is bound
// only where no other account can change the path (the trusted walk of
// the PID file), and a socket this user or root left there before is
// replaced; anything else there is refused.
HeldSockets listenOn(const std::vector<std::string>& addresses);

// The name a task finds for `address` in LISTEN_FDNAMES, which ":" separates.
std::string socketName(const std::string& address);

}  // namespace pelorant::detail
