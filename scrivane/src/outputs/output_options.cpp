// The readers of the kinds of value the outputs' options are made of, each
// with its own problem message.
#include "outputs/output_options.h"

#include <cctype>
#include <variant>

#include "printf.h"

namespace scrivane::detail {
namespace {

// An option's value as a message shows it: `text "x"`, `integer -3`.
std::string describe(const Item& item) {
  // Stays empty for a value of none of the kinds below, so the message then shows the value alone.
  std::string kind;
  if (item.text() != nullptr) {
    kind = "text ";
  } else if (std::holds_alternative<int64_t>(item.value()) ||
             std::holds_alternative<uint64_t>(item.value())) {
    kind = "integer ";
  } else if (std::holds_alternative<double>(item.value())) {
    kind = "number ";
  } else if (std::holds_alternative<bool>(item.value())) {
    kind = "bool ";
  }
  const Item shown[] = {item};
  // Appends to the kind already there, so an integer -3 becomes `integer -3`; only text takes %q,
  // which puts it in quotes.
  appendPrintf(kind, item.text() != nullptr ? "%q" : "%v", shown);
  return kind;
}

}  // namespace

bool equalsIgnoringCase(std::string_view text, std::string_view lowerCase) {
  // Only the first text is lowered, so a capital in lowerCase could never match. Texts of
  // different lengths are unequal. The cast matters because tolower is undefined for a negative
  // char other than EOF.
  return std::ranges::equal(text, lowerCase, [](char a, char b) {
    return std::tolower(static_cast<unsigned char>(a)) == b;
  });
}

Problem expected(std::string_view what, const Item& item) {
  return "expected " + std::string(what) + ", got " + describe(item);
}

Problem readLayout(const Item& item, Layout& into) {
  static constexpr std::array<std::pair<std::string_view, Layout>, 2> layouts{
      {{"text", Layout::Text}, {"json", Layout::Json}}};
  return readChoice(item, layouts, into);
}

Problem readTime(const Item& item, TimeForm& into) {
  static constexpr std::array<std::pair<std::string_view, TimeForm>, 4> forms{
      {{"seconds", TimeForm::Seconds},
       {"milliseconds", TimeForm::Milliseconds},
       {"microseconds", TimeForm::Microseconds},
       {"rfc3339", TimeForm::Rfc3339}}};
  return readChoice(item, forms, into);
}

Problem readFlag(const Item& item, bool& into) {
  // Nothing is converted: an integer 1 is refused, and `into` keeps its value.
  const auto* flag = std::get_if<bool>(&item.value());
  if (flag == nullptr) return expected("true or false", item);
  into = *flag;
  return std::nullopt;
}

Problem readCount(const Item& item, uint64_t low, uint64_t high, uint64_t& into) {
  // An integer may be held signed or unsigned. A negative one leaves this empty and so fails the
  // range check, rather than wrapping to a huge count.
  std::optional<uint64_t> value;
  if (const auto* u = std::get_if<uint64_t>(&item.value())) value = *u;
  if (const auto* i = std::get_if<int64_t>(&item.value()); i != nullptr && *i >= 0) {
    value = static_cast<uint64_t>(*i);
  }
  if (!value || *value < low || *value > high) {
    std::string range = "an integer from " + std::to_string(low);
    // The largest uint64_t stands for no upper bound. With low 1 and high 1048576, a 0 gives
    // "expected an integer from 1 to 1048576, got integer 0".
    range += high == UINT64_MAX ? " up" : " to " + std::to_string(high);
    return expected(range, item);
  }
  into = *value;
  return std::nullopt;
}

Problem readName(const Item& item, std::string_view what, std::string& into) {
  const std::string* text = item.text();
  if (text == nullptr) return expected(std::string(what) + " as text", item);
  if (text->empty()) return "expected " + std::string(what) + ", got an empty text";
  into = *text;
  return std::nullopt;
}

Problem readFlushOn(const Item& item, std::optional<Level>& into) {
  const std::string* text = item.text();
  // A value that isn't text and a word findLevel doesn't know both end up empty here, and so share
  // one message.
  const std::optional<Level> level = text != nullptr ? findLevel(*text) : std::nullopt;
  if (!level) return expected("a level name (" + levelKeys() + ")", item);
  // NoLog is accepted as a level name but stored as no level, which also clears a level set
  // before.
  into = *level == NoLog ? std::nullopt : level;
  return std::nullopt;
}

std::string unknownOption(std::span<const std::string_view> keys) {
  std::string list;
  for (const std::string_view key : keys) {
    // The list is empty only before the first key, so the separator falls between keys: "a, b, c".
    list += list.empty() ? "" : ", ";
    list += key;
  }
  return "unknown option; the options are " + list;
}

}  // namespace scrivane::detail
