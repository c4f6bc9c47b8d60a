// The escape table's quick look for text that needs no escape: every byte
// at every place of a text of a few words, among the plain bytes nearest
// to those that need care, against the rule byte by byte.
#include "escape.h"

#include <gtest/gtest.h>

#include <string>

using scrivane::detail::Quoting;

namespace {

bool standsForItself(unsigned char c, Quoting quoting) {
  const bool printable = c >= 0x20 && c <= 0x7E;
  switch (quoting) {
    case Quoting::Text: return printable || c == '\t' || c == '\n';
    case Quoting::Json:
    case Quoting::Literal:  // with '"' as its delimiter here
      return printable && c != '"' && c != '\\';
  }
  return false;
}

TEST(Escape, APlainPrefixEndsAtTheFirstByteThatNeedsCare) {
  for (const Quoting quoting : {Quoting::Text, Quoting::Json, Quoting::Literal}) {
    for (const char filler : {'a', ' ', '~'}) {
      for (std::size_t size = 1; size <= 20; ++size) {
        for (std::size_t at = 0; at < size; ++at) {
          for (int byte = 0; byte < 256; ++byte) {
            std::string text(size, filler);
            text[at] = static_cast<char>(byte);
            const auto c = static_cast<unsigned char>(byte);
            const std::size_t expected = standsForItself(c, quoting) ? size : at;
            ASSERT_EQ(scrivane::detail::plainPrefix(text, quoting, '"'), expected)
                << "quoting " << static_cast<int>(quoting) << ", byte " << byte << " at " << at
                << " of " << size << ", among '" << filler << "'";
          }
        }
      }
    }
  }
}

}  // namespace
