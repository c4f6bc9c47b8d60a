// The printf-style engine: directives, widths and precisions, default
// forms, and markers for what a template and its values do not match.
#include "printf.h"

#include <cxxabi.h>

#include <algorithm>
#include <array>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <system_error>
#include <variant>

#include "escape.h"
#include "utf8.h"

namespace scrivane::detail {
namespace {

// Widths and precisions above this are refused, so a hostile template cannot
// ask for a huge allocation.
constexpr std::uint64_t maxCount = 1'000'000;

struct Directive {
  bool plus = false;
  bool minus = false;
  bool space = false;
  bool sharp = false;
  bool zero = false;
  bool hasWidth = false;
  bool hasPrec = false;
  std::size_t width = 0;
  std::size_t prec = 0;
};

std::size_t sequenceLength(std::string_view s, std::size_t i) {
  return static_cast<unsigned char>(s[i]) < 0x80 ? 1 : decodeUtf8(s, i).len;
}

// Each invalid byte counts as one code point, as it will show as one.
std::size_t countCodePoints(std::string_view s) {
  std::size_t n = 0;
  for (std::size_t i = 0; i < s.size(); i += sequenceLength(s, i)) ++n;
  return n;
}

std::string_view truncateCodePoints(std::string_view s, std::size_t n) {
  std::size_t i = 0;
  for (; n > 0 && i < s.size(); --n) i += sequenceLength(s, i);
  return s.substr(0, i);
}

bool validCodePoint(bool negative, std::uint64_t v) {
  return !negative && v <= 0x10FFFF && !(v >= 0xD800 && v <= 0xDFFF);
}

char toUpperAscii(char c) { return c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c; }

// Pads what was written since `start` to the width, counting code points.
void padFrom(std::string& out, std::size_t start, const Directive& dir) {
  if (!dir.hasWidth) return;
  const std::size_t n = countCodePoints(std::string_view(out).substr(start));
  if (n >= dir.width) return;
  if (dir.minus) {
    out.append(dir.width - n, ' ');
  } else {
    out.insert(start, dir.width - n, ' ');
  }
}

template <class T>
void appendDecimal(std::string& out, T v) {
  std::array<char, 24> buf{};
  const auto r = std::to_chars(buf.data(), buf.data() + buf.size(), v);
  out.append(buf.data(), r.ptr);
}

// The shortest digits that read back as `v`, in fixed notation when the
// decimal exponent is in [-6, 21) (100000, 0.000001, 1e20 in full), else in
// exponent form (1e+21, 1e-07).
void appendShortest(std::string& out, double v) {
  std::array<char, 32> buf{};
  const auto r =
      std::to_chars(buf.data(), buf.data() + buf.size(), v, std::chars_format::scientific);
  const std::string_view scientific(buf.data(), r.ptr);
  const std::size_t e = scientific.find('e');
  if (e == std::string_view::npos) {  // inf, nan
    out += scientific;
    return;
  }
  const int exponent = std::atoi(scientific.data() + e + 1);
  if (exponent < -6 || exponent >= 21) {
    out += scientific;
    return;
  }
  std::string_view mantissa = scientific.substr(0, e);
  if (mantissa.front() == '-') {
    out += '-';
    mantissa.remove_prefix(1);
  }
  // The significant digits, without the point after the first.
  std::array<char, 24> digits{};
  std::size_t n = 0;
  for (const char c : mantissa) {
    if (c != '.') digits[n++] = c;
  }
  const std::string_view significant(digits.data(), n);
  if (exponent < 0) {
    out += "0.";
    out.append(static_cast<std::size_t>(-exponent - 1), '0');
    out += significant;
    return;
  }
  const auto integerDigits = static_cast<std::size_t>(exponent) + 1;
  if (n <= integerDigits) {
    out += significant;
    out.append(integerDigits - n, '0');
  } else {
    out += significant.substr(0, integerDigits);
    out += '.';
    out += significant.substr(integerDigits);
  }
}

struct FreeDeleter {
  void operator()(char* p) const { std::free(p); }
};

void appendTypeName(std::string& out, const Item& item) {
  std::visit(
      [&out](const auto& v) {
        using T = std::decay_t<decltype(v)>;
        if constexpr (std::is_same_v<T, std::string>) {
          out += "string";
        } else if constexpr (std::is_same_v<T, std::int64_t>) {
          out += "int";
        } else if constexpr (std::is_same_v<T, std::uint64_t>) {
          out += "uint";
        } else if constexpr (std::is_same_v<T, double>) {
          out += "double";
        } else if constexpr (std::is_same_v<T, bool>) {
          out += "bool";
        } else if constexpr (std::is_same_v<T, std::error_code>) {
          out += "error";
        } else if constexpr (std::is_same_v<T, Signal>) {
          out += "signal";
        } else if constexpr (std::is_same_v<T, Item::Named>) {
          out += "field";
        } else {
          if (v.Type == nullptr) {
            out += "unknown";
            return;
          }
          const char* raw = v.Type->name();
          int status = 0;
          const std::unique_ptr<char, FreeDeleter> demangled(
              abi::__cxa_demangle(raw, nullptr, nullptr, &status));
          out += status == 0 && demangled ? demangled.get() : raw;
        }
      },
      item.value());
}

// The marker for a value its verb cannot render, or an unknown verb.
void appendBadVerb(std::string& out, std::string_view verb, const Item& item) {
  out += "%!";
  out += verb;
  out += '(';
  appendTypeName(out, item);
  out += '=';
  appendDefault(out, item);
  out += ')';
}

// d b o x X for an integer given as sign and magnitude, so int64 minimum
// needs no special case.
void formatInteger(std::string& out, bool negative, std::uint64_t magnitude, char verb,
                   const Directive& dir) {
  const int base = verb == 'b' ? 2 : verb == 'o' ? 8 : verb == 'x' || verb == 'X' ? 16 : 10;
  std::array<char, 64> digits{};
  std::size_t nd = 0;
  if (!(dir.hasPrec && dir.prec == 0 && magnitude == 0)) {
    const auto r = std::to_chars(digits.data(), digits.data() + digits.size(), magnitude, base);
    nd = static_cast<std::size_t>(r.ptr - digits.data());
  }
  if (verb == 'X') {
    std::transform(digits.begin(), digits.begin() + static_cast<long>(nd), digits.begin(),
                   toUpperAscii);
  }

  const char sign = negative ? '-' : dir.plus ? '+' : dir.space ? ' ' : 0;
  std::size_t zeros = dir.hasPrec && dir.prec > nd ? dir.prec - nd : 0;
  std::string_view prefix;
  if (dir.sharp) {
    switch (verb) {
      case 'b': prefix = nd > 0 ? "0b" : ""; break;
      case 'x': prefix = nd > 0 ? "0x" : ""; break;
      case 'X': prefix = nd > 0 ? "0X" : ""; break;
      case 'o':
        // The octal prefix is a leading zero; one already there suffices.
        if (zeros == 0 && (nd == 0 || digits[0] != '0')) prefix = "0";
        break;
      default: break;
    }
  }

  std::size_t len = (sign != 0 ? 1 : 0) + prefix.size() + zeros + nd;
  if (dir.zero && !dir.minus && !dir.hasPrec && dir.hasWidth && dir.width > len) {
    zeros += dir.width - len;
    len = dir.width;
  }
  const std::size_t pad = dir.hasWidth && dir.width > len ? dir.width - len : 0;
  if (!dir.minus) out.append(pad, ' ');
  if (sign != 0) out += sign;
  out += prefix;
  out.append(zeros, '0');
  out.append(digits.data(), nd);
  if (dir.minus) out.append(pad, ' ');
}

// Integer verbs; returns false when the verb does not apply.
bool formatIntegerVerb(std::string& out, char verb, const Directive& dir, bool negative,
                       std::uint64_t magnitude) {
  switch (verb) {
    case 'v':
    case 'd': formatInteger(out, negative, magnitude, 'd', dir); return true;
    case 'b':
    case 'o':
    case 'x':
    case 'X': formatInteger(out, negative, magnitude, verb, dir); return true;
    case 'c':
    case 'q': {
      const char32_t cp =
          validCodePoint(negative, magnitude) ? static_cast<char32_t>(magnitude) : replacementChar;
      std::array<char, 4> buf{};
      const std::string_view encoded(buf.data(), encodeUtf8(cp, buf));
      const std::size_t start = out.size();
      if (verb == 'c') {
        out += encoded;
      } else {
        out += '\'';
        appendEscaped(out, encoded, Quoting::Literal, '\'');
        out += '\'';
      }
      padFrom(out, start, dir);
      return true;
    }
    default: return false;
  }
}

// Text verbs; returns false when the verb does not apply.
bool formatText(std::string& out, char verb, const Directive& dir, std::string_view text) {
  switch (verb) {
    case 's':
    case 'v': {
      if (dir.hasPrec) text = truncateCodePoints(text, dir.prec);
      const std::size_t n = dir.hasWidth ? countCodePoints(text) : 0;
      const std::size_t pad = dir.hasWidth && dir.width > n ? dir.width - n : 0;
      if (!dir.minus) out.append(pad, ' ');
      out += text;
      if (dir.minus) out.append(pad, ' ');
      return true;
    }
    case 'q': {
      if (dir.hasPrec) text = truncateCodePoints(text, dir.prec);
      const std::size_t start = out.size();
      out += '"';
      appendEscaped(out, text, Quoting::Literal, '"');
      out += '"';
      padFrom(out, start, dir);
      return true;
    }
    case 'x':
    case 'X': {
      const bool upper = verb == 'X';
      // Precision counts input bytes here: hex has no code points to keep.
      const std::size_t n = dir.hasPrec ? std::min(dir.prec, text.size()) : text.size();
      const std::size_t start = out.size();
      for (std::size_t i = 0; i < n; ++i) {
        if (dir.space && i > 0) out += ' ';
        if (dir.sharp && (dir.space || i == 0)) out += upper ? "0X" : "0x";
        appendHexByte(out, static_cast<unsigned char>(text[i]), upper);
      }
      padFrom(out, start, dir);
      return true;
    }
    default: return false;
  }
}

// `v` in `fmt` with `prec` digits, written straight into `out`: precision
// may ask for more than a stack buffer holds, and is already bounded.
void appendChars(std::string& out, double v, std::chars_format fmt, std::size_t prec) {
  const std::size_t start = out.size();
  out.resize(start + prec + 330);  // up to 309 integer digits in fixed form
  char* first = out.data() + start;
  const auto r = std::to_chars(first, out.data() + out.size(), v, fmt, static_cast<int>(prec));
  out.resize(r.ec == std::errc{} ? static_cast<std::size_t>(r.ptr - out.data()) : start);
}

// The decimal exponent of `v` once rounded to `digits` significant digits
// (1 or more), as the exponent form would show it.
int roundedExponent(double v, std::size_t digits) {
  std::string text;
  appendChars(text, v, std::chars_format::scientific, digits - 1);
  const std::size_t e = text.find('e');
  return e == std::string::npos ? 0 : std::atoi(text.c_str() + e + 1);
}

// The "#" form of %g: `prec` significant digits, trailing zeros kept.
void appendAlternateGeneral(std::string& out, double v, std::size_t prec) {
  if (prec == 0) prec = 1;
  const int exponent = roundedExponent(v, prec);
  if (exponent >= -4 && exponent < static_cast<int>(prec)) {
    appendChars(out, v, std::chars_format::fixed,
                static_cast<std::size_t>(static_cast<int>(prec) - 1 - exponent));
  } else {
    appendChars(out, v, std::chars_format::scientific, prec - 1);
  }
}

// With "#" a number always has a decimal point ("1.", "5.e+00").
void ensureDecimalPoint(std::string& out, std::size_t start) {
  const std::string_view number = std::string_view(out).substr(start);
  if (number.find('.') != std::string_view::npos) return;
  const std::size_t e = number.find('e');
  out.insert(e == std::string_view::npos ? out.size() : start + e, 1, '.');
}

// Double verbs; returns false when the verb does not apply.
bool formatDouble(std::string& out, char verb, const Directive& dir, double v) {
  const std::size_t start = out.size();
  switch (verb) {
    case 'e':
    case 'E': appendChars(out, v, std::chars_format::scientific, dir.hasPrec ? dir.prec : 6); break;
    case 'f':
    case 'F': appendChars(out, v, std::chars_format::fixed, dir.hasPrec ? dir.prec : 6); break;
    case 'g':
    case 'G':
      if (dir.sharp) {
        appendAlternateGeneral(out, v, dir.hasPrec ? dir.prec : 6);
        break;
      }
      [[fallthrough]];
    case 'v':
      if (dir.hasPrec) {
        appendChars(out, v, std::chars_format::general, dir.prec);
      } else {
        appendShortest(out, v);
      }
      break;
    default: return false;
  }
  // %v is the default form, which "#" leaves alone.
  if (dir.sharp && verb != 'v' && std::isfinite(v)) ensureDecimalPoint(out, start);

  bool hasSign = out[start] == '-';
  if (!hasSign && (dir.plus || dir.space)) {
    out.insert(start, 1, dir.plus ? '+' : ' ');
    hasSign = true;
  }
  if (verb == 'E' || verb == 'F' || verb == 'G') {
    std::transform(out.begin() + static_cast<long>(start), out.end(),
                   out.begin() + static_cast<long>(start), toUpperAscii);
  }
  const std::size_t len = out.size() - start;
  if (std::isfinite(v) && dir.zero && !dir.minus && dir.hasWidth && dir.width > len) {
    out.insert(start + (hasSign ? 1 : 0), dir.width - len, '0');
  }
  padFrom(out, start, dir);
  return true;
}

bool formatBool(std::string& out, char verb, const Directive& dir, bool v) {
  if (verb != 't' && verb != 'v') return false;
  const std::size_t start = out.size();
  out += v ? "true" : "false";
  padFrom(out, start, dir);
  return true;
}

void formatOne(std::string& out, std::string_view verb, const Directive& dir, const Item& item) {
  // Every known verb is one ASCII letter.
  const char c = verb.size() == 1 ? verb[0] : '\0';
  const bool done = std::visit(
      [&](const auto& v) {
        using T = std::decay_t<decltype(v)>;
        if constexpr (std::is_same_v<T, std::string>) {
          return formatText(out, c, dir, v);
        } else if constexpr (std::is_same_v<T, std::int64_t>) {
          const bool negative = v < 0;
          const auto magnitude =
              negative ? 0 - static_cast<std::uint64_t>(v) : static_cast<std::uint64_t>(v);
          return formatIntegerVerb(out, c, dir, negative, magnitude);
        } else if constexpr (std::is_same_v<T, std::uint64_t>) {
          return formatIntegerVerb(out, c, dir, false, v);
        } else if constexpr (std::is_same_v<T, double>) {
          return formatDouble(out, c, dir, v);
        } else if constexpr (std::is_same_v<T, bool>) {
          return formatBool(out, c, dir, v);
        } else if constexpr (std::is_same_v<T, std::error_code>) {
          switch (c) {
            case 's':
            case 'v':
            case 'q':
            case 'x':
            case 'X': return formatText(out, c, dir, v.message());
            default: return false;
          }
        } else if constexpr (std::is_same_v<T, Signal>) {
          // The number for the integer verbs, the name for the text ones.
          switch (c) {
            case 'd':
            case 'b':
            case 'o':
            case 'x':
            case 'X':
            case 'c': {
              const bool negative = v.Number < 0;
              const auto wide = static_cast<std::int64_t>(v.Number);
              const auto magnitude = static_cast<std::uint64_t>(negative ? -wide : wide);
              return formatIntegerVerb(out, c, dir, negative, magnitude);
            }
            case 's':
            case 'v':
            case 'q': return formatText(out, c, dir, signalName(v.Number));
            default: return false;
          }
        } else {
          return formatText(out, c, dir, v.Text);
        }
      },
      item.value());
  if (!done) appendBadVerb(out, verb, item);
}

bool isDigit(char c) { return c >= '0' && c <= '9'; }

// Reads decimal digits at tmpl[i]; false when the number is above maxCount.
// All digits are consumed either way, so the verb is found after them.
bool parseCount(std::string_view tmpl, std::size_t& i, std::size_t& n) {
  std::uint64_t v = 0;
  bool ok = true;
  for (; i < tmpl.size() && isDigit(tmpl[i]); ++i) {
    if (ok) {
      v = v * 10 + static_cast<std::uint64_t>(tmpl[i] - '0');
      ok = v <= maxCount;
    }
  }
  n = static_cast<std::size_t>(v);
  return ok;
}

// Takes the next value for a '*'; false when there is none or it is not an
// integer (a value is consumed either way).
bool takeCount(std::span<const Item> values, std::size_t& next, bool& negative,
               std::uint64_t& magnitude) {
  if (next >= values.size()) return false;
  const Item::Value& v = values[next++].value();
  if (const auto* i = std::get_if<std::int64_t>(&v)) {
    negative = *i < 0;
    magnitude = negative ? 0 - static_cast<std::uint64_t>(*i) : static_cast<std::uint64_t>(*i);
    return true;
  }
  if (const auto* u = std::get_if<std::uint64_t>(&v)) {
    negative = false;
    magnitude = *u;
    return true;
  }
  return false;
}

constexpr std::array<std::string_view, 32> signalNames = {
    "",
    "hangup",
    "interrupt",
    "quit",
    "illegal instruction",
    "trace/breakpoint trap",
    "aborted",
    "bus error",
    "floating point exception",
    "killed",
    "user defined signal 1",
    "segmentation fault",
    "user defined signal 2",
    "broken pipe",
    "alarm clock",
    "terminated",
    "stack fault",
    "child exited",
    "continued",
    "stopped (signal)",
    "stopped",
    "stopped (tty input)",
    "stopped (tty output)",
    "urgent I/O condition",
    "CPU time limit exceeded",
    "file size limit exceeded",
    "virtual timer expired",
    "profiling timer expired",
    "window changed",
    "I/O possible",
    "power failure",
    "bad system call",
};

}  // namespace

std::string_view signalName(int number) {
  if (number >= 1 && number < static_cast<int>(signalNames.size())) {
    return signalNames[static_cast<std::size_t>(number)];
  }
  // Long enough for "signal -2147483648".
  thread_local std::array<char, 24> buf{};
  constexpr std::string_view head = "signal ";
  std::copy(head.begin(), head.end(), buf.begin());
  const auto r = std::to_chars(buf.data() + head.size(), buf.data() + buf.size(), number);
  return {buf.data(), static_cast<std::size_t>(r.ptr - buf.data())};
}

void appendDefault(std::string& out, const Item& item) {
  std::visit(
      [&out](const auto& v) {
        using T = std::decay_t<decltype(v)>;
        if constexpr (std::is_same_v<T, std::string>) {
          out += v;
        } else if constexpr (std::is_same_v<T, std::int64_t> || std::is_same_v<T, std::uint64_t>) {
          appendDecimal(out, v);
        } else if constexpr (std::is_same_v<T, double>) {
          appendShortest(out, v);
        } else if constexpr (std::is_same_v<T, bool>) {
          out += v ? "true" : "false";
        } else if constexpr (std::is_same_v<T, std::error_code>) {
          out += v.message();
        } else if constexpr (std::is_same_v<T, Signal>) {
          out += signalName(v.Number);
        } else {
          out += v.Text;
        }
      },
      item.value());
}

void appendPrintf(std::string& out, std::string_view tmpl, std::span<const Item> values) {
  std::size_t next = 0;  // the next value to use
  std::size_t i = 0;
  const std::size_t end = tmpl.size();
  while (i < end) {
    const std::size_t pct = tmpl.find('%', i);
    if (pct == std::string_view::npos) {
      out += tmpl.substr(i);
      break;
    }
    out += tmpl.substr(i, pct - i);
    i = pct + 1;

    Directive dir;
    for (bool flags = true; flags && i < end;) {
      switch (tmpl[i]) {
        case ' ':
          dir.space = true;
          ++i;
          break;
        case '+':
          dir.plus = true;
          ++i;
          break;
        case '-':
          dir.minus = true;
          ++i;
          break;
        case '#':
          dir.sharp = true;
          ++i;
          break;
        case '0':
          dir.zero = true;
          ++i;
          break;
        default: flags = false; break;
      }
    }

    if (i < end && tmpl[i] == '*') {
      ++i;
      bool negative = false;
      std::uint64_t n = 0;
      if (takeCount(values, next, negative, n) && n <= maxCount) {
        dir.hasWidth = true;
        dir.width = static_cast<std::size_t>(n);
        // A negative width left-justifies, as in C.
        if (negative) dir.minus = true;
      } else {
        out += "%!(BADWIDTH)";
      }
    } else if (i < end && isDigit(tmpl[i])) {
      dir.hasWidth = parseCount(tmpl, i, dir.width);
      if (!dir.hasWidth) out += "%!(BADWIDTH)";
    }

    if (i < end && tmpl[i] == '.') {
      ++i;
      if (i < end && tmpl[i] == '*') {
        ++i;
        bool negative = false;
        std::uint64_t n = 0;
        if (takeCount(values, next, negative, n) && !negative && n <= maxCount) {
          dir.hasPrec = true;
          dir.prec = static_cast<std::size_t>(n);
        } else {
          out += "%!(BADPREC)";
        }
      } else {
        dir.hasPrec = parseCount(tmpl, i, dir.prec);
        if (!dir.hasPrec) out += "%!(BADPREC)";
      }
    }

    if (i >= end) {
      out += "%!(NOVERB)";
      break;
    }
    const std::string_view verb = tmpl.substr(i, sequenceLength(tmpl, i));
    i += verb.size();
    if (verb == "%") {
      out += '%';
      continue;
    }
    if (next >= values.size()) {
      out += "%!";
      out += verb;
      out += "(MISSING)";
      continue;
    }
    formatOne(out, verb, dir, values[next++]);
  }

  if (next < values.size()) {
    out += "%!(EXTRA ";
    for (std::size_t k = next; k < values.size(); ++k) {
      if (k > next) out += ", ";
      appendTypeName(out, values[k]);
      out += '=';
      appendDefault(out, values[k]);
    }
    out += ')';
  }
}

}  // namespace scrivane::detail

namespace scrivane {

std::ostream& operator<<(std::ostream& os, const Item& item) {
  if (const std::string* text = item.text()) {
    return os << std::string_view(*text);
  }
  std::string s;
  detail::appendDefault(s, item);
  return os << std::string_view(s);
}

}  // namespace scrivane
