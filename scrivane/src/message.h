// The message rule: the first item as a template when it is one, else
// every item in its default form.
#pragma once

#include <span>
#include <string>

#include "scrivane/scrivane.h"

namespace scrivane::detail {

// The message of the items: the first as a template when it is one, else
// every item in its default form, separated by single blanks. The fields
// a call puts last are not part of it.
void appendMessage(std::string& out, std::span<const Item> items);
// The same, of which at most `limit` bytes are appended, so that a message
// too long for its server costs no more than the part kept (a template's
// output is made whole first); returns the size of the whole message.
std::size_t appendMessageUpTo(std::string& out, std::span<const Item> items, std::size_t limit);

// A text whose output as a template with no values holds "MISSING".
bool isFormatString(const Item& item);
// The default forms of the items, separated by single blanks.
std::string sprint(std::span<const Item> items);

// A per-thread buffer that one large line made large gives its memory
// back, so that a burst of big messages does not stay resident.
inline void releaseIfLarge(std::string& scratch) {
  if (scratch.capacity() > 64 * 1024) std::string().swap(scratch);
}

// A per-thread text buffer, one for each Tag, that stays safe to use after
// the thread's thread_local objects were destroyed: on the main thread at
// exit, static destructors and atexit handlers run after them, and may
// still log. From then on each use gets `fallback`, the caller's own.
template <class Tag>
class ThreadScratch {
 public:
  static std::string& get(std::string& fallback) { return gone ? fallback : holder.text; }
  // The thread's buffer; none once it is gone.
  static std::string* live() { return gone ? nullptr : &holder.text; }

 private:
  struct Holder {
    std::string text;
    ~Holder() { gone = true; }
  };
  // Trivially destroyed, so it may be read after the holder is gone.
  static thread_local inline bool gone = false;
  static thread_local inline Holder holder;
};

}  // namespace scrivane::detail
