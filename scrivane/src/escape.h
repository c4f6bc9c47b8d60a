// The one escape table: how a quoted text (a JSON string, or the quoted
// literal of "%q") writes the characters that cannot stand for themselves.
#pragma once

#include <string>

namespace scrivane::detail {

enum class Quoting {
  Json,     // JSON's escapes only: \" \\ \b \f \n \r \t, else \u00XX
  Literal,  // a C-like literal: \a \b \f \n \r \t \v \\, else \xXX
};

// The letter after the backslash for an ASCII character, or 0 when the
// quoting has no short escape for it. The delimiter is the caller's.
char shortEscape(unsigned char c, Quoting quoting);

// Code points beyond ASCII that a reader would not see, or would take for
// a line break, written as "\u" escapes: the C1 controls and the line and
// paragraph separators; in a literal also the zero-width space and the
// byte order mark.
bool escapedBeyondAscii(char32_t cp, Quoting quoting);

// "\u" and four lower-case hex digits, for a code point below U+10000.
void appendUnicodeEscape(std::string& out, char32_t cp);

// Two hex digits.
void appendHexByte(std::string& out, unsigned char b, bool upper);

}  // namespace scrivane::detail
