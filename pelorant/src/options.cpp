// The command-line option set that programs embedding pelorant define and
// parse, with its help text.
#include "pelorant/options.h"

#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <charconv>
#include <cstdlib>
#include <limits>
#include <memory>
#include <optional>
#include <ostream>
#include <sstream>
#include <stdexcept>
#include <string_view>
#include <type_traits>
#include <utility>

#include "processes/process_facts.h"

namespace pelorant {
namespace {

// Continuation lines of an option's description start here.
constexpr std::string_view kIndent = "\n    \t";

std::optional<bool> parseBool(std::string_view text) {
  static constexpr std::array<std::string_view, 6> kTrue{"1", "t", "T", "TRUE", "true", "True"};
  static constexpr std::array<std::string_view, 6> kFalse{"0", "f", "F", "FALSE", "false", "False"};
  if (std::ranges::find(kTrue, text) != kTrue.end()) return true;
  if (std::ranges::find(kFalse, text) != kFalse.end()) return false;
  return std::nullopt;
}

// Optional sign, then decimal digits or 0x/0X and hex digits; nothing else, no whitespace.
std::optional<int64_t> parseInt(std::string_view text) {
  bool negative = false;
  if (!text.empty() && (text.front() == '+' || text.front() == '-')) {
    negative = text.front() == '-';
    text.remove_prefix(1);
  }
  int base = 10;
  if (text.size() >= 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X')) {
    base = 16;
    text.remove_prefix(2);
  }
  // Parsing the magnitude unsigned rejects a second sign and lets INT64_MIN through.
  uint64_t magnitude = 0;
  const char* const end = text.data() + text.size();
  const auto [stop, ec] = std::from_chars(text.data(), end, magnitude, base);
  if (ec != std::errc{} || stop != end) return std::nullopt;
  constexpr auto kMax = static_cast<uint64_t>(std::numeric_limits<int64_t>::max());
  if (magnitude > kMax + (negative ? 1 : 0)) return std::nullopt;
  // Unsigned-to-signed conversion is modular, so this also yields INT64_MIN exactly.
  return negative ? static_cast<int64_t>(0 - magnitude) : static_cast<int64_t>(magnitude);
}

std::string quote(std::string_view text) {
  std::string quoted = "\"";
  for (const char c : text) {
    if (c == '"' || c == '\\') quoted += '\\';
    quoted += c;
  }
  quoted += '"';
  return quoted;
}

}  // namespace

template <typename T>
T& OptionSet::define(std::string name, T defaultValue, std::string usage) {
  if (options_.contains(name)) throw std::logic_error("option redefined: -" + name);
  Option option{Value(std::in_place_type<T>, defaultValue),
                Value(std::in_place_type<T>, defaultValue), std::move(usage)};
  const auto it = options_.emplace(std::move(name), std::move(option)).first;
  return std::get<T>(it->second.value);
}

std::string& OptionSet::String(std::string name, std::string defaultValue, std::string usage) {
  return define<std::string>(std::move(name), std::move(defaultValue), std::move(usage));
}

bool& OptionSet::Bool(std::string name, bool defaultValue, std::string usage) {
  return define<bool>(std::move(name), defaultValue, std::move(usage));
}

int64_t& OptionSet::Int(std::string name, int64_t defaultValue, std::string usage) {
  return define<int64_t>(std::move(name), defaultValue, std::move(usage));
}

ParseOutcome OptionSet::Parse(std::span<const std::string> argv, std::ostream& err) {
  args_.clear();
  program_ = argv.empty() ? std::string() : argv.front();
  const std::span<const std::string> rest = argv.empty() ? argv : argv.subspan(1);

  const auto fail = [&](const std::string& message) {
    err << message << '\n';
    PrintUsage(err);
    return ParseOutcome::Failed;
  };

  size_t next = 0;
  while (next < rest.size()) {
    const std::string& arg = rest[next];
    // "-" alone is an operand by convention (often stdin).
    if (arg.size() < 2 || arg.front() != '-') break;
    ++next;
    if (arg == "--") break;

    std::string_view name = arg;
    name.remove_prefix(name.starts_with("--") ? 2 : 1);
    if (name.empty() || name.front() == '-' || name.front() == '=') {
      return fail("bad flag syntax: " + arg);
    }
    std::optional<std::string_view> inlineValue;
    if (const size_t eq = name.find('='); eq != std::string_view::npos) {
      inlineValue = name.substr(eq + 1);
      name = name.substr(0, eq);
    }

    const auto found = options_.find(name);
    if (found == options_.end()) {
      if (name == "h" || name == "help") {
        PrintUsage(err);
        return ParseOutcome::Help;
      }
      return fail("flag provided but not defined: -" + std::string(name));
    }

    Value& value = found->second.value;
    if (bool* const flag = std::get_if<bool>(&value)) {
      // A bool never takes the next argument, so "-v file" leaves "file" an operand.
      if (!inlineValue) {
        *flag = true;
        continue;
      }
      const std::optional<bool> parsed = parseBool(*inlineValue);
      if (!parsed) {
        return fail("invalid boolean value " + quote(*inlineValue) + " for -" + std::string(name) +
                    ": parse error");
      }
      *flag = *parsed;
      continue;
    }

    if (!inlineValue) {
      if (next == rest.size()) return fail("flag needs an argument: -" + std::string(name));
      inlineValue = rest[next++];
    }
    if (std::string* const text = std::get_if<std::string>(&value)) {
      *text = *inlineValue;
      continue;
    }
    const std::optional<int64_t> parsed = parseInt(*inlineValue);
    if (!parsed) {
      return fail("invalid value " + quote(*inlineValue) + " for flag -" + std::string(name) +
                  ": parse error");
    }
    std::get<int64_t>(value) = *parsed;
  }

  args_.assign(rest.begin() + static_cast<std::ptrdiff_t>(next), rest.end());
  return ParseOutcome::Parsed;
}

void OptionSet::ParseOrExit(std::span<const std::string> argv) {
  // Buffered so each report reaches stderr in one write and cannot interleave with other output.
  std::ostringstream report;
  const ParseOutcome outcome = Parse(argv, report);
  if (outcome == ParseOutcome::Parsed) return;
  syscommon::writeAll(STDERR_FILENO, report.view());
  std::exit(outcome == ParseOutcome::Help ? 0 : 2);
}

const std::vector<std::string>& OptionSet::Args() const { return args_; }

void OptionSet::PrintUsage(std::ostream& out) const {
  if (program_.empty()) {
    out << "Usage:\n";
  } else {
    out << "Usage of " << program_ << ":\n";
  }
  for (const auto& [name, option] : options_) {
    std::string line = "  -" + name;
    if (std::holds_alternative<std::string>(option.value)) line += " string";
    if (std::holds_alternative<int64_t>(option.value)) line += " int";
    // A one-letter bool fits before the first tab stop; anything longer starts its own line.
    line += line.size() <= 4 ? std::string_view("\t") : kIndent;

    for (const char c : option.usage) {
      if (c == '\n') {
        line += kIndent;
      } else {
        line += c;
      }
    }

    std::visit(
        [&line](const auto& defaultValue) {
          using T = std::decay_t<decltype(defaultValue)>;
          if constexpr (std::is_same_v<T, std::string>) {
            if (!defaultValue.empty()) line += " (default " + quote(defaultValue) + ")";
          } else if constexpr (std::is_same_v<T, bool>) {
            if (defaultValue) line += " (default true)";
          } else {
            if (defaultValue != 0) line += " (default " + std::to_string(defaultValue) + ")";
          }
        },
        option.defaultValue);
    line += '\n';
    out << line;
  }
}

OptionSet& Options() {
  // Leaked on purpose: a destroyed set would break options read from other static destructors.
  static OptionSet* const set = std::make_unique<OptionSet>().release();
  return *set;
}

}  // namespace pelorant
