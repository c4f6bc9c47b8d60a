// The queue between callers and a file appender's writer at the writer's
// end: a caller that read no stop just before the writer ended must not
// queue an event that nobody will take (its flushing call would wait for
// ever). The interleaving is forced by giving the caller a stop source that
// was never stopped while the writer sees its own stop: exactly what a
// caller sees that checked the stop an instant before it was requested.
// Then the bound on the bytes that wait.
#include "async/ring.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <stop_token>
#include <string>
#include <thread>
#include <vector>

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
// their bytes together would pass it; the oldest always goes, so one larger
// than the bound goes alone, and small ones never wait for bytes.
TEST(RingBytes, LargeEventsWaitForRoomInTheBound) {
  EventRing ring(100, 1000);
  std::stop_source stop;
  ASSERT_TRUE(ring.push(eventOf(std::string(5000, 'a')), stop));
  ASSERT_TRUE(ring.push(eventOf("small"), stop));
  std::atomic<int> queued = 0;
  std::vector<std::jthread> callers;
  for (int i = 0; i < 3; ++i) {
    callers.emplace_back([&] {
      if (ring.push(eventOf(std::string(600, 'b')), stop)) ++queued;
    });
  }
  std::vector<std::size_t> sizes;
  const auto take = [&](const scrivane::LogEvent& event) {
    sizes.push_back(event.Data[0].text()->size());
  };
  std::this_thread::sleep_for(50ms);
  EXPECT_EQ(queued, 0);  // the first event holds more than the bound
  ring.takeWaiting(stop, false, take);
  EXPECT_EQ(sizes, (std::vector<std::size_t>{5000, 5}));
  // Room for one of them, and the oldest goes in any case; the third waits
  // for them to be taken.
  EXPECT_TRUE(testing_support::waitFor([&] { return queued >= 1; }, 30s));
  std::this_thread::sleep_for(50ms);
  EXPECT_LE(queued, 2);
  // After a stop the last goes too: its slot is claimed, and the writer
  // takes every claimed slot before it ends.
  stop.request_stop();
  ring.wake();
  callers.clear();
  EXPECT_EQ(queued, 3);
  while (ring.takeWaiting(stop, false, take) > 0) {
  }
  EXPECT_EQ(sizes, (std::vector<std::size_t>{5000, 5, 600, 600, 600}));
}

}  // namespace
