// The escape table shared by JSON strings, quoted literals and text lines.
#include "escape.h"

#include <array>

#include "message.h"
#include "utf8.h"

namespace scrivane::detail {
namespace {

// The letter of each ASCII character's short escape, by quoting; 0: none.
struct ShortEscapes {
  char json = 0;
  char literal = 0;
  char text = 0;
};

constexpr std::array<ShortEscapes, 128> shortEscapes = [] {
  std::array<ShortEscapes, 128> table{};
  table['\a'] = {0, 'a', 'a'};
  table['\b'] = {'b', 'b', 'b'};
  table['\f'] = {'f', 'f', 'f'};
  table['\n'] = {'n', 'n', 0};
  table['\r'] = {'r', 'r', 'r'};
  table['\t'] = {'t', 't', 0};
  table['\v'] = {0, 'v', 'v'};
  table['\\'] = {'\\', '\\', 0};
  return table;
}();

char shortEscape(unsigned char c, Quoting quoting) {
  switch (quoting) {
    case Quoting::Json:
      return shortEscapes[c].json;
    case Quoting::Literal:
      return shortEscapes[c].literal;
    case Quoting::Text:
      return shortEscapes[c].text;
  }
  return 0;
}

char delimiterOf(Quoting quoting, char quote) { return quoting == Quoting::Json ? '"' : quote; }

// An ASCII character that is written as it is.
bool standsForItself(unsigned char c, Quoting quoting, char delimiter) {
  if (c >= 0x80 || c == 0x7F) return false;
  if (c < 0x20) return quoting == Quoting::Text && (c == '\t' || c == '\n');
  return quoting == Quoting::Text || (c != '\\' && c != static_cast<unsigned char>(delimiter));
}

bool escapedBeyondAscii(char32_t cp, Quoting quoting) {
  if (cp >= 0x80 && cp <= 0x9F) return true;
  if (quoting == Quoting::Text) return false;
  if (cp == 0x2028 || cp == 0x2029) return true;
  return quoting == Quoting::Literal && (cp == 0x200B || cp == 0xFEFF);
}

// "\u" and four lower-case hex digits, for a code point below U+10000.
void appendUnicodeEscape(std::string& out, char32_t cp) {
  out += "\\u";
  appendHexByte(out, static_cast<unsigned char>((cp >> 8) & 0xFF), false);
  appendHexByte(out, static_cast<unsigned char>(cp & 0xFF), false);
}

void appendAsciiEscape(std::string& out, unsigned char c, Quoting quoting, char delimiter) {
  if (const char letter = shortEscape(c, quoting)) {
    out += '\\';
    out += letter;
  } else if (delimiter != 0 && c == static_cast<unsigned char>(delimiter)) {
    out += '\\';
    out += delimiter;
  } else if (quoting == Quoting::Json) {
    appendUnicodeEscape(out, c);
  } else {
    out += "\\x";
    appendHexByte(out, c, false);
  }
}

}  // namespace

std::size_t plainPrefix(std::string_view text, Quoting quoting, char quote) {
  const char delimiter = delimiterOf(quoting, quote);
  std::size_t n = 0;
  while (n < text.size() &&
         standsForItself(static_cast<unsigned char>(text[n]), quoting, delimiter)) {
    ++n;
  }
  return n;
}

void appendEscaped(std::string& out, std::string_view text, Quoting quoting, char quote) {
  const char delimiter = delimiterOf(quoting, quote);
  for (std::size_t i = 0; i < text.size();) {
    const std::size_t plain = plainPrefix(text.substr(i), quoting, quote);
    out.append(text.substr(i, plain));
    i += plain;
    if (i == text.size()) break;
    const auto c = static_cast<unsigned char>(text[i]);
    if (c < 0x80) {
      appendAsciiEscape(out, c, quoting, delimiter);
      ++i;
      continue;
    }
    const Decoded d = decodeUtf8(text, i);
    if (d.valid) {
      if (escapedBeyondAscii(d.cp, quoting)) {
        appendUnicodeEscape(out, d.cp);
      } else {
        out.append(text.substr(i, d.len));
      }
      i += d.len;
    } else if (quoting == Quoting::Json) {
      out += "\xEF\xBF\xBD";  // U+FFFD
      i += invalidSequenceLength(text, i);
    } else {
      out += "\\x";
      appendHexByte(out, c, false);
      ++i;
    }
  }
}

void appendEscapedMessage(std::string& out, std::span<const Item> items, Quoting quoting) {
  const std::size_t start = out.size();
  appendMessage(out, items);
  const std::string_view message = std::string_view(out).substr(start);
  const std::size_t plain = plainPrefix(message, quoting);
  if (plain == message.size()) return;
  // Only the part from the first byte that needs care is copied out.
  thread_local std::string raw;
  raw.assign(message.substr(plain));
  out.resize(start + plain);
  appendEscaped(out, raw, quoting);
  releaseIfLarge(raw);
}

void appendHexByte(std::string& out, unsigned char b, bool upper) {
  const char* digits = upper ? "0123456789ABCDEF" : "0123456789abcdef";
  out += digits[b >> 4];
  out += digits[b & 0x0F];
}

}  // namespace scrivane::detail
