// The last few lines a task printed, which the status shows of a task that
// keeps failing: a few lines, each cut short and shown only in printable
// ASCII, so that they fit the status record and cannot rewrite a terminal.
#pragma once

#include <array>
#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace pelorant::detail {

class LineTail {
 public:
  static constexpr std::size_t keptLines = 3;
  static constexpr std::size_t keptBytes = 200;  // of each line

  // Keeps `line` as the latest, cut to keptBytes; the oldest beyond
  // keptLines goes. Called for every captured line, so it only copies into
  // storage it reuses.
  void add(std::string_view line);
  // The kept lines, oldest first, each byte that is not printable ASCII as
  // "?".
  std::vector<std::string> lines() const;

  // Whether `text` is a line as lines() gives it.
  static bool isKept(std::string_view text);

 private:
  std::array<std::string, keptLines> slots_;
  std::size_t next_ = 0;   // the slot the next line takes
  std::size_t count_ = 0;  // lines kept, at most keptLines
};

}  // namespace pelorant::detail
