// What a task's notification says: the "KEY=value" lines of one datagram
// of the notify protocol, read as the daemon takes them. Keys it does not
// know, and lines that are not "KEY=value", are passed over, as a service
// manager passes over what it does not know.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace pelorant::detail {

// How much of a STATUS= text is kept: printable ASCII only, the rest
// replaced by "?", cut to this many bytes.
constexpr std::size_t statusTextLimit = 200;

struct NotifyMessage {
  bool ready = false;                           // READY=1
  bool reloading = false;                       // RELOADING=1
  bool stopping = false;                        // STOPPING=1
  bool watchdog = false;                        // WATCHDOG=1
  std::optional<std::string> status{};          // STATUS=...
  std::optional<uint64_t> extendTimeoutUsec{};  // EXTEND_TIMEOUT_USEC=...
  std::optional<uint64_t> monotonicUsec{};      // MONOTONIC_USEC=..., with RELOADING=1

  bool operator==(const NotifyMessage&) const = default;
};

NotifyMessage parseNotifyMessage(std::string_view datagram);

}  // namespace pelorant::detail
