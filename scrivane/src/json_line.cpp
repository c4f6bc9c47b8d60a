// JSON lines: the object of one event, and JSON strings.
#include "json_line.h"

#include <algorithm>
#include <span>

#include "escape.h"
#include "levels.h"
#include "message.h"
#include "time_text.h"
#include "utf8.h"

namespace scrivane::detail {
namespace {

// Bytes that stand for themselves inside a JSON string.
bool isPlain(unsigned char c) { return c >= 0x20 && c < 0x7F && c != '"' && c != '\\'; }

void appendAsciiEscape(std::string& out, unsigned char c) {
  if (c == '"') {
    out += "\\\"";
  } else if (const char letter = shortEscape(c, Quoting::Json)) {
    out += '\\';
    out += letter;
  } else {
    appendUnicodeEscape(out, c);  // the other controls and DEL
  }
}

}  // namespace

void appendJsonString(std::string& out, std::string_view text) {
  out += '"';
  for (std::size_t i = 0; i < text.size();) {
    std::size_t plainEnd = i;
    while (plainEnd < text.size() && isPlain(static_cast<unsigned char>(text[plainEnd]))) {
      ++plainEnd;
    }
    out.append(text.substr(i, plainEnd - i));
    i = plainEnd;
    if (i == text.size()) break;
    const auto c = static_cast<unsigned char>(text[i]);
    if (c < 0x80) {
      appendAsciiEscape(out, c);
      ++i;
      continue;
    }
    const Decoded d = decodeUtf8(text, i);
    if (!d.valid) {
      out += "\xEF\xBF\xBD";  // U+FFFD
      i += invalidSequenceLength(text, i);
      continue;
    }
    if (escapedBeyondAscii(d.cp, Quoting::Json)) {
      appendUnicodeEscape(out, d.cp);
    } else {
      out.append(text.substr(i, d.len));
    }
    i += d.len;
  }
  out += '"';
}

namespace {

// The message as a JSON string. Most messages need no escape, so it is
// built in place and copied out for escaping only when it needs one.
void appendJsonMessage(std::string& out, std::span<const Item> items) {
  out += '"';
  const std::size_t start = out.size();
  appendMessage(out, items);
  const std::string_view message = std::string_view(out).substr(start);
  if (std::ranges::all_of(message, [](char c) { return isPlain(static_cast<unsigned char>(c)); })) {
    out += '"';
    return;
  }
  thread_local std::string raw;
  raw.assign(message);
  out.resize(start - 1);
  appendJsonString(out, raw);
  releaseIfLarge(raw);
}

}  // namespace

void formatJsonTo(std::string& out, const LogEvent& event) {
  out += "{\"time\":\"";
  appendRfc3339Time(out, event.Ts);
  out += "\",\"level\":";
  appendJsonString(out, getLogLevelStr(event.Level));
  out += ",\"category\":";
  appendJsonString(out, event.Category);
  out += ",\"message\":";
  appendJsonMessage(out, event.Data.items());
  out += "}\n";
}

}  // namespace scrivane::detail
