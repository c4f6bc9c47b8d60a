// The options of the syslog output: the server's address, the message
// format, the facility, the identifier, the queue and the level whose
// calls wait for their message.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "levels.h"
#include "outputs/output_options.h"
#include "outputs/server_sink.h"

namespace scrivane::detail {

// Where syslog messages go: "unix:PATH", "udp:HOST:PORT", "tcp:HOST:PORT" or
// "relp:HOST:PORT".
struct SyslogAddress {
  enum class Transport { Unix, Udp, Tcp, Relp };
  Transport transport = Transport::Unix;
  std::string path = "/dev/log";  // Unix
  std::string host;               // the others: a name or a numeric address, without brackets
  std::string port;               // the others: 1..65535, in decimal
};

// The address in `text`, or what is wrong with it.
struct ParsedAddress {
  SyslogAddress address;
  std::optional<std::string> problem;
};
ParsedAddress parseSyslogAddress(std::string_view text);

// The address as an option gives it: "udp:HOST:PORT".
std::string addressText(const SyslogAddress& address);

enum class SyslogFormat { Rfc5424, Rfc3164 };

struct SyslogOptions {
  SyslogAddress address;                        // "address"
  SyslogFormat format = SyslogFormat::Rfc5424;  // "format"
  int facility = 1;                             // "facility", its number: user
  std::string identifier;                       // "identifier"; empty: the program's name
  std::size_t queue = serverQueue;              // "queue"
  std::size_t queueBytes = defaultQueueBytes;   // "queue_bytes"
  std::optional<Level> flushOn;                 // "flush_on"
  bool location = false;                        // "location"
  bool repeats = false;                         // "repeats"
};

ReadOptions<SyslogOptions> readSyslogOptions(const OptionTable& table);

}  // namespace scrivane::detail
