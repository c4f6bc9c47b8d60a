// Making a field at the call, and its text form.
#include "fields.h"

#include <algorithm>
#include <array>
#include <cmath>

#include "escape.h"
#include "message.h"
#include "printf.h"

namespace scrivane::detail {
namespace {

constexpr std::size_t maxNameSize = 32;

// The names the forms of a line give keys of their own: a field of one of
// these names gets the prefix "field_", so that no form holds a key twice.
constexpr std::array<std::string_view, 7> ownKeys{
    "time", "level", "category", "message", "location", "priority", "syslog_identifier"};

bool isOwnKey(std::string_view name) {
  return std::ranges::any_of(ownKeys, [name](std::string_view key) {
    return std::ranges::equal(name, key, [](char a, char b) {
      return (a >= 'A' && a <= 'Z' ? static_cast<char>(a - 'A' + 'a') : a) == b;
    });
  });
}

// A name that breaks the rule: each byte outside it as "_XX" (its hex),
// "f" before a name that does not start with a letter, cut to the bound.
void appendEscapedName(std::string& out, std::string_view name) {
  const std::size_t start = out.size();
  for (const char c : name) {
    const bool kept = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                      c == '_' || c == '.';
    if (kept) {
      out += c;
    } else {
      out += '_';
      appendHexByte(out, static_cast<unsigned char>(c), true);
    }
  }
  const char first = out.size() > start ? out[start] : '\0';
  if (!((first >= 'a' && first <= 'z') || (first >= 'A' && first <= 'Z'))) {
    out.insert(out.begin() + static_cast<std::ptrdiff_t>(start), 'f');
  }
  if (out.size() - start > maxNameSize) out.resize(start + maxNameSize);
}

Item::Named::Kind kindOf(const Item::Value& value) {
  using Kind = Item::Named::Kind;
  if (std::holds_alternative<int64_t>(value) || std::holds_alternative<uint64_t>(value)) {
    return Kind::Number;
  }
  if (const auto* d = std::get_if<double>(&value)) {
    return std::isfinite(*d) ? Kind::Number : Kind::Text;
  }
  return std::holds_alternative<bool>(value) ? Kind::Bool : Kind::Text;
}

bool needsQuotes(std::string_view value) {
  if (value.empty() || value.find_first_of(" =\"\\\t\n") != std::string_view::npos) return true;
  if (plainPrefix(value, Quoting::Text) == value.size()) return false;
  // Past the quick pass (UTF-8, say): quoted only where a line would escape.
  std::string fallback;
  std::string& escaped = ThreadScratch<struct EscapedValue>::get(fallback);
  escaped.clear();
  appendEscaped(escaped, value, Quoting::Text);
  const bool changed = escaped != value;
  releaseIfLarge(escaped);
  return changed;
}

}  // namespace

Item::Named makeNamed(std::string_view name, bool escapedName, const Item& value) {
  Item::Named named;
  if (isOwnKey(name)) named.Text = "field_";
  if (!escapedName || isFieldName(name)) {
    named.Text += name;
  } else {
    appendEscapedName(named.Text, name);
  }
  if (named.Text.size() > maxNameSize) named.Text.resize(maxNameSize);
  named.NameSize = static_cast<uint32_t>(named.Text.size());
  named.Text += '=';
  appendDefault(named.Text, value);
  named.ValueKind = kindOf(value.value());
  return named;
}

std::span<const Item> messageItems(std::span<const Item> items) {
  std::size_t end = items.size();
  while (end > 0 && std::holds_alternative<Item::Named>(items[end - 1].value())) --end;
  return items.first(end);
}

std::span<const Item> fieldItems(std::span<const Item> items) {
  return items.subspan(messageItems(items).size());
}

void appendTextFields(std::string& out, std::span<const Item> fields) {
  for (const Item& item : fields) {
    const Item::Named& field = namedOf(item);
    out += ' ';
    out += field.name();
    out += '=';
    if (field.ValueKind == Item::Named::Kind::Text) {
      appendTextValue(out, field.valueText());
    } else {
      out += field.valueText();
    }
  }
}

void appendTextValue(std::string& out, std::string_view value) {
  if (!needsQuotes(value)) {
    out += value;
    return;
  }
  out += '"';
  appendEscaped(out, value, Quoting::Literal, '"');
  out += '"';
}

void appendLocation(std::string& out, const SourcePlace& where) {
  if (where.line() == 0) return;
  out += where.file_name();
  out += ':';
  out += std::to_string(where.line());
}

}  // namespace scrivane::detail
