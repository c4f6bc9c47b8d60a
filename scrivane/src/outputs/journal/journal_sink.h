// The journal output: each event one entry in journald's native protocol.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "outputs/journal/journal_options.h"
#include "outputs/server_sink.h"
#include "syscommon/file_descriptor.h"

namespace scrivane::detail {

// One datagram per entry on journald's socket, fields MESSAGE, PRIORITY
// (Error 3, Warn 4, Info 6, Debug and Trace 7), SYSLOG_IDENTIFIER, CATEGORY
// and LEVEL; a value holding a newline goes in the protocol's length-counted
// form, so any bytes arrive whole. An entry too large for a datagram goes as
// a sealed memory file passed with the datagram.
class JournalSink final : public ServerSink {
 public:
  // The longest message sent whole. journald drops an entry larger than its
  // journal files may grow (an eighth of its space, at most 128 MiB), and
  // says nothing; a longer message is cut here, at a character's end, and
  // ends with " [cut from N bytes]".
  static constexpr std::size_t messageLimit = std::size_t{4} << 20;

  explicit JournalSink(const JournalOptions& options);

  // The entry of one event, as sent.
  // With `location`, a call whose place is known has CODE_FILE, CODE_LINE
  // and CODE_FUNC, the journal's fields for it.
  static void formatEntry(std::string& out, const LogEvent& event, std::string_view identifier,
                          bool location = false);

 private:
  void format(std::string& out, const LogEvent& event) const override;
  bool connect() override;
  bool connected() const override { return static_cast<bool>(socket_); }
  void disconnect() override { socket_.reset(); }
  Sent send(const std::string& message) override;
  void waitUntilWritable(std::chrono::milliseconds limit) override;
  std::string_view serverName() const override { return "the journal"; }
  Sent sendAsMemoryFile(const std::string& message);

  const std::string path_;
  const std::string identifier_;
  const bool location_;
  syscommon::FileDescriptor socket_;
};

// Options as read by readJournalOptions; an unusable one keeps its default.
// Entries are sent by the writer of the queued layer.
std::shared_ptr<LoggerAppender> makeJournalAppender(const LogAppenderConfig& config);

}  // namespace scrivane::detail
