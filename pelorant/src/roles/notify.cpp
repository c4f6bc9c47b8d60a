// Readiness and status messages to the service manager's socket.
#include "roles/notify.h"

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "pelorant/pelorant.h"
#include "processes/process_facts.h"

namespace pelorant::detail {
namespace {

struct SocketAddress {
  sockaddr_un address{};
  socklen_t length = 0;
};

// The address that `value` names, or nothing for a value that names no
// local socket: empty, relative, of another family ("vsock:..."), or too
// long for an address. Nothing is ever cut short to fit.
std::optional<SocketAddress> notifyAddress(std::string_view value) {
  SocketAddress result;
  result.address.sun_family = AF_UNIX;
  constexpr std::size_t capacity = sizeof result.address.sun_path;
  constexpr std::size_t header = offsetof(sockaddr_un, sun_path);
  if (value.starts_with('/')) {
    if (value.size() >= capacity) return std::nullopt;  // the path keeps its NUL
    std::memcpy(result.address.sun_path, value.data(), value.size());
    result.length = static_cast<socklen_t>(header + value.size() + 1);
    return result;
  }
  if (value.starts_with('@') && value.size() > 1) {
    // An abstract name: a NUL byte in place of the "@", then the name, and
    // the length covers exactly those bytes (trailing NULs would be part of
    // another name).
    if (value.size() > capacity) return std::nullopt;
    std::memcpy(result.address.sun_path + 1, value.data() + 1, value.size() - 1);
    result.length = static_cast<socklen_t>(header + value.size());
    return result;
  }
  return std::nullopt;
}

}  // namespace

bool sendNotification(std::string_view message) {
  const char* value = std::getenv("NOTIFY_SOCKET");
  if (value == nullptr) return false;
  const auto target = notifyAddress(value);
  if (!target) return false;
  // A new socket for each message: they are few, and nothing stays open.
  // Non-blocking, so a manager whose queue is full cannot stall the caller.
  const syscommon::FileDescriptor socket(
      ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  if (!socket) return false;
  for (;;) {
    if (::sendto(socket.get(), message.data(), message.size(), MSG_NOSIGNAL,
                 reinterpret_cast<const sockaddr*>(&target->address), target->length) >= 0) {
      return true;
    }
    if (errno != EINTR) return false;
  }
}

void notifyReady() { sendNotification("READY=1"); }
void notifyReloading() { sendNotification("RELOADING=1"); }
void notifyStopping() { sendNotification("STOPPING=1"); }

}  // namespace pelorant::detail

namespace pelorant {

bool Notify(std::string_view state) { return detail::sendNotification(state); }
bool Ready() { return Notify("READY=1"); }
bool Status(std::string_view text) { return Notify("STATUS=" + std::string(text)); }

std::vector<int> ListenFds() {
  const char* pid = std::getenv("LISTEN_PID");
  const char* count = std::getenv("LISTEN_FDS");
  if (pid == nullptr || count == nullptr || std::to_string(::getpid()) != pid) return {};
  int n = 0;
  const std::string_view text(count);
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), n);
  if (error != std::errc{} || end != text.data() + text.size() || n < 0 || n > 1024) return {};
  std::vector<int> fds;
  for (int i = 0; i < n; ++i) fds.push_back(3 + i);
  return fds;
}

}  // namespace pelorant
