// The escape table shared by JSON strings and quoted literals.
#include "escape.h"

#include <array>

namespace scrivane::detail {
namespace {

// Both quotings read one table indexed by character code, holding a letter for each and 0 where
// there is none. A caller that gets 0 writes a numeric form instead, whose digits come from
// appendHexByte.
struct ShortEscapes {
  char json = 0;
  char literal = 0;
};

constexpr std::array<ShortEscapes, 128> shortEscapes = [] {
  std::array<ShortEscapes, 128> table{};
  table['\a'] = {0, 'a'};
  table['\b'] = {'b', 'b'};
  table['\f'] = {'f', 'f'};
  table['\n'] = {'n', 'n'};
  table['\r'] = {'r', 'r'};
  table['\t'] = {'t', 't'};
  table['\v'] = {0, 'v'};
  table['\\'] = {'\\', '\\'};
  return table;
}();

}  // namespace

char shortEscape(unsigned char c, Quoting quoting) {
  // Guards the index: bytes from 0x80 up have no entry.
  if (c >= shortEscapes.size()) return 0;
  return quoting == Quoting::Json ? shortEscapes[c].json : shortEscapes[c].literal;
}

bool escapedBeyondAscii(char32_t cp, Quoting quoting) {
  if ((cp >= 0x80 && cp <= 0x9F) || cp == 0x2028 || cp == 0x2029) return true;
  return quoting == Quoting::Literal && (cp == 0x200B || cp == 0xFEFF);
}

void appendUnicodeEscape(std::string& out, char32_t cp) {
  // High byte first: U+2028 gives 20, then 28. Bits above the low 16 would be lost.
  out += "\\u";
  appendHexByte(out, static_cast<unsigned char>((cp >> 8) & 0xFF), false);
  appendHexByte(out, static_cast<unsigned char>(cp & 0xFF), false);
}

void appendHexByte(std::string& out, unsigned char b, bool upper) {
  const char* digits = upper ? "0123456789ABCDEF" : "0123456789abcdef";
  out += digits[b >> 4];
  out += digits[b & 0x0F];
}

}  // namespace scrivane::detail
