// Sending entries to journald over its native protocol.
#include "outputs/journal/journal_sink.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "fields.h"
#include "levels.h"
#include "message.h"
#include "outputs/repeat_summary.h"

namespace scrivane::detail {
namespace {

// "NAME=value\n", or when the value holds a newline "NAME\n", its length
// as 64-bit little-endian, the bytes and "\n".
void appendField(std::string& out, std::string_view name, std::string_view value) {
  out += name;
  if (value.find('\n') == std::string_view::npos) {
    out += '=';
    out += value;
  } else {
    out += '\n';
    uint64_t size = value.size();
    for (int i = 0; i < 8; ++i, size >>= 8) out += static_cast<char>(size & 0xFF);
    out += value;
  }
  out += '\n';
}

// Where a text cut at `at` ends without splitting a character: before the
// first byte of a sequence that would go on beyond it.
std::size_t characterBoundary(std::string_view text, std::size_t at) {
  std::size_t start = at;
  while (start > 0 && at - start < 3 &&
         (static_cast<unsigned char>(text[start - 1]) & 0xC0) == 0x80) {
    --start;
  }
  if (start == 0) return at;
  const auto lead = static_cast<unsigned char>(text[start - 1]);
  const std::size_t length = lead >= 0xF0 ? 4 : lead >= 0xE0 ? 3 : lead >= 0xC0 ? 2 : 1;
  return start - 1 + length > at ? start - 1 : at;
}

// MESSAGE, made where it is sent and cut to `messageLimit` bytes: the
// length of the plain form is not known before the message is made, so
// room is left for the counted form's length and given back when the
// message holds no newline.
void appendMessageField(std::string& out, std::span<const Item> items) {
  out += "MESSAGE\n";
  const std::size_t lengthAt = out.size();
  out.append(8, '\0');
  const std::size_t valueAt = out.size();
  const std::size_t whole = appendMessageUpTo(out, items, JournalSink::messageLimit);
  if (whole > JournalSink::messageLimit) {
    const std::string_view value = std::string_view(out).substr(valueAt);
    out.resize(valueAt + characterBoundary(value, value.size()));
    out += " [cut from " + std::to_string(whole) + " bytes]";
  }
  uint64_t size = out.size() - valueAt;
  if (std::string_view(out).substr(valueAt).find('\n') == std::string_view::npos) {
    out.erase(lengthAt, 8);
    out[lengthAt - 1] = '=';
  } else {
    for (std::size_t i = 0; i < 8; ++i, size >>= 8)
      out[lengthAt + i] = static_cast<char>(size & 0xFF);
  }
  out += '\n';
}

}  // namespace

JournalSink::JournalSink(const JournalOptions& options)
    : ServerSink(options.queue, halfOfQueueBytes(options.queueBytes)),
      path_(options.socket),
      identifier_(options.identifier.empty() ? programName() : options.identifier),
      location_(options.location) {}

void JournalSink::formatEntry(std::string& out, const LogEvent& event, std::string_view identifier,
                              bool location) {
  appendMessageField(out, event.Data.items());
  appendField(out, "PRIORITY", std::to_string(severityOf(event.Level)));
  appendField(out, "SYSLOG_IDENTIFIER", identifier);
  appendField(out, "CATEGORY", event.Category);
  appendField(out, "LEVEL", levelName(event.Level));
  if (location && knowsLocation(event)) {
    appendField(out, "CODE_FILE", event.Where.file_name());
    appendField(out, "CODE_LINE", std::to_string(event.Where.line()));
    appendField(out, "CODE_FUNC", event.Where.function_name());
  }
  // A field's name in upper case, '.' as '_': the journal's field names.
  // The values share one bound as large as the message's, so that no
  // entry grows beyond what the journal takes; a value cut is marked.
  std::string name;
  std::size_t left = messageLimit;
  for (const Item& item : fieldItems(event.Data.items())) {
    const Item::Named& field = namedOf(item);
    name.clear();
    for (const char c : field.name()) {
      name += c == '.' ? '_' : c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c;
    }
    const std::string_view value = field.valueText();
    if (value.size() <= left) {
      appendField(out, name, value);
      left -= value.size();
      continue;
    }
    std::string cut(value.substr(0, characterBoundary(value, left)));
    cut += " [cut from " + std::to_string(value.size()) + " bytes]";
    appendField(out, name, cut);
    left = 0;
  }
}

void JournalSink::format(std::string& out, const LogEvent& event) const {
  formatEntry(out, event, identifier_, location_);
}

bool JournalSink::connect() {
  syscommon::FileDescriptor socket(::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  if (!socket) return false;
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  if (path_.size() >= sizeof address.sun_path) return false;
  std::memcpy(address.sun_path, path_.data(), path_.size());
  // Connected, so that a busy journal shows as a socket that is not
  // writable, and a restarted one as a refused send.
  if (::connect(socket.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
    return false;
  }
  socket_ = std::move(socket);
  return true;
}

ServerSink::Sent JournalSink::send(const std::string& message) {
  for (;;) {
    if (::send(socket_.get(), message.data(), message.size(), MSG_NOSIGNAL) >= 0)
      return Sent::Whole;
    if (errno == EINTR) continue;
    if (errno == EMSGSIZE || errno == ENOBUFS) return sendAsMemoryFile(message);
    if (errno == EAGAIN) return Sent::Busy;
    return failedSend(errno);
  }
}

ServerSink::Sent JournalSink::sendAsMemoryFile(const std::string& message) {
  syscommon::FileDescriptor memory(
      ::memfd_create("scrivane-journal", MFD_CLOEXEC | MFD_ALLOW_SEALING));
  if (!memory || !syscommon::writeAll(memory.get(), message)) return Sent::Refused;
  // Sealed, so the journal may map it knowing that it can change no more.
  if (::fcntl(memory.get(), F_ADD_SEALS,
              F_SEAL_SHRINK | F_SEAL_GROW | F_SEAL_WRITE | F_SEAL_SEAL) != 0) {
    return Sent::Refused;
  }
  alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int))] = {};
  msghdr header{};
  header.msg_control = control;
  header.msg_controllen = sizeof control;
  cmsghdr* rights = CMSG_FIRSTHDR(&header);
  rights->cmsg_level = SOL_SOCKET;
  rights->cmsg_type = SCM_RIGHTS;
  rights->cmsg_len = CMSG_LEN(sizeof(int));
  const int fd = memory.get();
  std::memcpy(CMSG_DATA(rights), &fd, sizeof fd);
  for (;;) {
    if (::sendmsg(socket_.get(), &header, MSG_NOSIGNAL) >= 0) return Sent::Whole;
    if (errno == EINTR) continue;
    if (errno == EAGAIN) return Sent::Busy;
    return failedSend(errno);
  }
}

void JournalSink::waitUntilWritable(std::chrono::milliseconds limit) {
  pollfd writable{socket_.get(), POLLOUT, 0};
  ::poll(&writable, 1, static_cast<int>(limit.count()));
}

std::shared_ptr<LoggerAppender> makeJournalAppender(const LogAppenderConfig& config) {
  const JournalOptions options = readJournalOptions(config.Options).options;
  return withRepeatSummary(
      makeQueuedAppender(std::make_unique<JournalSink>(options),
                         serverQueueOptions(options, options.socket, "scrivane-jrnl")),
      options.repeats);
}

}  // namespace scrivane::detail
