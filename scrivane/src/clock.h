// The wall-clock time of a log call, read from a cycle counter.
#pragma once

#include <atomic>
#include <cmath>
#include <cstdint>
#include <filesystem>
#include <string_view>
#include <utility>

namespace scrivane::detail {

// One reading of a counter beside the system's two clocks, all taken at
// (nearly) the same instant.
struct ClockSample {
  uint64_t ticks = 0;
  int64_t steadyNs = 0;  // a clock no one steps, to measure the counter's rate
  int64_t wallNs = 0;    // the system clock, since the epoch
};

// The system clock's time, extrapolated from a counter by a calibration
// against the system clock that the first call to find it stale refreshes.
// Readers take no lock: they read the calibration under a sequence tag and
// read the system clock instead whenever it is missing, being rewritten,
// stale, or another caller is refreshing it. So a reading is never further
// from the system clock than the counter's drift over one refresh period,
// and a step of the system clock shows within one period.
//
// Source offers `uint64_t ticks()`, `ClockSample sample()` and
// `int64_t wallNs()` (the system clock alone).
template <class Source>
class TickClock {
 public:
  static constexpr int64_t refreshNs = 10'000'000;
  // The shortest interval the counter's rate is measured over: the
  // samples' own spread (tens of nanoseconds) stays below 0.01% of it.
  static constexpr int64_t minBaselineNs = 1'000'000;
  // Rates outside these are no clock worth extrapolating (50 MHz..50 GHz).
  static constexpr double minNsPerTick = 0.02;
  static constexpr double maxNsPerTick = 20.0;

  constexpr explicit TickClock(Source source) : source_(std::move(source)) {}
  TickClock(const TickClock&) = delete;
  TickClock& operator=(const TickClock&) = delete;

  // A calibration copied out of the clock: a thread that keeps one reads
  // no shared memory until the copy's period is over. It expires exactly
  // when the shared one it was copied from does, so the bounds above hold.
  struct Copy {
    uint64_t ticks = 0;
    int64_t wallNs = 0;
    uint64_t scale = 0;
    uint64_t spanTicks = 0;  // 0: nothing copied

    // A counter behind the base (another CPU's) wraps past the span.
    bool covers(uint64_t now) const { return now - ticks < spanTicks; }
    int64_t at(uint64_t now) const {
      return wallNs + static_cast<int64_t>(((now - ticks) * scale) >> scaleShift);
    }
  };

  // `copy`, when given, serves the reading if it covers it, and is
  // replaced by the calibration that served it otherwise.
  int64_t nowNs(Copy* copy = nullptr) {
    if (copy != nullptr) {
      const uint64_t now = source_.ticks();
      if (copy->covers(now)) return copy->at(now);
    }
    const uint64_t generation = published_.load(std::memory_order_acquire);
    const Slot& slot = slots_[generation % 2];
    const uint64_t tag = slot.tag.load(std::memory_order_acquire);
    if (tag == completeTag(generation)) {
      // Acquire loads keep the tag's second read after them.
      const Copy read{slot.ticks.load(std::memory_order_acquire),
                      slot.wallNs.load(std::memory_order_acquire),
                      slot.scale.load(std::memory_order_acquire),
                      slot.spanTicks.load(std::memory_order_acquire)};
      if (slot.tag.load(std::memory_order_relaxed) == tag) {
        // Read after the calibration, so that it is never behind its base.
        const uint64_t now = source_.ticks();
        if (read.covers(now)) {
          if (copy != nullptr) *copy = read;
          return read.at(now);
        }
      }
    }
    return refresh();
  }

  // In the child of a fork only the forking thread lives on: a refresh
  // another thread had begun never ends there.
  void abandonRefresh() { refreshing_.store(false, std::memory_order_relaxed); }

 private:
  // Nanoseconds per tick in fixed point. A product stays below
  // refreshNs << scaleShift, well inside 64 bits.
  static constexpr int scaleShift = 32;

  struct Slot {
    std::atomic<uint64_t> tag{0};
    std::atomic<uint64_t> ticks{0};
    std::atomic<int64_t> steadyNs{0};
    std::atomic<int64_t> wallNs{0};
    std::atomic<uint64_t> scale{0};
    std::atomic<uint64_t> spanTicks{0};  // 0 until the rate is known
  };

  static constexpr uint64_t writingTag(uint64_t generation) { return 2 * generation + 1; }
  static constexpr uint64_t completeTag(uint64_t generation) { return 2 * generation + 2; }

  // Out of the readers' way: their path stays short enough to need no
  // registers saved.
  [[gnu::noinline, gnu::cold]] int64_t refresh() {
    if (refreshing_.exchange(true, std::memory_order_acquire)) return source_.wallNs();
    const ClockSample now = source_.sample();
    publish(now);
    refreshing_.store(false, std::memory_order_release);
    return now.wallNs;
  }

  // Only the holder of the refresh claim gets here.
  void publish(const ClockSample& now) {
    const uint64_t generation = published_.load(std::memory_order_relaxed);
    const Slot& last = slots_[generation % 2];
    uint64_t scale = 0;
    uint64_t spanTicks = 0;
    if (last.tag.load(std::memory_order_relaxed) == completeTag(generation)) {
      const auto ticks =
          static_cast<int64_t>(now.ticks - last.ticks.load(std::memory_order_relaxed));
      const int64_t ns = now.steadyNs - last.steadyNs.load(std::memory_order_relaxed);
      // Too soon to measure the rate: the older anchor stays.
      if (ticks <= 0 || ns < minBaselineNs) return;
      const double nsPerTick = static_cast<double>(ns) / static_cast<double>(ticks);
      if (nsPerTick >= minNsPerTick && nsPerTick <= maxNsPerTick) {
        scale = static_cast<uint64_t>(std::llround(std::ldexp(nsPerTick, scaleShift)));
        spanTicks = static_cast<uint64_t>(static_cast<double>(refreshNs) / nsPerTick);
      }
      // Otherwise the sample becomes a new anchor without a rate, and the
      // system clock serves until a sane rate is measured.
    }
    Slot& next = slots_[(generation + 1) % 2];
    next.tag.store(writingTag(generation + 1), std::memory_order_relaxed);
    // Release stores keep the writing tag before them.
    next.ticks.store(now.ticks, std::memory_order_release);
    next.steadyNs.store(now.steadyNs, std::memory_order_release);
    next.wallNs.store(now.wallNs, std::memory_order_release);
    next.scale.store(scale, std::memory_order_release);
    next.spanTicks.store(spanTicks, std::memory_order_release);
    next.tag.store(completeTag(generation + 1), std::memory_order_release);
    published_.store(generation + 1, std::memory_order_release);
  }

  Source source_;
  std::atomic<uint64_t> published_{0};  // the generation readers use
  Slot slots_[2];
  std::atomic<bool> refreshing_{false};
};

// Whether the clock source file names `name`. The file is opened without
// blocking; one that cannot be read names nothing.
bool clocksourceIs(const std::filesystem::path& file, std::string_view name);

}  // namespace scrivane::detail
