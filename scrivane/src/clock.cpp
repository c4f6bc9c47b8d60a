// Reading the wall-clock time of a call from the CPU's counter, and
// calibrating it against the system clock.
#include "clock.h"

#include <pthread.h>

#include <chrono>

#include "scrivane/scrivane.h"
#include "syscommon/path_trust.h"

#if defined(__x86_64__)
#include <cpuid.h>
#include <x86intrin.h>
#endif

namespace scrivane::detail {

bool clocksourceIs(const std::filesystem::path& file, std::string_view name) {
  const auto content = syscommon::readSmallFile(file.string(), 64);
  if (!content) return false;
  std::string_view text = content->text;
  if (text.ends_with('\n')) text.remove_suffix(1);
  return text == name;
}

namespace {

#if defined(__x86_64__)

int64_t nanosecondsOf(auto timePoint) {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(timePoint.time_since_epoch()).count();
}

int64_t systemNowNs() { return nanosecondsOf(std::chrono::system_clock::now()); }

// The time-stamp counter, which the kernel keeps time with too.
struct TimeStampCounter {
  static uint64_t ticks() { return __rdtsc(); }

  // The counter read on both sides of the two clocks; of a few tries the
  // tightest, so that a preempted try does not skew the rate.
  static ClockSample sample() {
    ClockSample best;
    uint64_t bestSpread = UINT64_MAX;
    for (int attempt = 0; attempt < 3; ++attempt) {
      const uint64_t before = __rdtsc();
      const int64_t steadyNs = nanosecondsOf(std::chrono::steady_clock::now());
      const int64_t wallNs = systemNowNs();
      const uint64_t after = __rdtsc();
      if (after - before < bestSpread) {
        bestSpread = after - before;
        best = {before + (after - before) / 2, steadyNs, wallNs};
      }
    }
    return best;
  }

  static int64_t wallNs() { return systemNowNs(); }
};

constinit TickClock<TimeStampCounter> counterClock{TimeStampCounter{}};
// Each thread's copy of the calibration, so that its calls read no memory
// that other threads' refreshes write.
thread_local constinit TickClock<TimeStampCounter>::Copy threadsCalibration;

// Sound only where the counter runs at one rate through every power state,
// and the kernel trusts it for its own time.
bool counterKeepsTime() {
  unsigned eax = 0, ebx = 0, ecx = 0, edx = 0;
  if (__get_cpuid(0x80000007, &eax, &ebx, &ecx, &edx) == 0) return false;
  constexpr unsigned invariantTsc = 1U << 8;
  return (edx & invariantTsc) != 0 &&
         clocksourceIs("/sys/devices/system/clocksource/clocksource0/current_clocksource", "tsc");
}

void abandonRefreshInChild() { counterClock.abandonRefresh(); }

enum class Source : uint8_t { unknown, counter, system };
constinit std::atomic<Source> chosenSource{Source::unknown};

[[gnu::noinline, gnu::cold]] Source chooseSource() {
  const Source chosen = counterKeepsTime() ? Source::counter : Source::system;
  Source expected = Source::unknown;
  if (chosenSource.compare_exchange_strong(expected, chosen) && chosen == Source::counter) {
    ::pthread_atfork(nullptr, nullptr, abandonRefreshInChild);
  }
  return chosen;
}

std::chrono::system_clock::time_point timePointOf(int64_t ns) {
  return std::chrono::system_clock::time_point(
      std::chrono::duration_cast<std::chrono::system_clock::duration>(
          std::chrono::nanoseconds(ns)));
}

#endif

// A call whose thread has no copy of the calibration that covers it.
[[gnu::noinline]] std::chrono::system_clock::time_point timeWithoutCopy() noexcept {
#if defined(__x86_64__)
  Source chosen = chosenSource.load(std::memory_order_relaxed);
  if (chosen == Source::unknown) [[unlikely]]
    chosen = chooseSource();
  if (chosen == Source::counter) return timePointOf(counterClock.nowNs(&threadsCalibration));
#endif
  return std::chrono::system_clock::now();
}

}  // namespace

std::chrono::system_clock::time_point callTime() noexcept {
#if defined(__x86_64__)
  // The counter is read first: the CPU overlaps the read with the work
  // after it, not with the work before. A thread's copy is filled only
  // once the counter is chosen.
  const uint64_t ticks = TimeStampCounter::ticks();
  if (threadsCalibration.covers(ticks)) return timePointOf(threadsCalibration.at(ticks));
#endif
  return timeWithoutCopy();
}

namespace {
// Chooses the source and takes the first sample before main, so that the
// counter's rate is known by the time a program logs much.
[[maybe_unused]] const bool chosenEarly = (callTime(), true);
}  // namespace

}  // namespace scrivane::detail
