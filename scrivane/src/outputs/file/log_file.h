// The file a file appender writes to.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "outputs/file/file_options.h"
#include "syscommon/file_descriptor.h"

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
// may share it without tearing lines. Used by one thread at a time.
//
// The path is opened by the rules of log_path.h, a relative one from the
// working directory of the moment the file is made; a path they refuse opens
// nothing and says so once on standard error, and a file that cannot be
// opened for another reason is not reported: its lines are dropped.
//
// When the path no longer names the open file (an outside tool renamed or
// removed it), the next write at most a second later reopens the path; the
// lines before it land in the renamed file.
//
// With a maximum size, a write that would take the file beyond it first
// rotates it: path.N-1 becomes path.N (replacing it), ..., path becomes
// path.1, and a new file is made at path. Every process and appender
// sharing the path takes a shared lock on path.lock around each write, and
// the one that rotates takes it exclusively, so exactly one rotates and
// the others follow the new file before they write.
//
// A rotation that cannot rename its way (something other than a regular
// file of this process's user at a rotated name, or a failed rename) is
// said once on standard error; the lines go on into the file at path,
// without the lock, until a look at most a second later finds the rotated
// names usable again.
//
// A write that the file takes only in part (a full disk) keeps the lines
// that went in whole and drops the rest; a piece of a line is taken back
// out (or, when another writer has appended since, ended with a newline),
// so the next line starts a line. Once writing works again, a line at
// ERROR of category "scrivane" first says how many lines were dropped, in
// the appender's layout.
class LogFile {
 public:
  explicit LogFile(const FileOptions& options);

  const std::string& path() const { return path_; }
  bool isOpen() const { return static_cast<bool>(file_); }

  void write(const LineBatch& batch);
  void close();

 private:
  struct Fragment {
    off_t start;  // where the piece of a line begins in the file
    off_t end;    // and where it ends
  };

  void reportOnce(const std::string& refusal);
  bool rotates() const { return maxSize_ > 0; }
  // False while a rotation is held back; looks again at most once a second.
  bool rotationUsable();
  // Why the rotated names cannot be renamed over; empty when they can.
  std::string rotationBlocker() const;
  std::string rotatedName(uint64_t n) const { return name_ + "." + std::to_string(n); }
  void holdRotation(const std::string& why);
  bool lockUsable();
  void writeRotating(const LineBatch& batch);
  // Reopens the path when it names a file other than the open one. The
  // size of the open file, or -1 when it is unknown.
  off_t followPath();
  bool wouldOverflow(off_t size, std::size_t incoming) const;
  void rotate();
  // Writes the dropped-lines line when lines were dropped, then the batch.
  void append(const LineBatch& batch);
  // How many of the lines went in whole; a piece of the next one is left
  // in fragment_.
  std::size_t appendWhole(std::string_view text, const std::vector<std::size_t>& ends);
  // True once no piece of a line is left unended in the file.
  bool mendFragment();

  std::string path_;
  uint64_t maxSize_;
  uint64_t maxFiles_;
  LineForm form_;  // of the dropped-lines line
  syscommon::FileDescriptor
      start_;  // where a relative path starts: the working directory of the start
  syscommon::FileDescriptor file_;
  syscommon::FileDescriptor directory_;  // the directory the file was opened in
  std::string name_;                     // and its name there
  syscommon::FileDescriptor lock_;
  std::optional<unsigned> lockForks_;  // a forked child opens a lock of its own
  std::chrono::steady_clock::time_point nextFollow_;
  bool reported_ = false;
  bool rotationHeld_ = false;
  bool rotationReported_ = false;
  std::chrono::steady_clock::time_point nextRotationLook_;
  std::optional<Fragment> fragment_;
  uint64_t dropped_ = 0;
};

}  // namespace scrivane::detail
