// A task's flight recorder region: memory the daemon makes for each
// launch (ahead of it, once the launch before is done) and shares with
// that task alone, where the task's recording categories keep their last
// calls, and which the daemon reads once the task has ended, believing
// none of it.
#pragma once

#include <cstddef>

#include "scrivane/recorder.h"
#include "syscommon/file_descriptor.h"

namespace pelorant::detail {

class RecordRegion {
 public:
  // A memory file of scrivane::RecordRegionBytes, sealed so that its size
  // never changes (a shrunk file would fault the daemon's reads), mapped
  // here read-only; errno is kept on failure and the result is empty.
  static RecordRegion make();

  RecordRegion() = default;
  RecordRegion(RecordRegion&& other) noexcept;
  RecordRegion& operator=(RecordRegion&& other) noexcept;
  RecordRegion(const RecordRegion&) = delete;
  RecordRegion& operator=(const RecordRegion&) = delete;
  ~RecordRegion();

  explicit operator bool() const { return mapped_ != nullptr; }
  // Close-on-exec: only the launch of its task places it for the program.
  int descriptor() const { return file_.get(); }
  // What the task recorded and did not write itself.
  scrivane::RecordedLines read() const;

 private:
  syscommon::FileDescriptor file_;
  const std::byte* mapped_ = nullptr;
};

}  // namespace pelorant::detail
