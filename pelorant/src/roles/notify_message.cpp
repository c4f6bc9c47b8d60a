// Reading the lines of a task's notification.
#include "roles/notify_message.h"

#include <charconv>

namespace pelorant::detail {
namespace {

// Turns one datagram into a NotifyMessage, taking lines off its front and splitting each at its
// first "=". Flags become true only for exactly "1", numbers pass through microseconds and status
// text through printable. A repeated key overwrites the earlier value, so the last one wins.
std::optional<uint64_t> microseconds(std::string_view text) {
  uint64_t value = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  // The whole text must be a number: "250ms" parses as 250 but stops at "m", so it gives nothing,
  // as does a value that overflows.
  if (error != std::errc{} || end != text.data() + text.size() || text.empty()) return {};
  return value;
}

// What the status report can show on one line of a terminal.
std::string printable(std::string_view text) {
  std::string kept(text.substr(0, statusTextLimit));
  for (char& c : kept) {
    if (c < 0x20 || c > 0x7e) c = '?';
  }
  return kept;
}

}  // namespace

NotifyMessage parseNotifyMessage(std::string_view datagram) {
  NotifyMessage message;
  while (!datagram.empty()) {
    const auto newline = datagram.find('\n');
    const auto line = datagram.substr(0, newline);
    // The last line may lack a newline; npos + 1 would wrap to 0, remove nothing and loop forever.
    datagram.remove_prefix(newline == std::string_view::npos ? datagram.size() : newline + 1);
    const auto equals = line.find('=');
    if (equals == std::string_view::npos) continue;
    const auto key = line.substr(0, equals);
    const auto value = line.substr(equals + 1);
    if (key == "READY") {
      message.ready = value == "1";
    } else if (key == "RELOADING") {
      message.reloading = value == "1";
    } else if (key == "STOPPING") {
      message.stopping = value == "1";
    } else if (key == "WATCHDOG") {
      message.watchdog = value == "1";
    } else if (key == "STATUS") {
      message.status = printable(value);
    } else if (key == "EXTEND_TIMEOUT_USEC") {
      message.extendTimeoutUsec = microseconds(value);
    } else if (key == "MONOTONIC_USEC") {
      message.monotonicUsec = microseconds(value);
    }
  }
  return message;
}

}  // namespace pelorant::detail
