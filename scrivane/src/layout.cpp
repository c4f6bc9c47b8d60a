// JSON lines: the object of one event, its local time, and JSON strings.
#include "layout.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <ctime>
#include <span>

#include "format.h"
#include "levels.h"
#include "utf8.h"

namespace scrivane::detail {
namespace {

constexpr std::string_view hexDigits = "0123456789abcdef";

// "\u" and four hex digits, for a code point below U+10000.
void appendUnicodeEscape(std::string& out, char32_t cp) {
  out += "\\u";
  for (int shift = 12; shift >= 0; shift -= 4) out += hexDigits[(cp >> shift) & 0xF];
}

// Bytes that stand for themselves inside a JSON string.
bool isPlain(unsigned char c) { return c >= 0x20 && c < 0x7F && c != '"' && c != '\\'; }

void appendAsciiEscape(std::string& out, unsigned char c) {
  switch (c) {
    case '"': out += "\\\""; return;
    case '\\': out += "\\\\"; return;
    case '\n': out += "\\n"; return;
    case '\r': out += "\\r"; return;
    case '\t': out += "\\t"; return;
    case '\b': out += "\\b"; return;
    case '\f': out += "\\f"; return;
    default: appendUnicodeEscape(out, c);  // the other controls and DEL
  }
}

// Valid in JSON, but a control or a line break to many readers.
bool needsEscapeBeyondAscii(char32_t cp) {
  return (cp >= 0x80 && cp <= 0x9F) || cp == 0x2028 || cp == 0x2029;
}

}  // namespace

// Date, time and offset change at most once a second, so each
// thread keeps the last ones.
void appendRfc3339Time(std::string& out, std::chrono::system_clock::time_point ts) {
  struct Cache {
    std::time_t second = 0;
    bool valid = false;
    char date[32] = {};
    std::size_t dateSize = 0;
    char offset[8] = {};
  };
  thread_local Cache cache;
  const auto sinceEpoch = ts.time_since_epoch();
  const auto second = static_cast<std::time_t>(
      std::chrono::floor<std::chrono::seconds>(sinceEpoch).count());
  if (!cache.valid || cache.second != second) {
    std::tm local{};
    localtime_r(&second, &local);
    const int n = std::snprintf(cache.date, sizeof cache.date, "%04d-%02d-%02dT%02d:%02d:%02d",
                                local.tm_year + 1900, local.tm_mon + 1, local.tm_mday,
                                local.tm_hour, local.tm_min, local.tm_sec);
    cache.dateSize = n > 0 ? static_cast<std::size_t>(n) : 0;
    // Whole minutes: the form has no seconds for offsets of old local times.
    const long east = local.tm_gmtoff;
    const long minutes = (east < 0 ? -east : east) / 60;
    std::snprintf(cache.offset, sizeof cache.offset, "%c%02ld:%02ld", east < 0 ? '-' : '+',
                  minutes / 60 % 100, minutes % 60);
    cache.second = second;
    cache.valid = true;
  }
  out.append(cache.date, cache.dateSize);
  // From the duration alone: the seconds in the clock's nanoseconds would
  // overflow near the clock's minimum.
  const auto allMicros = std::chrono::floor<std::chrono::microseconds>(sinceEpoch).count();
  auto micros = (allMicros % 1'000'000 + 1'000'000) % 1'000'000;
  char fraction[7] = {'.', '0', '0', '0', '0', '0', '0'};
  for (int i = 6; i > 0; --i, micros /= 10) fraction[i] = static_cast<char>('0' + micros % 10);
  out.append(fraction, sizeof fraction);
  out += cache.offset;
}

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
    if (needsEscapeBeyondAscii(d.cp)) {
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

void appendLine(std::string& out, const LogEvent& event, Layout layout) {
  if (layout == Layout::Json) {
    formatJsonTo(out, event);
  } else {
    formatTo(out, event);
  }
}

}  // namespace scrivane::detail
