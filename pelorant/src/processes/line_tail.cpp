// Keeping the last lines of a task's output.
#include "processes/line_tail.h"

#include <algorithm>

namespace pelorant::detail {
namespace {

// A fixed ring of reused strings holds the latest lines, cut short as they are added; bytes that
// are not printable are replaced only when the lines are read out.
bool printable(char c) { return c >= ' ' && c <= '~'; }

}  // namespace

void LineTail::add(std::string_view line) {
  slots_[next_].assign(line.substr(0, keptBytes));
  next_ = (next_ + 1) % keptLines;
  count_ = std::min(count_ + 1, keptLines);
}

std::vector<std::string> LineTail::lines() const {
  std::vector<std::string> kept;
  kept.reserve(count_);
  for (std::size_t i = 0; i < count_; ++i) {
    // Adding keptLines before subtracting keeps the unsigned sum from wrapping: next_ 0 and count_
    // 2 start at slot 1.
    std::string line = slots_[(next_ + keptLines - count_ + i) % keptLines];
    std::ranges::replace_if(
        line, [](char c) { return !printable(c); }, '?');
    kept.push_back(std::move(line));
  }
  return kept;
}

bool LineTail::isKept(std::string_view text) {
  return text.size() <= keptBytes && std::ranges::all_of(text, printable);
}

}  // namespace pelorant::detail
