// The queue between callers and a file appender's writer at the writer's
// end: a caller that read no stop just before the writer ended must not
// queue an event that nobody will take (its flushing call would wait for
// ever). The interleaving is forced by giving the caller a stop source that
// was never stopped while the writer sees its own stop: exactly what a
// caller sees that checked the stop an instant before it was requested.
// Then the bound on the bytes that wait.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <stop_token>
#include <string>
#include <thread>
#include <vector>

#include "ring.h"
#include "support/server_process.h"

namespace {

using scrivane::detail::EventRing;
using namespace std::chrono_literals;

scrivane::LogEvent eventOf(const std::string& text) {
  scrivane::LogEvent event;
  event.Category = "ring";
  event.Level = scrivane::Info;
  event.Data = {text};
  return event;
}

struct EndCase {
  const char* name;
  int claimedBeforeEnd;  // events a late caller claims before the writer's last look
};

class RingEnd : public testing::TestWithParam<EndCase> {};

TEST_P(RingEnd, EveryClaimedEventIsTakenAndNoneAfterTheEnd) {
  const EndCase& c = GetParam();
  EventRing ring(4);
  std::stop_source writersStop;
  const std::stop_source callersView;  // never stopped: the check came before the stop
  writersStop.request_stop();

  for (int i = 0; i < c.claimedBeforeEnd; ++i) {
    ASSERT_TRUE(ring.push(eventOf("early " + std::to_string(i)), callersView));
  }
  std::vector<std::string> taken;
  const auto take = [&](const scrivane::LogEvent& event) {
    taken.push_back(*event.Data[0].text());
  };
  // The writer drains and ends: its last look finds nothing.
  while (ring.takeWaiting(writersStop, false, take) > 0) ring.confirmWritten();
  ring.confirmWritten();
  ASSERT_EQ(taken.size(), static_cast<std::size_t>(c.claimedBeforeEnd));
  for (int i = 0; i < c.claimedBeforeEnd; ++i) EXPECT_EQ(taken[i], "early " + std::to_string(i));

  // A caller that read no stop now claims: the queue must turn it away, or
  // its event would never be written.
  EXPECT_FALSE(ring.push(eventOf("late"), callersView));
  EXPECT_EQ(ring.takeWaiting(writersStop, false, take), 0U);
  EXPECT_TRUE(ring.waitUntilQueuedWritten(std::chrono::seconds(0)));
}

INSTANTIATE_TEST_SUITE_P(Cases, RingEnd,
                         testing::Values(EndCase{"empty", 0}, EndCase{"one", 1},
                                         EndCase{"full", 4}),
                         [](const auto& info) { return std::string(info.param.name); });

// Events beyond a slot's share of the bound (here 10 bytes) wait while
// their bytes together would pass it; one alone always passes, and small
// ones pass by.
TEST(RingBytes, LargeEventsWaitForRoomInTheBoundAndAStopEndsTheWait) {
  EventRing ring(100, 1000);
  std::stop_source stop;
  ASSERT_TRUE(ring.push(eventOf(std::string(5000, 'a')), stop));
  std::atomic<int> queued = 0;
  std::vector<std::jthread> callers;
  for (int i = 0; i < 2; ++i) {
    callers.emplace_back([&] {
      if (ring.push(eventOf(std::string(600, 'b')), stop)) ++queued;
    });
  }
  ASSERT_TRUE(ring.push(eventOf("small"), stop));
  std::this_thread::sleep_for(50ms);
  EXPECT_EQ(queued, 0);  // each waits: the first event holds more than the bound
  std::vector<std::size_t> sizes;
  const auto take = [&](const scrivane::LogEvent& event) { sizes.push_back(event.Data[0].text()->size()); };
  ring.takeWaiting(stop, false, take);
  // Once it is taken one of them fits; the other waits for that one.
  EXPECT_TRUE(testing_support::waitFor([&] { return queued == 1; }, 30s));
  std::this_thread::sleep_for(50ms);
  EXPECT_EQ(queued, 1);
  stop.request_stop();
  ring.wake();
  callers.clear();
  EXPECT_EQ(queued, 1);  // the stop turned the last one away
  EXPECT_EQ(sizes, (std::vector<std::size_t>{5000, 5}));
}

}  // namespace
