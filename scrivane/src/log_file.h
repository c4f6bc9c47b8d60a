// The file a file appender writes to.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "io.h"

namespace scrivane::detail {

// Formatted lines for one write, and where each ends.
struct LineBatch {
  std::string text;
  std::vector<std::size_t> ends;  // the offset just past each line

  void endLine() { ends.push_back(text.size()); }
  bool empty() const { return ends.empty(); }
  void clear() {
    text.clear();
    ends.clear();
  }
};

// A log file opened for appending, so that several appenders and processes
// may share it without tearing lines.
class LogFile {
 public:
  // Creates the missing directories of the path (mode 0755 less the umask)
  // and opens the file (0644 less the umask, never truncated). A file that
  // cannot be opened is not reported: its lines are dropped.
  explicit LogFile(std::string path);

  const std::string& path() const { return path_; }
  bool isOpen() const { return static_cast<bool>(file_); }

  // Appends the batch in one write request; a failed write loses it.
  void write(const LineBatch& batch);
  void close() { file_.reset(); }

 private:
  std::string path_;
  FileDescriptor file_;
};

}  // namespace scrivane::detail
