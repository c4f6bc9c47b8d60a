// The time of a call: the counter's calibration against a fake counter and
// fake clocks, whether the clock source file is read without blocking, and
// the real clock against the system clock.
#include "clock.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <functional>
#include <thread>
#include <vector>

#include "scrivane/scrivane.h"
#include "support/files.h"

namespace {

using scrivane::detail::ClockSample;
using scrivane::detail::clocksourceIs;

// The fake clocks, advanced by hand; the counter runs at 3 GHz.
struct FakeTime {
  uint64_t ticks = 1'000'000'007;
  int64_t steadyNs = 5'000;
  int64_t wallNs = 1'700'000'000'000'000'000;
  int samples = 0;
  int wallReads = 0;
  std::function<void()> duringSample;

  void advance(int64_t ns) {
    ticks += static_cast<uint64_t>(ns) * 3;
    steadyNs += ns;
    wallNs += ns;
  }
};

struct FakeSource {
  FakeTime* time;
  uint64_t ticks() const { return time->ticks; }
  ClockSample sample() const {
    ++time->samples;
    if (time->duringSample) time->duringSample();
    return {time->ticks, time->steadyNs, time->wallNs};
  }
  int64_t wallNs() const {
    ++time->wallReads;
    return time->wallNs;
  }
};

using FakeClock = scrivane::detail::TickClock<FakeSource>;
constexpr int64_t period = FakeClock::refreshNs;

class TickClockTest : public ::testing::Test {
 protected:
  // A clock past its first calibration: it has measured the rate.
  void calibrate() {
    ASSERT_EQ(clock.nowNs(), time.wallNs);
    time.advance(FakeClock::minBaselineNs);
    ASSERT_EQ(clock.nowNs(), time.wallNs);
    time.samples = 0;
  }

