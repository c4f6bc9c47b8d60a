// Formatting one event as a syslog message.
#include "outputs/syslog/syslog_message.h"

#include <unistd.h>

#include "fields.h"
#include "format/text_line.h"
#include "format/time_text.h"
#include "levels.h"
#include "message.h"
#include "outputs/server_sink.h"

namespace scrivane::detail {
namespace {

// At most `limit` bytes of `name`, each byte outside printable ASCII (and
// each of `banned`) replaced by "_"; "-", the nil value, when empty.
void appendPrintableName(std::string& out, std::string_view name, std::size_t limit,
                         std::string_view banned) {
  if (name.empty()) {
    out += '-';
    return;
  }
  for (const char c : name.substr(0, limit)) {
    const bool printable = c > ' ' && c < 0x7F && banned.find(c) == std::string_view::npos;
    out += printable ? c : '_';
  }
}

// A structured-data value: '"', '\' and ']' escaped by a backslash.
void appendParamValue(std::string& out, std::string_view value) {
  for (const char c : value) {
    if (c == '"' || c == '\\' || c == ']') out += '\\';
    out += c;
  }
}

void appendPriority(std::string& out, const LogEvent& event, int facility) {
  out += '<';
  out += std::to_string(facility * 8 + severityOf(event.Level));
  out += '>';
}

void appendRfc5424(std::string& out, const LogEvent& event, const SyslogHeader& header) {
  appendPriority(out, event, header.facility);
  out += "1 ";
  appendRfc3339Time(out, event.Ts);
  out += ' ';
  appendPrintableName(out, header.hostname, 255, "");
  out += ' ';
  appendPrintableName(out, header.identifier, 48, "");
  out += ' ';
  out += std::to_string(::getpid());
  // No message type; the category and level as structured data. A private
  // element needs an enterprise number: 32473 is the one set aside for
  // examples (RFC 5612), as the library has none of its own.
  out += R"( - [scrivane@32473 category=")";
  appendParamValue(out, event.Category);
  out += R"(" level=")";
  out += levelName(event.Level);
  out += '"';
  for (const Item& item : fieldItems(event.Data.items())) {
    const Item::Named& field = namedOf(item);
    out += ' ';
    out += field.name();
    out += "=\"";
    appendParamValue(out, field.valueText());
    out += '"';
  }
  if (header.location && knowsLocation(event)) {
    std::string place;
    appendLocation(place, event.Where);
    out += R"( location=")";
    appendParamValue(out, place);
    out += '"';
  }
  out += "] ";
  appendMessage(out, event.Data.items());
}

void appendRfc3164(std::string& out, const LogEvent& event, const SyslogHeader& header) {
  appendPriority(out, event, header.facility);
  appendBsdTime(out, event.Ts);
  out += ' ';
  if (!header.hostname.empty()) {
    appendPrintableName(out, header.hostname, 255, "");
    out += ' ';
  }
  appendPrintableName(out, header.identifier, 32, "[]:");
  out += '[';
  out += std::to_string(::getpid());
  out += "]: ";
  appendLineBody(out, event, header.location);
}

}  // namespace

void appendSyslogMessage(std::string& out, const LogEvent& event, const SyslogHeader& header) {
  if (header.format == SyslogFormat::Rfc5424) {
    appendRfc5424(out, event, header);
  } else {
    appendRfc3164(out, event, header);
  }
}

}  // namespace scrivane::detail
