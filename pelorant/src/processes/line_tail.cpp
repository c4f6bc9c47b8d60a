// Keeping the last lines of a task's output.
#include "processes/line_tail.h"

#include <algorithm>

namespace pelorant::detail {
namespace {

bool printable(char c) { return c >= ' ' && c <= '~'; }

}  // namespace

void LineTail::add(std::string_view line) {
  std::string kept(line.substr(0, keptBytes));
  std::ranges::replace_if(
      kept, [](char c) { return !printable(c); }, '?');
  if (lines_.size() == keptLines) lines_.pop_front();
  lines_.push_back(std::move(kept));
}

bool LineTail::isKept(std::string_view text) {
  return text.size() <= keptBytes && std::ranges::all_of(text, printable);
}

}  // namespace pelorant::detail
