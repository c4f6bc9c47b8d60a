// The designed text line and the message rule: a template when the first
// item is one, else every item in its default form.
#include "format.h"

#include <ctime>

#include <cstdio>

#include "levels.h"
#include "printf.h"

namespace scrivane::detail {
namespace {

// The time text changes once a second, so each thread keeps the last one.
void appendTimeText(std::string& out, std::chrono::system_clock::time_point ts) {
  struct Cache {
    std::time_t second = 0;
    bool valid = false;
    char text[32] = {};
    std::size_t size = 0;
  };
  thread_local Cache cache;
  // From the duration itself: converting a floored time point back to the
  // clock's nanoseconds would overflow near the clock's minimum.
  const auto second = static_cast<std::time_t>(
      std::chrono::floor<std::chrono::seconds>(ts.time_since_epoch()).count());
  if (!cache.valid || cache.second != second) {
    std::tm local{};
    localtime_r(&second, &local);
    const int n = std::snprintf(cache.text, sizeof cache.text,
                                "%04d-%02d-%02d %02d:%02d:%02d",
                                local.tm_year + 1900, local.tm_mon + 1,
                                local.tm_mday, local.tm_hour, local.tm_min,
                                local.tm_sec);
    cache.size = n > 0 ? static_cast<std::size_t>(n) : 0;
    cache.second = second;
    cache.valid = true;
  }
  out.append(cache.text, cache.size);
}

void appendSprint(std::string& out, std::span<const Item> items) {
  for (std::size_t i = 0; i < items.size(); ++i) {
    if (i > 0) out += ' ';
    appendDefault(out, items[i]);
  }
}

}  // namespace

void appendMessage(std::string& out, std::span<const Item> items) {
  if (!items.empty() && isFormatString(items.front())) {
    appendPrintf(out, *items.front().text(), items.subspan(1));
  } else {
    appendSprint(out, items);
  }
}

bool isFormatString(const Item& item) {
  const std::string* text = item.text();
  if (text == nullptr) return false;
  // Without a "%" the template's output is the text itself.
  if (text->find('%') == std::string::npos) {
    return text->find("MISSING") != std::string::npos;
  }
  thread_local std::string rendered;
  rendered.clear();
  appendPrintf(rendered, *text, {});
  const bool missing = rendered.find("MISSING") != std::string::npos;
  releaseIfLarge(rendered);
  return missing;
}

std::string sprint(std::span<const Item> items) {
  std::string out;
  appendSprint(out, items);
  return out;
}

void formatTo(std::string& out, const LogEvent& logEvent) {
  out += '[';
  appendTimeText(out, logEvent.Ts);
  out += "] ";
  out += logEvent.Category;
  out += " : ";
  out += getLogLevelStr(logEvent.Level);
  out += " - ";
  appendMessage(out, logEvent.Data.items());
  out += '\n';
}

std::string format(const LogEvent& logEvent) {
  std::string line;
  formatTo(line, logEvent);
  return line;
}

}  // namespace scrivane::detail