  FakeTime time;
  FakeClock clock{FakeSource{&time}};
};

TEST_F(TickClockTest, ReadsTheSystemClockUntilTheRateIsMeasured) {
  for (int i = 0; i < 4; ++i) {
    EXPECT_EQ(clock.nowNs(), time.wallNs);
    time.advance(FakeClock::minBaselineNs / 4 - 1);
  }
  EXPECT_EQ(time.samples, 4);
  time.advance(4);
  EXPECT_EQ(clock.nowNs(), time.wallNs);  // the fifth sample measures the rate
  time.advance(1'000);
  EXPECT_NEAR(clock.nowNs(), time.wallNs, 1);
  EXPECT_EQ(time.samples, 5);
}

TEST_F(TickClockTest, ExtrapolatesTheCounterWithinAPeriod) {
  calibrate();
  for (const int64_t step :
       std::initializer_list<int64_t>{1, 417, 250'000, period / 2, period / 2 - 250'419}) {
    time.advance(step);
    EXPECT_NEAR(clock.nowNs(), time.wallNs, 1) << step;
  }
  EXPECT_EQ(time.samples, 0);
  EXPECT_EQ(time.wallReads, 0);
}

TEST_F(TickClockTest, AStaleCalibrationIsRefreshedAndFollowsAStep) {
  calibrate();
  time.advance(period - 1'000);
  time.wallNs += 5'000'000'000;  // the system clock is set forward
  EXPECT_NEAR(clock.nowNs(), time.wallNs - 5'000'000'000, 1);
  time.advance(1'000);
  EXPECT_EQ(clock.nowNs(), time.wallNs);  // this call refreshes
  EXPECT_EQ(time.samples, 1);
  time.advance(period / 3);
  EXPECT_NEAR(clock.nowNs(), time.wallNs, 1);
  time.advance(period / 3);
  EXPECT_NEAR(clock.nowNs(), time.wallNs, 1);
  EXPECT_EQ(time.samples, 1);
}

TEST_F(TickClockTest, ARefreshMeasuresTheRateAnew) {
  calibrate();
  // The counter slows to 1.5 GHz, for long enough to go stale.
  time.ticks += static_cast<uint64_t>(3 * period) * 3 / 2;
  time.steadyNs += 3 * period;
  time.wallNs += 3 * period;
  EXPECT_EQ(clock.nowNs(), time.wallNs);
  time.ticks += 1'500'000;
  time.steadyNs += 1'000'000;
  time.wallNs += 1'000'000;
  EXPECT_NEAR(clock.nowNs(), time.wallNs, 1);
}

TEST_F(TickClockTest, ACallDuringAnotherCallsRefreshReadsTheSystemClock) {
  calibrate();
  time.advance(period);
  int64_t during = 0;
  time.duringSample = [&] {
    time.wallNs += 3;
    during = clock.nowNs();
  };
  const int64_t refreshing = clock.nowNs();
  EXPECT_EQ(during, time.wallNs);
  EXPECT_EQ(refreshing, time.wallNs);
  EXPECT_EQ(time.samples, 1);
  EXPECT_EQ(time.wallReads, 1);
  time.duringSample = nullptr;
  time.advance(100);
  EXPECT_NEAR(clock.nowNs(), time.wallNs, 1);  // the refresh was published
}

TEST_F(TickClockTest, ACounterBehindTheCalibrationReadsTheSystemClock) {
  calibrate();
  time.advance(1'000);
  time.ticks -= 5'000;  // as another CPU's counter might be
  EXPECT_EQ(clock.nowNs(), time.wallNs);
  EXPECT_EQ(time.samples, 1);
  time.ticks += 5'000;
  EXPECT_NEAR(clock.nowNs(), time.wallNs, 1);  // the calibration stayed
}

TEST_F(TickClockTest, ACounterAtNoSaneRateIsNeverExtrapolated) {
  ASSERT_EQ(clock.nowNs(), time.wallNs);
  for (int i = 0; i < 5; ++i) {
    // 10 MHz, then 100 GHz: neither is believed.
    const int64_t ns = 2 * FakeClock::minBaselineNs;
    time.ticks += static_cast<uint64_t>(i % 2 == 0 ? ns / 100 : ns * 100);
    time.steadyNs += ns;
    time.wallNs += ns;
    EXPECT_EQ(clock.nowNs(), time.wallNs) << i;
    time.wallNs += 7;
    EXPECT_EQ(clock.nowNs(), time.wallNs) << i;
  }
}

TEST_F(TickClockTest, TheChildOfAForkRefreshesAfterARefreshItsParentLeftOpen) {
  calibrate();
  time.advance(period);
  time.duringSample = [&] {
    time.duringSample = nullptr;
    clock.abandonRefresh();  // what the child's handler does
    EXPECT_EQ(clock.nowNs(), time.wallNs);
  };
  clock.nowNs();
  EXPECT_EQ(time.samples, 2);  // the nested call could refresh
}

// A thread's copy serves within its period, as the shared calibration
// would, and gives way to the system clock where the shared one would: a
// counter behind its base, a period over, a step of the system clock.
TEST_F(TickClockTest, AThreadsCopyServesOnlyWhereItsCalibrationWould) {
  calibrate();
  FakeClock::Copy copy;
  time.advance(1'000);
  EXPECT_NEAR(clock.nowNs(&copy), time.wallNs, 1);
  EXPECT_NE(copy.spanTicks, 0U);
  time.advance(period / 2);
  EXPECT_NEAR(clock.nowNs(&copy), time.wallNs, 1);
  time.ticks -= 3 * period;  // a period behind the copy's base
  EXPECT_EQ(clock.nowNs(&copy), time.wallNs);
  time.ticks += 3 * period;
  time.advance(period / 2);
  time.wallNs += 5'000'000'000;  // set forward as the period ends
  EXPECT_EQ(clock.nowNs(&copy), time.wallNs);
  time.advance(1'000);
  EXPECT_NEAR(clock.nowNs(&copy), time.wallNs, 1);  // copied from the refresh
  EXPECT_EQ(time.samples, 2);
}

TEST(ClocksourceTest, NamesTheSourceAndNeverBlocks) {
  testing_support::TempDir dir("clock");
  struct Case {
    const char* content;
    bool tsc;
  };
  const Case cases[] = {{"tsc\n", true}, {"tsc", true},      {"hpet\n", false},
                        {"", false},     {"tsc\n\n", false}, {"tscx\n", false}};
  for (const Case& c : cases) {
    testing_support::writeFile(dir / "source", c.content);
    EXPECT_EQ(clocksourceIs(dir / "source", "tsc"), c.tsc) << '"' << c.content << '"';
  }
  EXPECT_FALSE(clocksourceIs(dir / "missing", "tsc"));
  EXPECT_FALSE(clocksourceIs(dir.path(), "tsc"));
  // A FIFO without a writer would block an ordinary open for ever.
  ASSERT_EQ(::mkfifo((dir / "fifo").c_str(), 0600), 0);
  EXPECT_FALSE(clocksourceIs(dir / "fifo", "tsc"));
}

// Whatever source this machine allows, a call's time stays beside the
// system clock, over several refreshes and from several threads at once.
TEST(CallTimeTest, StaysBesideTheSystemClock) {
  using std::chrono::system_clock;
  constexpr auto tolerance = std::chrono::milliseconds(2);
  const auto until = std::chrono::steady_clock::now() + 4 * std::chrono::nanoseconds(period);
  std::vector<std::thread> threads;
  std::vector<int> outside(4, 0);
  std::vector<int> readings(4, 0);
  for (std::size_t t = 0; t < outside.size(); ++t) {
    threads.emplace_back([&, t] {
      // A thread that a loaded machine starts late still takes its share.
      do {
        const auto before = system_clock::now();
        const auto reading = scrivane::detail::callTime();
        const auto after = system_clock::now();
        if (reading < before - tolerance || reading > after + tolerance) ++outside[t];
        ++readings[t];
      } while (readings[t] < 1000 || std::chrono::steady_clock::now() < until);
    });
  }
  for (auto& thread : threads) thread.join();
  for (std::size_t t = 0; t < outside.size(); ++t) {
    EXPECT_EQ(outside[t], 0) << "thread " << t << " of " << readings[t] << " readings";
  }
}

}  // namespace
