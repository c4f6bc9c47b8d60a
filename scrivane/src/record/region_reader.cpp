// Reading a region a process has written, after it ended. Every value in it
// is the process's word: each slot is copied out before it is looked at, and
// a ring or slot that breaks a bound, a number that does not fit its place,
// a level out of range or text that is not UTF-8 is counted and left out, so
// a process that wrote garbage spoils only its own lines.
#include <algorithm>
#include <cstring>
#include <iterator>
#include <optional>

#include "fields.h"
#include "levels.h"
#include "message.h"
#include "record/record_codec.h"
#include "record/record_layout.h"
#include "scrivane/recorder.h"
#include "utf8.h"

namespace scrivane {
namespace {

bool validUtf8(std::string_view text) {
  for (std::size_t i = 0; i < text.size();) {
    const detail::Decoded decoded = detail::decodeUtf8(text, i);
    if (!decoded.valid) return false;
    i += decoded.len;
  }
  return true;
}

// A template may make far more of a slot than it holds.
constexpr std::size_t maxLineBytes = 4096;
// What one region may make in all: as much as it holds.
constexpr std::size_t maxTotalBytes = RecordRegionBytes;

// Whether formatting the items costs a bounded amount: a template whose
// widths and precisions stay below 1000, none taken from a value ('*').
// Formatting a slot costs then at most some 50 kB of text, however its
// bytes were chosen; the printf engine takes widths up to a million.
bool cheapToFormat(const std::vector<Item>& items) {
  const std::string* text = items.empty() ? nullptr : items.front().text();
  if (text == nullptr) return true;
  const std::string_view tmpl(*text);
  for (std::size_t at = tmpl.find('%'); at != std::string_view::npos; at = tmpl.find('%', at)) {
    std::size_t digits = 0;
    for (++at; at < tmpl.size(); ++at) {
      const char c = tmpl[at];
      if (c == '*') return false;
      if (c >= '0' && c <= '9') {
        if (++digits > 3) return false;
      } else if (c == '.') {
        digits = 0;
      } else if (std::string_view("-+ #'").find(c) == std::string_view::npos) {
        break;
      }
    }
  }
  return true;
}

template <class T>
T copyAt(std::span<const std::byte> region, std::size_t offset) {
  T value;
  std::memcpy(&value, region.data() + offset, sizeof value);
  return value;
}

struct Numbered {
  uint64_t sequence;
  RecordedLine line;
};

// The rings' lines as one list: each ring in the order of its sequence,
// the rings merged by time. Both orders are total whatever the values, so
// no value a process chose can break the sort.
std::vector<RecordedLine> merged(std::vector<std::vector<Numbered>>& rings) {
  std::vector<RecordedLine> lines;
  std::vector<std::size_t> next(rings.size(), 0);
  for (auto& ring : rings) {
    std::ranges::sort(ring, {}, &Numbered::sequence);
  }
  for (;;) {
    std::size_t pick = rings.size();
    for (std::size_t r = 0; r < rings.size(); ++r) {
      if (next[r] == rings[r].size()) continue;
      if (pick == rings.size() || rings[r][next[r]].line.Ts < rings[pick][next[pick]].line.Ts) {
        pick = r;
      }
    }
    if (pick == rings.size()) return lines;
    lines.push_back(std::move(rings[pick][next[pick]++].line));
  }
}

}  // namespace

RecordedLines ReadRecordRegion(std::span<const std::byte> region) {
  namespace record = detail::record;
  RecordedLines result;
  if (region.size() != RecordRegionBytes) return result;
  const auto header = copyAt<record::RegionHeader>(region, 0);
  // A process that never recorded left the region as it was given: zeros.
  if (header.magic != record::regionMagic) {
    if (header.magic != 0) ++result.Refused;
    return result;
  }
  if (header.rings > record::maxRings) ++result.Refused;
  const std::size_t rings = std::min<std::size_t>(header.rings, record::maxRings);
  std::vector<std::vector<Numbered>> found;
  // Rings lie one after another, so that no slot is read twice.
  std::size_t nextFree = 0;
  for (std::size_t r = 0; r < rings; ++r) {
    const record::RingEntry& entry = header.ring[r];
    const std::string_view category(entry.category, strnlen(entry.category, sizeof entry.category));
    if (category.size() == sizeof entry.category || !validUtf8(category) || entry.slots == 0 ||
        entry.firstSlot > record::regionSlots ||
        entry.slots > record::regionSlots - entry.firstSlot || entry.firstSlot < nextFree) {
      ++result.Refused;
      continue;
    }
    nextFree = std::size_t{entry.firstSlot} + entry.slots;
    auto& lines = found.emplace_back();
    for (uint32_t i = 0; i < entry.slots; ++i) {
      const auto slot = copyAt<record::Slot>(
          region, record::headerBytes + (std::size_t{entry.firstSlot} + i) * record::slotBytes);
      if (slot.sequence == 0) continue;  // never written, or cut short by the end
      if (slot.written != 0 && (slot.sequence - 1) % entry.slots == i) continue;
      const std::string_view bytes(slot.text, std::min<std::size_t>(slot.length, sizeof slot.text));
      std::optional<std::vector<Item>> items;
      if ((slot.sequence - 1) % entry.slots != i || slot.level < 1 || slot.level > 5 ||
          slot.length > sizeof slot.text || !(items = detail::RecordCodec::decode(bytes)) ||
          !cheapToFormat(*items)) {
        ++result.Refused;
        continue;
      }
      // The process's template is formatted here, as the logger would
      // have: any template is safe, and the line has a bound.
      std::string text;
      detail::appendMessageUpTo(text, *items, maxLineBytes);
      detail::appendTextFields(text, detail::fieldItems(*items));
      if (!validUtf8(text)) {
        ++result.Refused;
        continue;
      }
      const auto ts = std::chrono::system_clock::time_point(
          std::chrono::duration_cast<std::chrono::system_clock::duration>(
              std::chrono::nanoseconds(slot.nanoseconds)));
      lines.push_back({slot.sequence,
                       {std::string(category), slot.level, detail::levelTable[slot.level].key, ts,
                        std::string(text)}});
    }
  }
  result.Lines = merged(found);
  // Beyond the bound in bytes, the oldest go.
  std::size_t total = 0;
  auto kept = result.Lines.end();
  while (kept != result.Lines.begin() && total + std::prev(kept)->Text.size() <= maxTotalBytes) {
    total += (--kept)->Text.size();
  }
  result.Refused += static_cast<std::size_t>(kept - result.Lines.begin());
  result.Lines.erase(result.Lines.begin(), kept);
  return result;
}

}  // namespace scrivane
