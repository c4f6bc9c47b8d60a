// The escape table shared by JSON strings, quoted literals and text lines.
#include "escape.h"

#include <array>
#include <cstdint>
#include <cstring>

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
    case Quoting::Json: return shortEscapes[c].json;
    case Quoting::Literal: return shortEscapes[c].literal;
    case Quoting::Text: return shortEscapes[c].text;
  }
  return 0;
}

char delimiterOf(Quoting quoting, char quote) { return quoting == Quoting::Json ? '"' : quote; }

// The bytes that stand for themselves, by quoting: one look each, since
// every line passes through here. A literal's delimiter is the caller's.
using ByteSet = std::array<bool, 256>;
struct PlainBytes {
  ByteSet json{};
  ByteSet literal{};
  ByteSet text{};
};

constexpr PlainBytes plainBytes = [] {
  PlainBytes plain;
  for (std::size_t c = 0x20; c < 0x7F; ++c) plain.json[c] = plain.literal[c] = plain.text[c] = true;
  plain.json['"'] = plain.json['\\'] = plain.literal['\\'] = false;
  plain.text['\t'] = plain.text['\n'] = true;
  return plain;
}();

// Bit tricks that look at the eight bytes of a word at once.
constexpr std::uint64_t ones = 0x0101010101010101;
constexpr std::uint64_t highs = 0x8080808080808080;

// Whether a byte of `word` lies outside printable ASCII (0x20 to 0x7E): its
// high bit is set, or it is DEL (adding 1 sets it), or it is below 0x20
// (subtracting 0x20 borrows). A carry or borrow into the next byte comes
// only from a byte found already.
bool unprintableIn(std::uint64_t word) {
  return ((word | (word + ones) | ((word - ones * 0x20) & ~word)) & highs) != 0;
}

// Whether a byte of `word` is `c`.
bool holds(std::uint64_t word, unsigned char c) {
  const std::uint64_t matches = word ^ (ones * c);
  return ((matches - ones) & ~matches & highs) != 0;
}

constexpr const ByteSet& plainIn(Quoting quoting) {
  switch (quoting) {
    case Quoting::Json: return plainBytes.json;
    case Quoting::Literal: return plainBytes.literal;
    case Quoting::Text: return plainBytes.text;
  }
  return plainBytes.text;
}

bool escapedBeyondAscii(char32_t cp, Quoting quoting) {
  if (cp >= 0x80 && cp <= 0x9F) return true;
  if (quoting == Quoting::Text) return false;
  if (cp == 0x2028 || cp == 0x2029) return true;
  return quoting == Quoting::Literal && (cp == 0x200B || cp == 0xFEFF);
}

// "\u" and four lower-case hex digits, for a code point below U+10000.
void appendUnicodeEscape(std::string& out, char32_t cp) {
  // High byte first: U+2028 gives 20, then 28. Bits above the low 16 would be lost.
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

namespace {

// plainPrefix for one quoting, so that each is compiled without the
// others' cases: a line's look costs a few instructions a word.
template <Quoting quoting>
std::size_t plainPrefixIn(std::string_view text, unsigned char delimiter) {
  const ByteSet& plain = plainIn(quoting);
  const auto standsForItself = [&](unsigned char c) {
    return plain[c] && (quoting != Quoting::Literal || c != delimiter);
  };
  // Printable bytes that need care all the same: JSON's quote and the
  // backslash; a literal's backslash and delimiter; none in a text line.
  const unsigned char quoted = quoting == Quoting::Json ? '"' : delimiter;
  const auto plainWord = [&](std::uint64_t word) {
    if (unprintableIn(word)) return false;
    return quoting == Quoting::Text || !(holds(word, '\\') || holds(word, quoted));
  };
  const auto* bytes = reinterpret_cast<const unsigned char*>(text.data());
  constexpr std::size_t wordSize = sizeof(std::uint64_t);
  const auto wordAt = [&](std::size_t at) {
    std::uint64_t word;
    std::memcpy(&word, bytes + at, wordSize);
    return word;
  };
  // Eight bytes at a time while they are all plain, as a line nearly always is.
  std::size_t n = 0;
  while (n + wordSize <= text.size()) {
    if (plainWord(wordAt(n))) {
      n += wordSize;
      continue;
    }
    for (const std::size_t end = n + wordSize; n < end; ++n) {
      if (!standsForItself(bytes[n])) return n;
    }
  }
  // The last few in one look too, through the word that ends with them.
  if (n < text.size() && text.size() >= wordSize && plainWord(wordAt(text.size() - wordSize))) {
    return text.size();
  }
  while (n < text.size() && standsForItself(bytes[n])) ++n;
  return n;
}

}  // namespace

std::size_t plainPrefix(std::string_view text, Quoting quoting, char quote) {
  switch (quoting) {
    case Quoting::Json: return plainPrefixIn<Quoting::Json>(text, 0);
    case Quoting::Literal:
      return plainPrefixIn<Quoting::Literal>(text, static_cast<unsigned char>(quote));
    case Quoting::Text: return plainPrefixIn<Quoting::Text>(text, 0);
  }
  return 0;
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

void escapeFrom(std::string& out, std::size_t from, Quoting quoting) {
  const std::string_view written = std::string_view(out).substr(from);
  const std::size_t plain = plainPrefix(written, quoting);
  if (plain == written.size()) return;
  std::string fallback;
  std::string& raw = ThreadScratch<struct EscapedRest>::get(fallback);
  raw.assign(written.substr(plain));
  out.resize(from + plain);
  appendEscaped(out, raw, quoting);
  releaseIfLarge(raw);
}

void appendHexByte(std::string& out, unsigned char b, bool upper) {
  const char* digits = upper ? "0123456789ABCDEF" : "0123456789abcdef";
  out += digits[b >> 4];
  out += digits[b & 0x0F];
}

}  // namespace scrivane::detail
