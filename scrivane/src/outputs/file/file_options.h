// The options of the file output: the path, the layout, rotation by size,
// the queue and the level whose calls wait for their line.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

#include "format/layout.h"
#include "levels.h"
#include "outputs/output_options.h"

namespace scrivane::detail {

struct FileOptions {
  static constexpr std::size_t maxQueue = detail::maxQueue;
  static constexpr uint64_t maxRotatedFiles = 1000;

  std::string path = "default.log";            // "file"
  Layout layout = Layout::Text;                // "layout"
  TimeForm time = TimeForm::Designed;          // "time"
  bool location = false;                       // "location"
  bool repeats = false;                        // "repeats"
  uint64_t maxSize = 0;                        // "max_size", bytes; 0: the file is never rotated
  uint64_t maxFiles = 1;                       // "max_files", rotated files kept beside it
  std::size_t queue = 10;                      // "queue", events that may wait
  std::size_t queueBytes = defaultQueueBytes;  // "queue_bytes", bytes they may hold
  std::optional<Level> flushOn;                // "flush_on", a level; none: calls never wait
};

ReadOptions<FileOptions> readFileOptions(const OptionTable& table);

}  // namespace scrivane::detail
