// ParseConfig on the input as a document. Only ConfigError may escape, its
// message is one line, and an accepted document written out again parses
// back to the same records, each option value of the same kind.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <string>
#include <string_view>
#include <variant>

#include "scrivane/scrivane.h"

namespace {

void check(bool ok) {
  if (!ok) __builtin_trap();
}

void appendQuoted(std::string& out, std::string_view text) {
  out += '"';
  for (const char c : text) {
    if (c == '"' || c == '\\') {
      out += '\\';
      out += c;
    } else if (static_cast<unsigned char>(c) < 0x20) {
      char escaped[8];
      std::snprintf(escaped, sizeof escaped, "\\u%04x", static_cast<unsigned>(c));
      out += escaped;
    } else {
      out += c;
    }
  }
  out += '"';
}

void appendValue(std::string& out, const scrivane::Item& item) {
  const auto& value = item.value();
  if (const auto* text = std::get_if<std::string>(&value)) {
    appendQuoted(out, *text);
  } else if (const auto* i = std::get_if<int64_t>(&value)) {
    out += std::to_string(*i);
  } else if (const auto* u = std::get_if<uint64_t>(&value)) {
    out += std::to_string(*u);
  } else if (const auto* d = std::get_if<double>(&value)) {
    char number[32];
    std::snprintf(number, sizeof number, "%.17g", *d);
    out += number;
    // Stays a floating-point number when read again.
    if (std::string_view(number).find_first_of(".e") == std::string_view::npos) out += ".0";
  } else if (const auto* b = std::get_if<bool>(&value)) {
    out += *b ? "true" : "false";
  } else {
    check(false);  // no other kind comes from a document
  }
}

std::string written(const scrivane::LoggersConfig& config) {
  std::string out = "{\"appenders\": {";
  const char* comma = "";
  for (const auto& [name, appender] : config.Appenders) {
    out += comma;
    appendQuoted(out, name);
    out += ": {\"type\": ";
    appendQuoted(out, appender.Type);
    out += ", \"options\": {";
    const char* optionComma = "";
    for (const auto& [key, item] : appender.Options) {
      out += optionComma;
      appendQuoted(out, key);
      out += ": ";
      appendValue(out, item);
      optionComma = ", ";
    }
    out += "}}";
    comma = ", ";
  }
  out += "}, \"categories\": {";
  comma = "";
  for (const auto& [name, category] : config.Categories) {
    out += comma;
    appendQuoted(out, name);
    out += ": {\"level\": ";
    appendQuoted(out, category.Level);
    out += ", \"appenders\": [";
    const char* nameComma = "";
    for (const auto& appender : category.Appenders) {
      out += nameComma;
      appendQuoted(out, appender);
      nameComma = ", ";
    }
    out += "]}";
    comma = ", ";
  }
  out += "}}";
  return out;
}

// The same kind and, written out, the same value.
bool sameItem(const scrivane::Item& a, const scrivane::Item& b) {
  std::string first;
  std::string second;
  appendValue(first, a);
  appendValue(second, b);
  return a.value().index() == b.value().index() && first == second;
}

bool same(const scrivane::LoggersConfig& a, const scrivane::LoggersConfig& b) {
  if (a.Appenders.size() != b.Appenders.size() || a.Categories.size() != b.Categories.size()) {
    return false;
  }
  for (const auto& [name, appender] : a.Appenders) {
    const auto other = b.Appenders.find(name);
    if (other == b.Appenders.end() || other->second.Type != appender.Type ||
        other->second.Options.size() != appender.Options.size()) {
      return false;
    }
    for (const auto& [key, item] : appender.Options) {
      const auto otherItem = other->second.Options.find(key);
      if (otherItem == other->second.Options.end() || !sameItem(item, otherItem->second)) {
        return false;
      }
    }
  }
  for (const auto& [name, category] : a.Categories) {
    const auto other = b.Categories.find(name);
    if (other == b.Categories.end() || other->second.Level != category.Level ||
        other->second.Appenders != category.Appenders) {
      return false;
    }
  }
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  scrivane::LoggersConfig config;
  try {
    config = scrivane::ParseConfig(text);
  } catch (const scrivane::ConfigError& error) {
    const std::string_view what = error.what();
    check(!what.empty() && what.find('\n') == std::string_view::npos);
    check(!error.Problem.empty() && error.File.empty());
    check((error.Line == 0) == (error.Column == 0));
    return 0;
  }
  const std::string again = written(config);
  scrivane::LoggersConfig reread;
  try {
    reread = scrivane::ParseConfig(again);
  } catch (const scrivane::ConfigError&) {
    check(false);
  }
  check(same(config, reread));
  return 0;
}
