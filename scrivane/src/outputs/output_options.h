// The options of the built-in appender types, read from a record's option
// table. A record built in code gets each option's fallback when the option
// is missing or unusable; a configuration file wants every problem named,
// so the reader returns both.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "scrivane/scrivane.h"

namespace scrivane::detail {

using OptionTable = decltype(LogAppenderConfig::Options);

// How a line is written: the designed text line, or one JSON object.
enum class Layout { Text, Json };

// When the console writes colour codes.
enum class Colour { Always, Auto, Never };

struct OptionProblem {
  std::string key;      // the option's key
  std::string message;  // what is wrong with it
};

template <class Options>
struct ReadOptions {
  Options options;
  std::vector<OptionProblem> problems;  // empty when every option was usable
};

struct ConsoleOptions {
  Colour colour = Colour::Always;  // "color"
  Layout layout = Layout::Text;    // "layout"
};

// What the lines waiting in an appender's queue may hold, unless "queue_bytes"
// says otherwise.
inline constexpr std::size_t defaultQueueBytes = std::size_t{4} << 20;

struct FileOptions {
  static constexpr std::size_t maxQueue = std::size_t{1} << 20;
  static constexpr uint64_t maxRotatedFiles = 1000;

  std::string path = "default.log";  // "file"
  Layout layout = Layout::Text;      // "layout"
  uint64_t maxSize = 0;              // "max_size", bytes; 0: the file is never rotated
  uint64_t maxFiles = 1;             // "max_files", rotated files kept beside it
  std::size_t queue = 10;            // "queue", events that may wait
  std::size_t queueBytes = defaultQueueBytes;  // "queue_bytes", bytes they may hold
  std::optional<int64_t> flushOn;    // "flush_on", a level; none: calls never wait
};

// The queue of an appender whose lines leave the machine: a server may be
// away for a while, so more lines wait than for a file.
inline constexpr std::size_t serverQueue = 8192;

struct JournalOptions {
  std::string socket = "/run/systemd/journal/socket";  // "socket"
  std::string identifier;                               // "identifier"; empty: the program's name
  std::size_t queue = serverQueue;                      // "queue"
  std::size_t queueBytes = defaultQueueBytes;           // "queue_bytes"
  std::optional<int64_t> flushOn;                       // "flush_on"
};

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

enum class SyslogFormat { Rfc5424, Rfc3164 };

struct SyslogOptions {
  SyslogAddress address;                  // "address"
  SyslogFormat format = SyslogFormat::Rfc5424;  // "format"
  int facility = 1;                       // "facility", its number: user
  std::string identifier;                 // "identifier"; empty: the program's name
  std::size_t queue = serverQueue;        // "queue"
  std::size_t queueBytes = defaultQueueBytes;  // "queue_bytes"
  std::optional<int64_t> flushOn;         // "flush_on"
};

ReadOptions<ConsoleOptions> readConsoleOptions(const OptionTable& table);
ReadOptions<FileOptions> readFileOptions(const OptionTable& table);
ReadOptions<JournalOptions> readJournalOptions(const OptionTable& table);
ReadOptions<SyslogOptions> readSyslogOptions(const OptionTable& table);

// The problems of a record's options when its type is built in ("console",
// "file", "journal", "syslog"); none for other types, whose factories read their own options.
std::vector<OptionProblem> builtInOptionProblems(const LogAppenderConfig& config);

}  // namespace scrivane::detail
