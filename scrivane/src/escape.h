// The one escape table: how a JSON string, the quoted literal of "%q" and a
// text line write the characters that cannot stand for themselves.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace scrivane::detail {

enum class Quoting {
  // JSON's escapes only: \" \\ \b \f \n \r \t, else \u00XX; each invalid
  // UTF-8 sequence becomes one U+FFFD. The C1 controls and the line and
  // paragraph separators are \u escapes too.
  Json,
  // A C-like literal: \a \b \f \n \r \t \v \\ and the delimiter, else \xXX,
  // an invalid byte too. The C1 controls, the line and paragraph
  // separators, the zero-width space and the byte order mark, which a
  // reader would not see, are \u escapes.
  Literal,
  // A text line: only what a terminal would act on or a reader could not
  // tell apart, as in a literal: the controls but tab and newline, DEL,
  // invalid bytes and the C1 controls. Everything else, backslash and
  // quotes too, stands for itself, so printable text stays as it is.
  Text,
};

// How many bytes at the start of `text` stand for themselves: a text that
// needs no escape is found by one quick pass.
std::size_t plainPrefix(std::string_view text, Quoting quoting, char quote = 0);

// `text` in `quoting`, without delimiters. `quote`, when not 0, is the
// delimiter of a literal and escaped where it occurs; JSON's is '"'.
void appendEscaped(std::string& out, std::string_view text, Quoting quoting, char quote = 0);

// Escapes in place, in `quoting`, what `out` holds from `from`. A line is
// built in place and nearly always needs no escape, so only the part from
// the first byte that needs one is copied out and written anew.
void escapeFrom(std::string& out, std::size_t from, Quoting quoting);

// Two hex digits.
void appendHexByte(std::string& out, unsigned char b, bool upper);

}  // namespace scrivane::detail
