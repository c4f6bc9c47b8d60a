// The message rule, over the printf engine and the items' default forms.
#include "message.h"

#include "printf.h"

namespace scrivane::detail {
namespace {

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

}  // namespace scrivane::detail
