// The message rule, over the printf engine and the items' default forms.
#include "message.h"

#include <algorithm>
#include <cstdint>

#include "fields.h"
#include "printf.h"

namespace scrivane::detail {
namespace {

// The default forms, of which at most `limit` bytes are appended: a text is
// copied only as far as it is kept, the small forms of other values are
// cut at the end. Returns the size of them all.
std::size_t appendSprint(std::string& out, std::span<const Item> items, std::size_t limit) {
  const std::size_t start = out.size();
  std::size_t size = 0;
  for (std::size_t i = 0; i < items.size(); ++i) {
    if (i > 0) {
      out += ' ';
      ++size;
    }
    if (const std::string* text = items[i].text()) {
      out.append(text->data(), std::min(text->size(), limit - std::min(size, limit)));
      size += text->size();
    } else {
      const std::size_t at = out.size();
      appendDefault(out, items[i]);
      size += out.size() - at;
    }
  }
  if (size > limit) out.resize(start + limit);
  return size;
}

}  // namespace

void appendMessage(std::string& out, std::span<const Item> items) {
  appendMessageUpTo(out, items, SIZE_MAX);
}

std::size_t appendMessageUpTo(std::string& out, std::span<const Item> all, std::size_t limit) {
  // The fields are no template's values: each form writes them apart.
  const std::span<const Item> items = messageItems(all);
  if (items.empty() || !isFormatString(items.front())) return appendSprint(out, items, limit);
  const std::size_t start = out.size();
  appendPrintf(out, *items.front().text(), items.subspan(1));
  const std::size_t size = out.size() - start;
  out.resize(start + std::min(size, limit));
  return size;
}

bool isFormatString(const Item& item) {
  const std::string* text = item.text();
  if (text == nullptr) return false;
  // Without a "%" the template's output is the text itself.
  if (text->find('%') == std::string::npos) {
    return text->find("MISSING") != std::string::npos;
  }
  std::string fallback;
  std::string& rendered = ThreadScratch<struct RenderedTemplate>::get(fallback);
  rendered.clear();
  appendPrintf(rendered, *text, {});
  const bool missing = rendered.find("MISSING") != std::string::npos;
  releaseIfLarge(rendered);
  return missing;
}

std::string sprint(std::span<const Item> items) {
  std::string out;
  appendSprint(out, items, SIZE_MAX);
  return out;
}

}  // namespace scrivane::detail
