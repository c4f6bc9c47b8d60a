// A recording category's ring.
#include "record/record_ring.h"

#include <pthread.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <set>

#include "record/record_codec.h"
#include "record/shared_region.h"

namespace scrivane::detail {
namespace {

// The sequence is stored last with release, so that a reader after the
// process died never finds a number on a slot written halfway.
void publish(record::Slot& slot, uint64_t sequence) {
  std::atomic_ref<uint64_t>(slot.sequence).store(sequence, std::memory_order_release);
}

// The rings alive, for the fork handlers.
std::mutex liveRingsLock;
std::set<RecordRing*>& liveRings() {
  static auto* const rings = new std::set<RecordRing*>();  // NOLINT: used until the end
  return *rings;
}

}  // namespace

std::shared_ptr<RecordRing> RecordRing::make(std::string_view category, uint32_t slots) {
  if (const auto shared = SharedRegion::instance().carve(category, slots)) {
    return std::make_shared<RecordRing>(nullptr, *shared);
  }
  auto own = std::make_unique<record::Slot[]>(slots);
  const std::span<record::Slot> span(own.get(), slots);
  return std::make_shared<RecordRing>(std::move(own), span);
}

RecordRing::RecordRing(std::unique_ptr<record::Slot[]> own, std::span<record::Slot> slots)
    : own_(std::move(own)), slots_(slots) {
  static const bool handlersSet = (::pthread_atfork(prepareFork, resumeParent, resumeChild), true);
  (void)handlersSet;
  const std::scoped_lock lock(liveRingsLock);
  liveRings().insert(this);
}

RecordRing::~RecordRing() {
  const std::scoped_lock lock(liveRingsLock);
  liveRings().erase(this);
}

void RecordRing::prepareFork() {
  liveRingsLock.lock();
  for (RecordRing* ring : liveRings()) ring->mutex_.lock();
}

void RecordRing::resumeParent() {
  for (RecordRing* ring : liveRings()) ring->mutex_.unlock();
  liveRingsLock.unlock();
}

void RecordRing::resumeChild() {
  for (RecordRing* ring : liveRings()) {
    if (!ring->own_) {
      ring->own_ = std::make_unique<record::Slot[]>(ring->slots_.size());
      std::copy(ring->slots_.begin(), ring->slots_.end(), ring->own_.get());
      ring->slots_ = std::span<record::Slot>(ring->own_.get(), ring->slots_.size());
    }
    ring->mutex_.unlock();
  }
  liveRingsLock.unlock();
}

void RecordRing::record(const LogEvent& event, bool written) {
  const auto nanoseconds =
      std::chrono::duration_cast<std::chrono::nanoseconds>(event.Ts.time_since_epoch()).count();
  const std::scoped_lock lock(mutex_);
  const uint64_t sequence = next_++;
  record::Slot& slot = slots_[(sequence - 1) % slots_.size()];
  publish(slot, 0);
  slot.nanoseconds = nanoseconds;
  slot.level = static_cast<uint8_t>(event.Level);
  slot.written = written ? 1 : 0;
  slot.length = static_cast<uint16_t>(RecordCodec::encode(event.Data.items(), slot.text));
  publish(slot, sequence);
}

std::vector<RecordRing::Call> RecordRing::takeUnwritten(bool tryOnly) {
  std::unique_lock lock(mutex_, std::defer_lock);
  if (tryOnly) {
    if (!lock.try_lock()) return {};
  } else {
    lock.lock();
  }
  std::vector<Call> calls;
  const uint64_t count = slots_.size();
  const uint64_t first = next_ > count ? next_ - count : 1;
  for (uint64_t sequence = first; sequence < next_; ++sequence) {
    record::Slot& slot = slots_[(sequence - 1) % count];
    if (slot.sequence != sequence || slot.written != 0) continue;
    slot.written = 1;
    auto items = RecordCodec::decode({slot.text, slot.length});
    if (!items) continue;  // this process wrote it: only a fault of its own gets here
    calls.push_back({slot.level,
                     std::chrono::system_clock::time_point(
                         std::chrono::duration_cast<std::chrono::system_clock::duration>(
                             std::chrono::nanoseconds(slot.nanoseconds))),
                     std::move(*items)});
  }
  return calls;
}

}  // namespace scrivane::detail
