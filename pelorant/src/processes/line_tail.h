// The last few lines a task printed, which the status shows of a task that
// keeps failing: a few lines, each cut short and shown only in printable
// ASCII, so that they fit the status record and cannot rewrite a terminal.
#pragma once

#include <cstddef>
#include <deque>
#include <string>
#include <string_view>
#include <vector>

namespace pelorant::detail {

class LineTail {
 public:
  static constexpr std::size_t keptLines = 3;
  static constexpr std::size_t keptBytes = 200;  // of each line

  // Keeps `line` as the latest, each byte that is not printable ASCII as
  // "?", cut to keptBytes; the oldest beyond keptLines goes.
  void add(std::string_view line);
  std::vector<std::string> lines() const { return {lines_.begin(), lines_.end()}; }

  // Whether `text` is a line as add keeps it.
  static bool isKept(std::string_view text);

 private:
  std::deque<std::string> lines_;
};

}  // namespace pelorant::detail
