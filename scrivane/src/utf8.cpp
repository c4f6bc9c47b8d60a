// Decoding and encoding UTF-8, and the length of an invalid sequence.
#include "utf8.h"

#include <optional>

namespace scrivane::detail {
namespace {

// What the first byte of a multi-byte sequence says about the rest.
struct Lead {
  std::size_t len;  // of the whole sequence
  char32_t bits;    // the payload of the first byte
  unsigned lo;      // the range of the second byte, which rules out
  unsigned hi;      // overlong forms, surrogates and code points above U+10FFFF
};

std::optional<Lead> leadOf(unsigned char b0) {
  if (b0 >= 0xC2 && b0 <= 0xDF) return Lead{2, b0 & 0x1Fu, 0x80u, 0xBFu};
  if (b0 >= 0xE0 && b0 <= 0xEF) {
    return Lead{3, b0 & 0x0Fu, b0 == 0xE0 ? 0xA0u : 0x80u, b0 == 0xED ? 0x9Fu : 0xBFu};
  }
  if (b0 >= 0xF0 && b0 <= 0xF4) {
    return Lead{4, b0 & 0x07u, b0 == 0xF0 ? 0x90u : 0x80u, b0 == 0xF4 ? 0x8Fu : 0xBFu};
  }
  return std::nullopt;
}

bool continues(const Lead& lead, std::size_t k, unsigned char c) {
  return k == 1 ? c >= lead.lo && c <= lead.hi : (c & 0xC0) == 0x80;
}

}  // namespace

Decoded decodeUtf8(std::string_view s, std::size_t i) {
  const auto b0 = static_cast<unsigned char>(s[i]);
  if (b0 < 0x80) return {b0, 1, true};
  constexpr Decoded bad{replacementChar, 1, false};
  const std::optional<Lead> lead = leadOf(b0);
  if (!lead || s.size() - i < lead->len) return bad;
  char32_t cp = lead->bits;
  for (std::size_t k = 1; k < lead->len; ++k) {
    const auto c = static_cast<unsigned char>(s[i + k]);
    if (!continues(*lead, k, c)) return bad;
    cp = (cp << 6) | (c & 0x3F);
  }
  return {cp, lead->len, true};
}

std::size_t invalidSequenceLength(std::string_view s, std::size_t i) {
  const std::optional<Lead> lead = leadOf(static_cast<unsigned char>(s[i]));
  std::size_t k = 1;
  if (lead) {
    while (k < lead->len && i + k < s.size() &&
           continues(*lead, k, static_cast<unsigned char>(s[i + k]))) {
      ++k;
    }
  }
  return k;
}

std::size_t encodeUtf8(char32_t cp, std::array<char, 4>& buf) {
  if (cp < 0x80) {
    buf[0] = static_cast<char>(cp);
    return 1;
  }
  if (cp < 0x800) {
    buf[0] = static_cast<char>(0xC0 | (cp >> 6));
    buf[1] = static_cast<char>(0x80 | (cp & 0x3F));
    return 2;
  }
  if (cp < 0x10000) {
    buf[0] = static_cast<char>(0xE0 | (cp >> 12));
    buf[1] = static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    buf[2] = static_cast<char>(0x80 | (cp & 0x3F));
    return 3;
  }
  buf[0] = static_cast<char>(0xF0 | (cp >> 18));
  buf[1] = static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
  buf[2] = static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
  buf[3] = static_cast<char>(0x80 | (cp & 0x3F));
  return 4;
}

}  // namespace scrivane::detail
