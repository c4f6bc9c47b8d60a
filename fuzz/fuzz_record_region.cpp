// A flight recorder region as a dead task may have left it: the input is
// laid over the region's header and its first slots, and whatever it holds
// reads as lines within their bounds, in valid UTF-8, or as refusals.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

#include "record/record_layout.h"
#include "scrivane/recorder.h"

namespace {

namespace record = scrivane::detail::record;

void check(bool ok) {
  if (!ok) __builtin_trap();
}

bool validUtf8(const std::string& text) {
  for (std::size_t i = 0; i < text.size();) {
    const auto c = static_cast<unsigned char>(text[i]);
    const std::size_t length = c < 0x80       ? 1
                               : c >> 5 == 6  ? 2
                               : c >> 4 == 14 ? 3
                               : c >> 3 == 30 ? 4
                                              : 0;
    if (length == 0 || i + length > text.size()) return false;
    for (std::size_t k = 1; k < length; ++k) {
      if ((static_cast<unsigned char>(text[i + k]) & 0xC0) != 0x80) return false;
    }
    i += length;
  }
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
  static std::vector<std::byte> region(scrivane::RecordRegionBytes);
  const std::size_t used = std::min(size, region.size());
  std::memcpy(region.data(), data, used);
  const auto read = scrivane::ReadRecordRegion(region);
  check(read.Lines.size() <= record::regionSlots);
  for (const auto& line : read.Lines) {
    check(line.Level >= 1 && line.Level <= 5 && !line.LevelKey.empty());
    check(line.Category.size() < record::categoryBytes && validUtf8(line.Category));
    // The message at most 4096 bytes, then the fields the slot held, quoted.
    check(line.Text.size() <= 4096 + 8 * record::textBytes && validUtf8(line.Text));
  }
  std::memset(region.data(), 0, used);
  return 0;
}
