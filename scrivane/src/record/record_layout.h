// The layout of a flight recorder's memory, the same in a process's own
// rings and in a region a supervisor shares: a header naming the rings, then
// fixed slots, each holding one call. Its writer is the process; the reader
// of a shared region (ReadRecordRegion) believes none of it.
#pragma once

#include <cstddef>
#include <cstdint>

#include "scrivane/recorder.h"

namespace scrivane::detail::record {

inline constexpr uint64_t regionMagic = 0x31'72'65'63'72'63'73'00;  // "\0scrcer1"
inline constexpr std::size_t headerBytes = 4096;
inline constexpr std::size_t slotBytes = 512;
inline constexpr std::size_t maxRings = 32;
inline constexpr std::size_t categoryBytes = 64;  // with its NUL

// A ring's place in the region: slots [firstSlot, firstSlot + slots).
struct RingEntry {
  char category[categoryBytes];
  uint32_t firstSlot;
  uint32_t slots;
};

struct RegionHeader {
  uint64_t magic;
  uint32_t rings;  // entries in use, set after the entry is complete
  uint32_t reserved;
  RingEntry ring[maxRings];
};

// One call. `sequence` is the call's number in its ring from 1, 0 while
// the slot is being written, and lands in slot (sequence - 1) % slots.
struct Slot {
  uint64_t sequence;
  int64_t nanoseconds;  // since the epoch, the call's time
  uint8_t level;
  uint8_t written;  // the process wrote the call itself
  uint16_t length;  // bytes of text used
  uint32_t reserved;
  char text[slotBytes - 24];
};

static_assert(sizeof(Slot) == slotBytes);
static_assert(sizeof(RegionHeader) <= headerBytes);
inline constexpr std::size_t regionSlots = (RecordRegionBytes - headerBytes) / slotBytes;
inline constexpr std::size_t textBytes = sizeof(Slot::text);
// The most calls a category keeps: 4 MiB of them.
inline constexpr uint32_t maxRecordedCalls = 8192;

}  // namespace scrivane::detail::record
