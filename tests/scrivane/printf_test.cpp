// The printf engine: directives, flags, widths and precisions, default forms,
// and the markers for templates and values that do not match.
#include "printf.h"

#include <gtest/gtest.h>

#include <array>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <limits>
#include <ostream>
#include <sstream>
#include <string>
#include <system_error>
#include <vector>

namespace printf_test {

// A value rendered through operator<<, to exercise Streamed items.
struct Point {
  int x;
  int y;
};

// Must live in the namespace of Point, since argument-dependent lookup is how code outside this
// file finds it. The namespace also shows in the output: the marker cases below expect the
// qualified name "printf_test::Point", so renaming it changes them.
std::ostream& operator<<(std::ostream& os, const Point& p) {
  return os << '(' << p.x << ',' << p.y << ')';
}

}  // namespace printf_test

namespace {

using printf_test::Point;
using scrivane::Item;
using scrivane::Signal;
using scrivane::detail::appendDefault;
using scrivane::detail::appendPrintf;
using scrivane::detail::signalName;

// Its magnitude, 9223372036854775808, is one more than int64_t can hold, so code that negates the
// value before writing its digits would overflow.
constexpr int64_t int64Min = std::numeric_limits<int64_t>::min();
constexpr uint64_t uint64Max = std::numeric_limits<uint64_t>::max();
constexpr double inf = std::numeric_limits<double>::infinity();
// NaN never compares equal to itself, so the cases check only the text it gives.
constexpr double nan = std::numeric_limits<double>::quiet_NaN();

// What %c and %q write for a number that is no Unicode scalar value: a negative one, a surrogate
// such as 0xD800, or one above 0x10FFFF.
const std::string fffd = "\xef\xbf\xbd";  // U+FFFD

// The template and the expected text are std::string, not char pointers, so that a case can hold
// NUL bytes when it is built with an explicit length.
struct Case {
  std::string tmpl;
  std::vector<Item> values;
  std::string expected;
};

// Starts from an empty string, so the result is exactly what appendPrintf appended.
std::string format(std::string_view tmpl, const std::vector<Item>& values) {
  std::string out;
  appendPrintf(out, tmpl, values);
  return out;
}

// Uses EXPECT, not ASSERT, so one failing row does not hide those after it. All rows fail at the
// same source line, so the trace names the template; rows that share a template are told apart by
// their expected text.
void expectAll(const std::vector<Case>& cases) {
  for (const Case& c : cases) {
    SCOPED_TRACE("template: \"" + c.tmpl + "\"");
    EXPECT_EQ(format(c.tmpl, c.values), c.expected);
  }
}

// Tests compare with message() of this code instead of a fixed text, because the wording belongs
// to the standard library.
std::error_code noEntry() { return std::make_error_code(std::errc::no_such_file_or_directory); }

TEST(Printf, TextVerbs) {
  const std::string msg = noEntry().message();
  // %x writes two hex digits for each byte. "#" puts one prefix before the whole, but together
  // with the space flag it puts one before each byte, as in "0X68 0X69". Some literals below are
  // split in two because a hex escape takes in every hex digit that follows: "\xa0b" would be read
  // as a single escape.
  expectAll({
      {"%s", {"hi"}, "hi"},
      {"%v", {"hi"}, "hi"},
      {"[%5s]", {"hi"}, "[   hi]"},
      {"[%-5s]", {"hi"}, "[hi   ]"},
      {"[%05s]", {"hi"}, "[   hi]"},
      {"[%1s]", {"hi"}, "[hi]"},
      {"[%.2s]", {"hello"}, "[he]"},
      {"[%.0s]", {"hello"}, "[]"},
      {"[%.s]", {"hello"}, "[]"},
      {"[%.9s]", {"hello"}, "[hello]"},
      {"[%.2s]", {"h\xc3\xa9llo"}, "[h\xc3\xa9]"},
      {"[%4s]", {"\xe6\x97\xa5\xe6\x9c\xac"}, "[  \xe6\x97\xa5\xe6\x9c\xac]"},
      {"[%-3v]", {"\xc3\xa9"}, "[\xc3\xa9  ]"},
      {"[%.1s]", {"\xff\xfe"}, "[\xff]"},
      {"[%3s]", {"\xff"}, "[  \xff]"},
      {"%q", {"a\"b\\c\n\t'"}, "\"a\\\"b\\\\c\\n\\t'\""},
      {"%q", {"\a\b\f\r\v"}, "\"\\a\\b\\f\\r\\v\""},
      {"%q", {std::string("\x01\x7f\0", 3)}, "\"\\x01\\x7f\\x00\""},
      {"%q", {"\xc3\xa9\xff"}, "\"\xc3\xa9\\xff\""},
      {"%q", {"\xe6\x97"}, "\"\\xe6\\x97\""},
      {"%q", {"\xed\xa0\x80"}, "\"\\xed\\xa0\\x80\""},  // a surrogate
      {"%q", {""}, "\"\""},
      // Invisible code points are escaped: C1 controls, the zero-width
      // space, the line and paragraph separators, the byte order mark.
      {"%q", {"\xc2\x85"}, "\"\\u0085\""},
      {"%q",
       {"a\xc2\x80\xc2\x9f\xc2\xa0"
        "b"},
       "\"a\\u0080\\u009f\xc2\xa0"
       "b\""},
      {"%q",
       {"\xe2\x80\x8b\xe2\x80\xa8\xe2\x80\xa9\xef\xbb\xbf"},
       "\"\\u200b\\u2028\\u2029\\ufeff\""},
      {"%q", {"\xe2\x80\x8c"}, "\"\xe2\x80\x8c\""},
      {"[%10q]", {"\xc2\x85"}, "[  \"\\u0085\"]"},
      {"[%5q]", {"\xc3\xa9"}, "[  \"\xc3\xa9\"]"},
      {"[%-5q]", {"a"}, "[\"a\"  ]"},
      {"%.2q", {"hello"}, "\"he\""},
      {"%x", {"hi"}, "6869"},
      {"%X", {"\xab\xcd"}, "ABCD"},
      {"%#x", {"hi"}, "0x6869"},
      {"% x", {"hi"}, "68 69"},
      {"%# X", {"hi"}, "0X68 0X69"},
      {"%.1x", {"hi"}, "68"},
      {"[%6x]", {"hi"}, "[  6869]"},
      {"[%-6x]", {"hi"}, "[6869  ]"},
      {"[%x]", {""}, "[]"},
      {"%s", {Point{1, 2}}, "(1,2)"},
      {"[%-7v]", {Point{1, 2}}, "[(1,2)  ]"},
      {"%q", {Point{1, 2}}, "\"(1,2)\""},
      {"%.3s", {Point{1, 2}}, "(1,"},
      {"%s", {noEntry()}, msg},
      {"%v", {noEntry()}, msg},
      {"%.2s", {noEntry()}, msg.substr(0, 2)},
      {"%q", {noEntry()}, "\"" + msg + "\""},
      {"%s", {Signal{SIGTERM}}, "terminated"},
      {"%v", {Signal{SIGINT}}, "interrupt"},
      {"%q", {Signal{SIGHUP}}, "\"hangup\""},
      {"[%-8s]", {Signal{SIGKILL}}, "[killed  ]"},
      {"%s", {Signal{99}}, "signal 99"},
  });
}

// The precision is the least number of digits, sign not counted: "%.3d" of -7 gives "-007". A
// precision or "-" turns zero padding off, so "%06.3d" of 7 pads with spaces. Zero with precision
// 0 has no digits at all, except that "%#.0o" still writes its leading 0.
TEST(Printf, IntegerVerbs) {
  // Zero padding goes after the sign and the prefix: "%+#08x" of 255 is "+", "0x", three zeros and
  // "ff", eight characters. Unlike C, a negative number in %x, %o or %b is a minus sign and the
  // magnitude, "+" also applies to unsigned values, and "%#x" of 0 keeps its prefix. Characters
  // are cast to int64_t because a plain char makes an item that prints as text. A Signal gives its
  // number to these verbs and its name to %s, %v and %q.
  expectAll({
      {"%d", {42}, "42"},
      {"%d", {-42}, "-42"},
      {"%v", {-7}, "-7"},
      {"%d", {0}, "0"},
      {"%d", {uint64Max}, "18446744073709551615"},
      {"%v", {5u}, "5"},
      {"%+d", {5}, "+5"},
      {"%+d", {-5}, "-5"},
      {"%+d", {5u}, "+5"},
      {"% d", {5}, " 5"},
      {"% d", {-5}, "-5"},
      {"%+ d", {5}, "+5"},
      {"%+v", {5}, "+5"},
      {"[%5d]", {42}, "[   42]"},
      {"[%-5d]", {42}, "[42   ]"},
      {"[%05d]", {-42}, "[-0042]"},
      {"[%+05d]", {42}, "[+0042]"},
      {"[%-05d]", {42}, "[42   ]"},
      {"[%0-5d]", {42}, "[42   ]"},
      {"[%05v]", {-3}, "[-0003]"},
      {"[%.3d]", {7}, "[007]"},
      {"[%.3d]", {-7}, "[-007]"},
      {"[%6.3d]", {-7}, "[  -007]"},
      {"[%-6.3d]", {7}, "[007   ]"},
      {"[%06.3d]", {7}, "[   007]"},
      {"[%.0d]", {0}, "[]"},
      {"[%3.0d]", {0}, "[   ]"},
      {"[%.0d]", {5}, "[5]"},
      {"%b", {5}, "101"},
      {"%#b", {5}, "0b101"},
      {"%b", {-5}, "-101"},
      {"%o", {8}, "10"},
      {"%#o", {8}, "010"},
      {"%#o", {0}, "0"},
      {"%#.3o", {8}, "010"},
      {"%#.0o", {0}, "0"},
      {"%x", {255}, "ff"},
      {"%X", {255}, "FF"},
      {"%#x", {255}, "0xff"},
      {"%#X", {255}, "0XFF"},
      {"%#x", {0}, "0x0"},
      {"[%#.0x]", {0}, "[]"},
      {"%x", {-255}, "-ff"},
      {"%x", {uint64Max}, "ffffffffffffffff"},
      {"[%#08x]", {255}, "[0x0000ff]"},
      {"[%+#08x]", {255}, "[+0x000ff]"},
      {"[%#8x]", {255}, "[    0xff]"},
      {"[%#.4x]", {255}, "[0x00ff]"},
      {"%c", {65}, "A"},
      {"%c", {0x65E5}, "\xe6\x97\xa5"},
      {"%c", {0x1F600}, "\xf0\x9f\x98\x80"},
      {"%c", {0x10FFFF}, "\xf4\x8f\xbf\xbf"},
      {"%c", {-1}, fffd},
      {"%c", {0xD800}, fffd},
      {"%c", {0x110000}, fffd},
      {"%c", {uint64Max}, fffd},
      {"[%3c]", {0x65E5}, "[  \xe6\x97\xa5]"},
      {"[%-3c]", {65}, "[A  ]"},
      {"%q", {int64_t{'x'}}, "'x'"},
      {"%q", {int64_t{'\''}}, "'\\''"},
      {"%q", {int64_t{'"'}}, "'\"'"},
      {"%q", {int64_t{'\n'}}, "'\\n'"},
      {"%q", {0}, "'\\x00'"},
      {"%q", {0x7F}, "'\\x7f'"},
      {"%q", {0x65E5}, "'\xe6\x97\xa5'"},
      {"%q", {0x85}, "'\\u0085'"},
      {"%q", {0x2028}, "'\\u2028'"},
      {"%q", {-1}, "'" + fffd + "'"},
      {"[%4q]", {65}, "[ 'A']"},
      {"%d", {Signal{SIGTERM}}, "15"},
      {"%x", {Signal{SIGTERM}}, "f"},
      {"%X", {Signal{SIGTERM}}, "F"},
      {"%#o", {Signal{8}}, "010"},
      {"%b", {Signal{5}}, "101"},
      {"%c", {Signal{65}}, "A"},
      {"[%04d]", {Signal{9}}, "[0009]"},
      {"%d", {Signal{-3}}, "-3"},
  });
}

// Zeros go between the sign and the digits: "%+011v" of 0.0001 is "+", four zeros and "0.0001",
// eleven characters. Infinity and NaN are padded with spaces even under the 0 flag, and take
// capitals from %E and %F.
TEST(Printf, DoubleVerbs) {
  // "#" without a precision takes %g from the shortest digits to C's six significant ones, so
  // 123456789 becomes "1.23457e+08". It changes nothing for %v, where 1.0 stays "1".
  expectAll({
      {"%v", {1.5}, "1.5"},
      {"%g", {0.1}, "0.1"},
      {"%g", {1e21}, "1e+21"},
      {"%G", {1e21}, "1E+21"},
      // Without a precision, %g and %G write the shortest digits, in fixed
      // notation for decimal exponents from -6 to 20.
      {"%g", {100000000.0}, "100000000"},
      {"%g", {1e-6}, "0.000001"},
      {"%G", {1e-7}, "1E-07"},
      {"%G", {1e20}, "100000000000000000000"},
      {"[%12g]", {-1e-6}, "[   -0.000001]"},
      {"[%-9v]", {100000.0}, "[100000   ]"},
      {"[%+011v]", {0.0001}, "[+00000.0001]"},
      {"% v", {1e21}, " 1e+21"},
      {"[%07v]", {-0.0}, "[-000000]"},
      // "#" keeps the point, and for %g the trailing zeros, as in C.
      {"%#g", {0.0}, "0.00000"},
      {"%#g", {-0.0}, "-0.00000"},
      {"%#g", {123456789.0}, "1.23457e+08"},
      {"%#G", {1e-5}, "1.00000E-05"},
      {"%#.3g", {1.0}, "1.00"},
      {"%#.0g", {2.0}, "2."},
      {"%#.0f", {1.0}, "1."},
      {"[%#-6.0f]", {-1.0}, "[-1.   ]"},
      {"[%#06.0f]", {3.0}, "[00003.]"},
      {"%#.0e", {5.0}, "5.e+00"},
      {"%#e", {5.0}, "5.000000e+00"},
      {"%#g", {inf}, "inf"},
      {"%#.0f", {nan}, "nan"},
      {"%#v", {1.0}, "1"},
      {"%e", {1234.5678}, "1.234568e+03"},
      {"%E", {1234.5678}, "1.234568E+03"},
      {"%.2e", {1234.5678}, "1.23e+03"},
      {"%.0e", {5.0}, "5e+00"},
      {"%f", {3.14159}, "3.141590"},
      {"%.2f", {3.14159}, "3.14"},
      {"%.0f", {2.6}, "3"},
      {"%F", {1.0}, "1.000000"},
      {"%.3g", {1234.5678}, "1.23e+03"},
      {"%.3G", {0.000012345}, "1.23E-05"},
      {"%.10g", {0.5}, "0.5"},
      {"%.3v", {3.14159}, "3.14"},
      {"%+f", {1.5}, "+1.500000"},
      {"% .1f", {1.5}, " 1.5"},
      {"%+.1f", {-1.5}, "-1.5"},
      {"%+g", {0.0}, "+0"},
      {"%+v", {1.5}, "+1.5"},
      {"[%8.2f]", {3.14159}, "[    3.14]"},
      {"[%-8.2f]", {3.14159}, "[3.14    ]"},
      {"[%08.2f]", {-3.14159}, "[-0003.14]"},
      {"[%+08.2f]", {3.14159}, "[+0003.14]"},
      {"[% 08.2f]", {3.14159}, "[ 0003.14]"},
      {"[%-08.2f]", {3.14159}, "[3.14    ]"},
      {"[%07v]", {1.5}, "[00001.5]"},
      {"[%010.2e]", {1234.5678}, "[001.23e+03]"},
      {"%f", {inf}, "inf"},
      {"%F", {inf}, "INF"},
      {"%e", {-inf}, "-inf"},
      {"%+g", {inf}, "+inf"},
      {"[%08f]", {inf}, "[     inf]"},
      {"[%+08f]", {-inf}, "[    -inf]"},
      {"[%-6v]", {inf}, "[inf   ]"},
      {"%v", {nan}, "nan"},
      {"%E", {nan}, "NAN"},
      {"[%05g]", {nan}, "[  nan]"},
      {"%v", {-0.0}, "-0"},
      {"%.1f", {-0.0}, "-0.0"},
  });
}

// Where a precision is given, or "#" asks for C's alternate form, the float
// verbs write what C's printf writes, over flags, widths and hard values.
TEST(Printf, FloatVerbsAgreeWithC) {
  // Values where rounding or length is hard. -2.5 and 9.5 are exact ties at precision 0, and
  // rounding to even gives -2 and 10. 99999.95 to three significant digits carries into a new
  // exponent, "1e+05". 5e-324 is the smallest positive double, and the largest has 309 integer
  // digits.
  const std::vector<double> values{
      0.0,         -0.0, 1.0,  0.5,  -2.5,     9.5,    0.000123456,
      123456789.0, 1e-5, 1e21, 1e-7, 99999.95, 5e-324, std::numeric_limits<double>::max(),
      inf,         -inf};
  for (const char* flags : {"", "#", "+", " ", "-", "0", "#0", "+#", "-# "}) {
    for (const char* width : {"", "14"}) {
      for (const char* prec : {"", ".0", ".1", ".3", ".17"}) {
        // A std::string, not a bare literal: looping over the literal would also visit its
        // terminating NUL and try it as a verb.
        for (const char verb : std::string("eEfFgG")) {
          // Without a precision or "#", %g writes the shortest digits and differs from C by
          // design: 123456789 stays "123456789" where C writes "1.23457e+08". Those templates are
          // left to DoubleVerbs.
          const bool shortest = *prec == '\0' && (verb == 'g' || verb == 'G');
          if (shortest && std::string(flags).find('#') == std::string::npos) continue;
          const std::string tmpl = std::string("%") + flags + width + prec + verb;
          for (const double v : values) {
            // Large enough for the longest output: a sign, 309 integer digits, the point and 17
            // decimals make 328 characters. snprintf would cut a longer one short, and the
            // comparison would then fail.
            std::array<char, 512> expected{};
            // Both sides get the same template. It contains no "*", so the one double is all that
            // snprintf reads.
            std::snprintf(expected.data(), expected.size(), tmpl.c_str(), v);
            SCOPED_TRACE(tmpl + " of " + std::to_string(v));
            EXPECT_EQ(format(tmpl, {v}), expected.data());
          }
        }
      }
    }
  }
}

// Each "*" takes an item of its own, before the value: "%*.*f" with 8, 2 and 3.14159 reads width,
// precision, value. A negative width aligns left, so -4 with 5 gives "5" and three spaces. "%%"
// takes no item and ignores flags, width and precision. A bool under the 0 flag is padded with
// spaces.
TEST(Printf, BoolAndMixedVerbs) {
  expectAll({
      {"%t", {true}, "true"},
      {"%v", {false}, "false"},
      {"[%6t]", {true}, "[  true]"},
      {"[%-6v]", {false}, "[false ]"},
      {"[%06t]", {true}, "[  true]"},
      {"%s=%d", {"a", 1}, "a=1"},
      {"%d%%", {50}, "50%"},
      {"100%%", {}, "100%"},
      {"%5%", {}, "%"},
      {"%-+ #0.3%", {}, "%"},
      {"%s %v %d %t", {"a", 1.5, 2u, true}, "a 1.5 2 true"},
      {"[%*d]", {4, 5}, "[   5]"},
      {"[%*d]", {-4, 5}, "[5   ]"},
      {"[%*d]", {4u, 5}, "[   5]"},
      {"[%0*d]", {4, 5}, "[0005]"},
      {"[%.*d]", {3, 5}, "[005]"},
      {"[%.*s]", {2u, "abc"}, "[ab]"},
      {"[%*.*f]", {8, 2, 3.14159}, "[    3.14]"},
  });
}

// A verb that does not fit its value still uses the value up, so no EXTRA follows it. Flags and
// width are dropped from such a marker: "%5z" of 5 gives "%!z(int=5)". A bad "*" also uses up its
// item, then the directive goes on without that width or precision: "w" and 5 under "%*d" give
// "%!(BADWIDTH)5".
TEST(Printf, Markers) {
  const std::string msg = noEntry().message();
  // In "50% done" the space is a flag and "d" the verb, which is why the output goes on with
  // "one". In the "%%" row with 7 left over, the first "%" of the result is the literal percent
  // sign and the second one opens the EXTRA marker.
  expectAll({
      // Missing values: a caller finds templates by looking for MISSING.
      {"%d", {}, "%!d(MISSING)"},
      {"50% done", {}, "50%!d(MISSING)one"},
      {"%s %s", {"a"}, "a %!s(MISSING)"},
      {"%5.2f", {}, "%!f(MISSING)"},
      {"%\xc3\xa9", {}, "%!\xc3\xa9(MISSING)"},
      // Values left over.
      {"x", {5, "x"}, "x%!(EXTRA int=5, string=x)"},
      {"", {true}, "%!(EXTRA bool=true)"},
      {"%d", {1, 2u, 1.5, Signal{SIGINT}}, "1%!(EXTRA uint=2, double=1.5, signal=interrupt)"},
      {"", {Point{1, 2}}, "%!(EXTRA printf_test::Point=(1,2))"},
      {"", {noEntry()}, "%!(EXTRA error=" + msg + ")"},
      {"%%", {7}, "%%!(EXTRA int=7)"},
      // Wrong kind for the verb, or a verb nothing knows.
      {"%d", {"hi"}, "%!d(string=hi)"},
      {"%c", {"a"}, "%!c(string=a)"},
      {"%z", {5}, "%!z(int=5)"},
      {"%5z", {5}, "%!z(int=5)"},
      {"%s", {5}, "%!s(int=5)"},
      {"%f", {5}, "%!f(int=5)"},
      {"%e", {-5}, "%!e(int=-5)"},
      {"%g", {5u}, "%!g(uint=5)"},
      {"%t", {1}, "%!t(int=1)"},
      {"%d", {1.5}, "%!d(double=1.5)"},
      {"%x", {1.5}, "%!x(double=1.5)"},
      {"%s", {1.5}, "%!s(double=1.5)"},
      {"%d", {true}, "%!d(bool=true)"},
      {"%s", {true}, "%!s(bool=true)"},
      {"%d", {Point{1, 2}}, "%!d(printf_test::Point=(1,2))"},
      {"%d", {noEntry()}, "%!d(error=" + msg + ")"},
      {"%f", {Signal{SIGTERM}}, "%!f(signal=terminated)"},
      {"%t", {Signal{SIGTERM}}, "%!t(signal=terminated)"},
      {"%\xc3\xa9", {5}, "%!\xc3\xa9(int=5)"},
      // The template ends inside a directive.
      {"%", {}, "%!(NOVERB)"},
      {"abc%", {}, "abc%!(NOVERB)"},
      {"%-5.3", {}, "%!(NOVERB)"},
      {"%", {5}, "%!(NOVERB)%!(EXTRA int=5)"},
      {"%*", {5}, "%!(NOVERB)"},
      // '*' without a usable integer.
      {"%*d", {}, "%!(BADWIDTH)%!d(MISSING)"},
      {"%*d", {"w", 5}, "%!(BADWIDTH)5"},
      {"%*d", {1.5, 5}, "%!(BADWIDTH)5"},
      {"%*d", {Signal{3}, 5}, "%!(BADWIDTH)5"},
      {"%.*d", {}, "%!(BADPREC)%!d(MISSING)"},
      {"%.*d", {-1, 5}, "%!(BADPREC)5"},
      {"%.*s", {"x", "abc"}, "%!(BADPREC)abc"},
      {"%*.*d", {"w", "p", 5}, "%!(BADWIDTH)%!(BADPREC)5"},
  });
}

// The lowest int64_t has 19 digits, so "%+025d" puts five zeros between its sign and its digits;
// in binary its magnitude is a 1 and 63 zeros. A cut-off UTF-8 sequence gives up only its first
// byte as the verb, and the byte after it comes through as plain text.
TEST(Printf, EdgeCases) {
  // The NUL cases pass their lengths, 5 and 4, because construction from a plain literal would
  // stop at the first NUL. The expected text is split before "5", since "\05" would be read as one
  // octal escape. A width too long for any integer type must be refused like 1000001, with all its
  // digits skipped. A refused precision falls back to the default, hence six decimals for %f.
  expectAll({
      {"", {}, ""},
      {"plain text", {}, "plain text"},
      {std::string("a\0%d\0", 5),
       {5},
       std::string("a\0"
                   "5\0",
                   4)},
      {"\xff\xfe", {}, "\xff\xfe"},
      // A verb is a whole code point, or one byte when it starts no valid one.
      {"%\xe6\x97\xa5", {1}, "%!\xe6\x97\xa5(int=1)"},
      {"%\xe6\x97", {}, "%!\xe6(MISSING)\x97"},
      {"%\xff", {1}, "%!\xff(int=1)"},
      {"%d", {int64Min}, "-9223372036854775808"},
      {"%x", {int64Min}, "-8000000000000000"},
      {"%b", {int64Min}, "-1" + std::string(63, '0')},
      {"[%+025d]", {int64Min}, "[-000009223372036854775808]"},
      {"%c", {int64Min}, fffd},
      // Widths and precisions above 1,000,000 are refused.
      {"%1000001d", {5}, "%!(BADWIDTH)5"},
      {"%99999999999999999999999d", {5}, "%!(BADWIDTH)5"},
      {"%-1000001s", {"x"}, "%!(BADWIDTH)x"},
      {"%.1000001d", {5}, "%!(BADPREC)5"},
      {"%.99999999999999999999999f", {1.0}, "%!(BADPREC)1.000000"},
      {"%*d", {1000001, 5}, "%!(BADWIDTH)5"},
      {"%*d", {-1000001, 5}, "%!(BADWIDTH)5"},
      {"%*d", {int64Min, 5}, "%!(BADWIDTH)5"},
      {"%.*d", {uint64Max, 5}, "%!(BADPREC)5"},
  });
}

TEST(Printf, LargestAcceptedWidthAndPrecision) {
  std::string out = format("%1000000d", {5});
  EXPECT_EQ(out.size(), 1000000u);
  // The first character that is not a space is at the last index, so there is exactly one digit
  // after 999,999 spaces.
  EXPECT_EQ(out.find_first_not_of(' '), 999999u);
  EXPECT_EQ(out.back(), '5');

  // The largest double has 309 integer digits.
  out = format("%.1000000f", {std::numeric_limits<double>::max()});
  // Integer digits, the point, then the decimals.
  EXPECT_EQ(out.size(), 309u + 1u + 1000000u);
  EXPECT_EQ(out.substr(0, 6), "179769");
  // The integer digits fill indexes 0 to 308.
  EXPECT_EQ(out[309], '.');

  out = format("%.1000000d", {-1});
  // The sign comes on top of the digits that the precision asks for: "-", 999,999 zeros and "1".
  EXPECT_EQ(out.size(), 1000001u);
  EXPECT_EQ(out.front(), '-');
  EXPECT_EQ(out.back(), '1');
}

// Both append functions must keep what the string already holds.
TEST(Printf, AppendsToExistingOutput) {
  std::string out = "pre:";
  // The braces make a vector of one item holding 7, not of seven empty items.
  appendPrintf(out, "%d", {std::vector<Item>{7}});
  EXPECT_EQ(out, "pre:7");
  appendDefault(out, Item("x"));
  EXPECT_EQ(out, "pre:7x");
}

// Every short template over the bytes that matter to the parser must format
// without throwing (the sanitizer build checks the bounds), and text with no
// directive must come through unchanged.
TEST(Printf, AnyShortTemplateIsSafe) {
  // Flags, digits, "*" and ".", known verbs and the unknown "z". The last three bytes are the
  // start of a three-byte UTF-8 character that is never completed, and 0xff, which is never valid.
  // These 19 bytes give 1 + 19 + 361 + 6859 = 7240 templates.
  const std::string alphabet = "%*.-+ #09dsqxcvz\xe6\x97\xff";
  // No items, so that directives run short; one of each kind along with the integer extremes; and
  // a set whose first item is beyond the width limit when "*" reads it, with text that is not
  // UTF-8.
  const std::vector<std::vector<Item>> valueSets = {
      {},
      {7, "s", 1.5, Signal{1}, true, int64Min, uint64Max, Point{1, 2}},
      {-2000000, 3u, "\xff"},
  };
  // All templates of up to three bytes, shortest first.
  std::vector<std::string> templates = {""};
  // Each pass extends the templates of the previous length, at indexes from up to to, by one byte:
  // first 0 to 1, then 1 to 20, then 20 to 381.
  for (std::size_t from = 0, len = 0; len < 3; ++len) {
    // Taken before the pass adds anything; testing against the growing size would never end the
    // loop.
    const std::size_t to = templates.size();
    for (std::size_t k = from; k < to; ++k) {
      // Indexing stays valid when push_back reallocates, where an iterator or a reference kept
      // across the calls would not.
      for (const char c : alphabet) templates.push_back(templates[k] + c);
    }
    from = to;
  }
  for (const std::string& t : templates) {
    for (const auto& values : valueSets) {
      SCOPED_TRACE("template: \"" + t + "\"");
      std::string out;
      EXPECT_NO_THROW(appendPrintf(out, t, values));
      // Without a "%" no item is used, so the text must come through as it is, followed by the
      // EXTRA marker if there are items. Only the opening of the marker is compared, which keeps
      // the check the same for every set.
      if (t.find('%') == std::string::npos) {
        const std::string extra = values.empty() ? "" : "%!(EXTRA ";
        // substr limits the length to what is there, so output that is too short fails the
        // comparison and does not throw.
        EXPECT_EQ(out.substr(0, t.size() + extra.size()), t + extra);
      }
    }
  }
}

// One expected text serves three routes: appendDefault, the %v directive and operator<<. A change
// to the default form of a kind has to reach all of them.
TEST(Printf, DefaultForms) {
  struct DefaultCase {
    Item item;
    std::string expected;
  };
  // Doubles use the shortest digits that read back as the same value, and zeros fill the rest in
  // fixed notation: 1.2345678901234567e20 has 17 digits and ends in four zeros. The notation
  // changes between 1e-6, "0.000001", and 1e-7, "1e-07".
  const std::vector<DefaultCase> cases = {
      {Item(), ""},
      {"text", "text"},
      {'x', "x"},
      {0, "0"},
      {-42, "-42"},
      {int64Min, "-9223372036854775808"},
      {uint64Max, "18446744073709551615"},
      {0.1, "0.1"},
      {1e21, "1e+21"},
      {100000000.0, "100000000"},
      {100000.0, "100000"},
      {0.0001, "0.0001"},
      {1e-6, "0.000001"},
      {-1.5e-5, "-0.000015"},
      {1e-7, "1e-07"},
      {123456789.0, "123456789"},
      {1e20, "100000000000000000000"},
      {1.2345678901234567e20, "123456789012345670000"},
      {1.5e300, "1.5e+300"},
      {std::numeric_limits<double>::denorm_min(), "5e-324"},
      {std::numeric_limits<double>::max(), "1.7976931348623157e+308"},
      {1234567.0, "1234567"},
      {0.5f, "0.5"},
      {-0.0, "-0"},
      {inf, "inf"},
      {-inf, "-inf"},
      {nan, "nan"},
      {true, "true"},
      {false, "false"},
      {noEntry(), noEntry().message()},
      {Signal{SIGTERM}, "terminated"},
      {Signal{0}, "signal 0"},
      {Point{1, 2}, "(1,2)"},
  };
  for (const DefaultCase& c : cases) {
    SCOPED_TRACE("expected: \"" + c.expected + "\"");
    std::string out;
    appendDefault(out, c.item);
    EXPECT_EQ(out, c.expected);
    // An empty Item is still a value here: %v writes nothing for it, not a MISSING marker.
    EXPECT_EQ(format("%v", {c.item}), c.expected);
    std::ostringstream os;
    os << c.item;
    EXPECT_EQ(os.str(), c.expected);
  }
}

TEST(Printf, StreamOperatorHonoursWidth) {
  std::ostringstream os;
  os.width(5);
  // The width applies to the text of the item as on any other insertion: three spaces and "42"
  // make five characters.
  os << Item(42);
  EXPECT_EQ(os.str(), "   42");
}

// Signals are given by macro because several numbers, SIGBUS and SIGUSR1 among them, differ
// between Linux architectures. SIGSTKFLT and SIGPWR are not in POSIX, so the table needs a
// platform that defines them.
TEST(SignalName, NamesByNumber) {
  struct NameCase {
    int number;
    std::string_view expected;
  };
  // A number without a name of its own, zero and negatives included, becomes "signal N". The
  // lowest int is there because its magnitude does not fit an int, so writing it by negation would
  // overflow.
  const std::vector<NameCase> cases = {
      {SIGHUP, "hangup"},
      {SIGINT, "interrupt"},
      {SIGQUIT, "quit"},
      {SIGILL, "illegal instruction"},
      {SIGTRAP, "trace/breakpoint trap"},
      {SIGABRT, "aborted"},
      {SIGBUS, "bus error"},
      {SIGFPE, "floating point exception"},
      {SIGKILL, "killed"},
      {SIGUSR1, "user defined signal 1"},
      {SIGSEGV, "segmentation fault"},
      {SIGUSR2, "user defined signal 2"},
      {SIGPIPE, "broken pipe"},
      {SIGALRM, "alarm clock"},
      {SIGTERM, "terminated"},
      {SIGSTKFLT, "stack fault"},
      {SIGCHLD, "child exited"},
      {SIGCONT, "continued"},
      {SIGSTOP, "stopped (signal)"},
      {SIGTSTP, "stopped"},
      {SIGTTIN, "stopped (tty input)"},
      {SIGTTOU, "stopped (tty output)"},
      {SIGURG, "urgent I/O condition"},
      {SIGXCPU, "CPU time limit exceeded"},
      {SIGXFSZ, "file size limit exceeded"},
      {SIGVTALRM, "virtual timer expired"},
      {SIGPROF, "profiling timer expired"},
      {SIGWINCH, "window changed"},
      {SIGIO, "I/O possible"},
      {SIGPWR, "power failure"},
      {SIGSYS, "bad system call"},
      {0, "signal 0"},
      {32, "signal 32"},
      {64, "signal 64"},
      {-1, "signal -1"},
      {std::numeric_limits<int>::min(), "signal -2147483648"},
  };
  for (const NameCase& c : cases) {
    // The rows share one source line, so the trace gives the number of the failing one.
    SCOPED_TRACE("signal " + std::to_string(c.number));
    EXPECT_EQ(signalName(c.number), c.expected);
  }
}

}  // namespace
