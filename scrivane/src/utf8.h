// UTF-8 decoding and encoding shared by the formatter and the layouts.
#pragma once

#include <array>
#include <cstddef>
#include <string_view>

namespace scrivane::detail {

inline constexpr char32_t replacementChar = 0xFFFD;

struct Decoded {
  char32_t cp;
  std::size_t len;
  bool valid;
};

// Decodes the UTF-8 sequence at s[i] (i < s.size()). An invalid or truncated
// sequence yields one byte as U+FFFD, so callers always make progress.
Decoded decodeUtf8(std::string_view s, std::size_t i);

// How many bytes at s[i], where no valid sequence starts, one U+FFFD
// replaces: the longest start of a valid sequence, at least one byte (the
// Unicode Standard's "maximal subpart").
std::size_t invalidSequenceLength(std::string_view s, std::size_t i);

// Writes the UTF-8 form of a valid code point; returns its length.
std::size_t encodeUtf8(char32_t cp, std::array<char, 4>& buf);

}  // namespace scrivane::detail
