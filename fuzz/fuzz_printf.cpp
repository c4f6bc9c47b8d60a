// The printf-style formatter and the line layouts, on templates and items
// taken from the input. Layout: one byte for the item count, one byte per
// item for its kind, then the template and the text items separated by NULs;
// numbers come from the end of the input.
#include <charconv>
#include <chrono>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <future>
#include <ios>
#include <nlohmann/json.hpp>
#include <ostream>
#include <span>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include "format/layout.h"
#include "format/text_line.h"
#include "input.h"
#include "levels.h"
#include "printf.h"
#include "scrivane/scrivane.h"
#include "utf8.h"

namespace {

using scrivane::Item;

// A value with an operator<<, so that streamed items and their type names
// are covered too.
struct Blob {
  std::string text;
};

std::ostream& operator<<(std::ostream& os, const Blob& b) { return os << b.text; }

enum Kind : std::uint8_t { Text, Int, Uint, Double, Bool, ErrorCode, Sig, Streamed, KindCount };

const std::error_category& category(std::uint8_t choice) {
  switch (choice % 4) {
    case 0: return std::generic_category();
    case 1: return std::system_category();
    case 2: return std::iostream_category();
    default: return std::future_category();
  }
}

void check(bool ok) {
  if (!ok) __builtin_trap();
}

std::string render(std::string_view tmpl, std::span<const Item> values) {
  std::string out;
  scrivane::detail::appendPrintf(out, tmpl, values);
  return out;
}

std::string joinDefaults(std::span<const Item> items) {
  std::string out;
  for (std::size_t i = 0; i < items.size(); ++i) {
    if (i > 0) out += ' ';
    scrivane::detail::appendDefault(out, items[i]);
  }
  return out;
}

// ItemList keeps a few items inline and more in a vector; both are built.
scrivane::ItemList makeList(const std::vector<Item>& items) {
  switch (items.size()) {
    case 1: return {items[0]};
    case 2: return {items[0], items[1]};
    case 3: return {items[0], items[1], items[2]};
    case 4: return {items[0], items[1], items[2], items[3]};
    default: return scrivane::ItemList(items);
  }
}

bool isDigit(char c) { return c >= '0' && c <= '9'; }

// "[YYYY-MM-DD HH:MM:SS] "
bool hasTimeStamp(std::string_view line) {
  constexpr std::string_view shape = "[dddd-dd-dd dd:dd:dd] ";
  if (line.size() < shape.size()) return false;
  for (std::size_t i = 0; i < shape.size(); ++i) {
    if (shape[i] == 'd' ? !isDigit(line[i]) : line[i] != shape[i]) return false;
  }
  return true;
}

// Valid UTF-8 without controls (but tab and newline), DEL or C1 controls.
bool safeToShow(std::string_view text) {
  for (std::size_t i = 0; i < text.size();) {
    const auto decoded = scrivane::detail::decodeUtf8(text, i);
    if (!decoded.valid) return false;
    const char32_t cp = decoded.cp;
    if ((cp < 0x20 && cp != '\t' && cp != '\n') || (cp >= 0x7F && cp <= 0x9F)) return false;
    i += decoded.len;
  }
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  fuzz::Input in(data, size);
  const std::size_t count = in.byte() % 9;
  std::vector<Kind> kinds;
  for (std::size_t k = 0; k < count; ++k) {
    kinds.push_back(static_cast<Kind>(in.byte() % KindCount));
  }
  const std::string tmpl(in.text());

  std::vector<Item> values;
  for (const Kind kind : kinds) {
    switch (kind) {
      case Text: values.emplace_back(std::string(in.text())); break;
      case Int: values.emplace_back(in.number<std::int64_t>()); break;
      case Uint: values.emplace_back(in.number<std::uint64_t>()); break;
      case Double: {
        const double v = in.number<double>();
        values.emplace_back(v);
        // The default form reads back as the same value.
        std::string text;
        scrivane::detail::appendDefault(text, values.back());
        double back = 0;
        const auto r = std::from_chars(text.data(), text.data() + text.size(), back);
        check(r.ptr == text.data() + text.size());
        check(std::isnan(v) ? std::isnan(back)
                            : back == v && std::signbit(back) == std::signbit(v));
        break;
      }
      case Bool: values.emplace_back((in.byte() & 1) != 0); break;
      case ErrorCode: {
        const auto& cat = category(in.byte());
        values.emplace_back(std::error_code(in.number<std::int32_t>(), cat));
        break;
      }
      case Sig: {
        const auto number = in.number<std::int32_t>();
        values.emplace_back(scrivane::Signal{number});
        // Numbers without a name show as "signal N".
        const std::string_view name = scrivane::detail::signalName(number);
        if (number >= 1 && number <= 31) {
          check(!name.empty() && !name.starts_with("signal "));
        } else {
          check(name == "signal " + std::to_string(number));
        }
        break;
      }
      case Streamed: values.emplace_back(Blob{std::string(in.text())}); break;
      case KindCount: break;
    }
  }
  const auto level = static_cast<std::int64_t>(static_cast<std::int8_t>(in.byte()));
  const auto ts = std::chrono::system_clock::time_point(
      std::chrono::system_clock::duration(in.number<std::int64_t>()));

  // Appends without touching what `out` held, and renders the same twice.
  const std::string prefix = "head:";
  std::string out = prefix;
  scrivane::detail::appendPrintf(out, tmpl, values);
  check(out.starts_with(prefix));
  const std::string_view rendered = std::string_view(out).substr(prefix.size());
  check(rendered == render(tmpl, values));

  // Without directives the template is copied, then any values as EXTRA.
  if (tmpl.find('%') == std::string::npos) {
    if (values.empty()) {
      check(rendered == tmpl);
    } else {
      check(rendered.starts_with(tmpl + "%!(EXTRA ") && rendered.ends_with(')'));
    }
  }

  // A template's no-values output holds "MISSING" exactly when it is one.
  const bool isTemplate = scrivane::detail::isFormatString(Item(tmpl));
  check(isTemplate == (render(tmpl, {}).find("MISSING") != std::string::npos));
  for (const Item& v : values) {
    if (v.text() == nullptr) check(!scrivane::detail::isFormatString(v));
  }

  check(scrivane::detail::sprint(values) == joinDefaults(values));

  // The line: time, category, level name, then the message as a template
  // when the first item is one, else the items' default forms, escaped.
  std::vector<Item> items{Item(tmpl)};
  items.insert(items.end(), values.begin(), values.end());
  const scrivane::ItemList list = makeList(items);
  check(list.size() == items.size());
  check(joinDefaults(list.items()) == joinDefaults(items));
  const scrivane::LogEvent event{"fuzz", ts, level, list};
  const std::string message = isTemplate ? render(tmpl, values) : joinDefaults(items);
  const std::string line = scrivane::detail::format(event);
  check(hasTimeStamp(line));
  const std::string head =
      std::string("fuzz : ") + std::string(scrivane::detail::levelName(level)) + " - ";
  const std::string_view body = std::string_view(line).substr(22);
  // A message that is safe to show is the line's as it is; any other shows
  // escaped, each thing that needs it in more bytes than it had, so that
  // the line is safe to show.
  if (safeToShow(message)) {
    check(body == head + message + "\n");
  } else {
    check(body.starts_with(head) && body.ends_with("\n"));
    check(body.size() > head.size() + message.size() + 1);
  }
  check(safeToShow(line));
  std::string appended = prefix;
  scrivane::detail::formatTo(appended, event);
  check(appended == prefix + line);

  // The JSON line: one line, the message escaped with nothing but printable
  // ASCII, escapes and UTF-8 of code points above U+009F.
  std::string json = prefix;
  scrivane::detail::appendLine(json, event, scrivane::detail::Layout::Json);
  const std::string_view jsonLine = std::string_view(json).substr(prefix.size());
  check(jsonLine.starts_with("{\"time\":\"") && jsonLine.ends_with("\"}\n"));
  check(jsonLine.find('\n') == jsonLine.size() - 1);
  for (const char c : jsonLine.substr(0, jsonLine.size() - 1)) {
    check(static_cast<unsigned char>(c) >= 0x20 && c != 0x7F);
  }
  // An independent parser reads back the message, with invalid UTF-8
  // replaced as its own writer replaces it.
  const auto parsed = nlohmann::json::parse(jsonLine, nullptr, false);
  check(!parsed.is_discarded() && parsed.size() == 4);
  const auto reference = nlohmann::json::parse(
      nlohmann::json(message).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace));
  check(parsed["message"] == reference);
  return 0;
}
