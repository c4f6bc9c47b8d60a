// The flight recorder's shared region: the memory a supervisor gives a
// process at its launch, where the process's recording categories keep their
// last calls, and what the supervisor reads of it once the process has
// ended. The process may have written anything there: the reader checks
// every byte.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace scrivane {

// The variable that names, in a launched process's environment, the
// descriptor of its region (a memory file of RecordRegionBytes, sealed
// against resizing). The library takes the region at load and removes the
// variable, so the process's own children do not take it for theirs.
inline constexpr std::string_view RecordRegionVariable = "SCRIVANE_RECORD_FD";
inline constexpr std::size_t RecordRegionBytes = 4 * 1024 * 1024;

// One recorded call, as the region held it.
struct RecordedLine {
  std::string Category;       // as the process named it: valid UTF-8, at most 63 bytes
  int64_t Level = 0;          // Error .. Trace
  std::string_view LevelKey;  // its name as configured: "error" .. "trace"
  std::chrono::system_clock::time_point Ts;
  std::string Text;  // the message and its fields: valid UTF-8
};

struct RecordedLines {
  // In the order they were recorded, calls the process had not written
  // itself only; at most one per slot of the region.
  std::vector<RecordedLine> Lines;
  // Slots and rings that did not hold a well-formed record: counted, left out.
  std::size_t Refused = 0;
};

// Reads a region a process has written (`region` is RecordRegionBytes).
RecordedLines ReadRecordRegion(std::span<const std::byte> region);

}  // namespace scrivane
