// The file appender's queue: when a caller waits, what Close writes,
// the memory large lines leave, and lines a caller waits for.
#include <gtest/gtest.h>

#include "support/file_appender.h"

using namespace file_appender_support;

// With the writer held, exactly as many calls return as the queue has room for, and the next one
// waits until reading starts. With a queue of 1, the first call returns and the second waits.
TEST_P(HeldWriterQueue, AnAppendWaitsOnlyOnceTheQueueIsFull) {
  const int full = waiting();
  // A fatal failure inside a helper leaves only the helper, so this macro is needed to end the
  // test as well.
  ASSERT_NO_FATAL_FAILURE(holdWriter());
  std::atomic<int> returned = 0;
  // The appends run on their own thread because one of them will block, and this thread must stay
  // free to start the reading that releases it.
  std::jthread caller([&] {
    for (const auto& e : queued) {
      appender->Append(e);
      ++returned;
    }
  });
  EXPECT_TRUE(pollUntil([&] { return returned == full; }));
  // Reaching the count is not enough: the counter is watched for another 200 ms to see that it
  // does not pass it.
  EXPECT_FALSE(pollUntil([&] { return returned > full; }, 200ms))
      << "an Append returned while " << full << " events were waiting";
  startReading();
  EXPECT_TRUE(pollUntil([&] { return returned == full + 1; }));
  caller.join();
  appender->Close();
  const Received got = stopReading();
  EXPECT_TRUE(got.ended);
  // The text in expected precedes the queued events, so the comparison covers order as well as
  // loss.
  EXPECT_TRUE(got.data == expected + formatted(queued)) << "lines lost or out of order";
}

// A value out of range falls back to the designed queue.
INSTANTIATE_TEST_SUITE_P(FileQueue, HeldWriterQueue,
                         testing::Values(QueueCase{int64_t{1}, 1},
                                         QueueCase{int64_t{designedQueue}, designedQueue},
                                         QueueCase{int64_t{8192}, 8192},
                                         QueueCase{int64_t{0}, designedQueue},
                                         QueueCase{std::string("64"), designedQueue}));

// Close has two duties here: it releases a caller still waiting for room, whose line is dropped,
// and it returns only after the events already accepted are written.
TEST_F(HeldWriter, CloseWritesWhatWaitsAndTurnsAwayAWaitingCaller) {
  ASSERT_NO_FATAL_FAILURE(holdWriter());
  // All but the last event fit in the queue; the last is the one that has to wait.
  const std::vector<LogEvent> accepted(queued.begin(), queued.end() - 1);
  for (const auto& e : accepted) appender->Append(e);
  std::atomic<bool> lastReturned = false;
  std::jthread last([&] {
    appender->Append(queued.back());
    lastReturned = true;
  });
  EXPECT_FALSE(pollUntil([&] { return lastReturned.load(); }, 200ms));

  std::atomic<bool> closed = false;
  std::jthread closer([&] {
    appender->Close();
    closed = true;
  });
  // Reading has not started, so no room has come free: it is Close that lets the caller go.
  EXPECT_TRUE(pollUntil([&] { return lastReturned.load(); }))
      << "a caller waiting for room still waits after Close began";
  EXPECT_FALSE(closed) << "Close returned while events were still waiting";
  startReading();
  EXPECT_TRUE(pollUntil([&] { return closed.load(); }));
  const Received got = stopReading();
  EXPECT_TRUE(got.ended);
  // The comparison uses accepted, not queued, so the line of the caller turned away must be
  // absent.
  EXPECT_TRUE(got.data == expected + formatted(accepted)) << "lines lost or out of order";
}

TEST(FileClose, LaterClosesAndAppendsDoNothing) {
  const TempDir dir;
  const fs::path path = dir / "closed.log";
  const std::vector<LogEvent> events{numbered("c", 0), numbered("c", 1)};
  const auto appender = makeFileAppender({"file", {{"file", path.string()}}});
  for (const auto& e : events) appender->Append(e);
  appender->Close();
  EXPECT_EQ(readFile(path), formatted(events));
  appender->Close();
  // More than fit in the queue: a queued one would leave the caller waiting.
  for (int i = 0; i < 3 * designedQueue; ++i) appender->Append(numbered("late", i));
  appender->Close();
  EXPECT_EQ(readFile(path), formatted(events));
  // The name outlives Close.
  EXPECT_EQ(appender->GetName(), path.string());
}

TEST(FileClose, ConcurrentClosesWhileCallersLogKeepWholePrefixes) {
  const TempDir dir;
  const fs::path path = dir / "race.log";
  const auto appender = makeFileAppender({"file", {{"file", path.string()}}});
  constexpr int callers = 4;
  constexpr int closers = 8;
  constexpr long perCaller = 20000;
  std::atomic<long> appended = 0;
  std::barrier closeTogether(closers);
  {
    // The threads are joined when this vector goes out of scope at the end of the block, so the
    // file is read after the last Append and Close have returned.
    std::vector<std::jthread> threads;
    for (int t = 0; t < callers; ++t) {
      threads.emplace_back([&, tag = std::string(1, static_cast<char>('a' + t))] {
        for (long i = 0; i < perCaller; ++i) {
          appender->Append(numbered(tag, i));
          ++appended;
        }
      });
    }
    // Closing starts after 200 of the 80000 appends have returned, so that some lines are accepted
    // first and callers are probably still logging.
    ASSERT_TRUE(pollUntil([&] { return appended >= 200; }));
    for (int t = 0; t < closers; ++t) {
      threads.emplace_back([&] {
        closeTogether.arrive_and_wait();
        appender->Close();
      });
    }
  }
  std::map<std::string, long> counts;
  EXPECT_TRUE(readNumbered(readFile(path), "file.test", counts));
  long written = 0;
  for (const auto& [tag, count] : counts) written += count;
  // No exact total can be expected: an Append turned away after Close returns like an accepted
  // one, so appended counts both kinds.
  EXPECT_GT(written, 0);
}

TEST(FileMemory, LargeLinesGiveTheirMemoryBackOnceWritten) {
  if (addressSanitizer || threadSanitizer) {
    GTEST_SKIP() << "a sanitizer's allocator keeps freed memory";
  }
  const TempDir dir;
  const fs::path path = dir / "large.log";
  const auto appender = makeFileAppender({"file", {{"file", path.string()}}});
  constexpr std::size_t large = 40 << 20;
  constexpr int largeLines = 4;
  const long before = residentBytes();
  std::uintmax_t bytes = 0;
  for (int i = 0; i < largeLines; ++i) {
    // The event lives for one pass of the loop, so the test's own 40 MiB string is gone before
    // memory is measured again.
    const LogEvent e = event(scrivane::Info, {std::string(large, 'm')});
    bytes += formatted({e}).size();
    appender->Append(e);
  }
  // Ten queues' worth of short lines follow, so memory is measured after ordinary use and not
  // straight behind the large lines.
  for (int i = 0; i < 10 * designedQueue; ++i) {
    const LogEvent e = numbered("s", i);
    bytes += formatted({e}).size();
    appender->Append(e);
  }
  // Polls the size and does not call Close, so that the measurement covers an appender still in
  // use. On failure file_size returns the largest value, which does not match, and polling goes
  // on.
  ASSERT_TRUE(pollUntil([&] {
    std::error_code ignored;
    return fs::file_size(path, ignored) == bytes;
  }));
  const long after = residentBytes();
  // The large lines add up to 160 MiB, and keeping the memory of even one, 40 MiB, would exceed
  // the 16 MiB allowed.
  EXPECT_LT(after - before, 16L << 20) << "resident before " << before << ", after " << after;
  appender->Close();
}

TEST(FileFlush, AnErrorCallReturnsOnceItAndEveryEarlierLineIsInTheFile) {
  const TempDir dir;
  const fs::path path = dir / "flushed.log";
  const auto appender =
      makeFileAppender({"file", {{"file", path.string()}, {"flush_on", "error"}}});
  // Megabytes ahead of it keep the writer busy well past the call.
  std::vector<LogEvent> events;
  for (int i = 0; i < 8; ++i) events.push_back(event(scrivane::Info, {std::string(1 << 20, 'b')}));
  events.push_back(event(scrivane::Error, {"flushed"}));
  // Formatted before the appends, so that no slow work between the last call and the size check
  // gives the writer extra time.
  const std::string expected = formatted(events);
  for (const auto& e : events) appender->Append(e);
  std::error_code ignored;
  // Checked once, without polling: the size must be right the moment the error call returns. A
  // missing file gives the largest value and fails too.
  EXPECT_EQ(fs::file_size(path, ignored), expected.size())
      << "the file lacks lines of calls that returned";
  appender->Close();
  EXPECT_TRUE(readFile(path) == expected);
}

TEST(FileFlush, AnErrorLineSurvivesSigkillRightAfterTheCall) {
  const TempDir dir;
  const fs::path path = dir / "killed.log";
  constexpr long lines = 100;
  Child child(writerArgs(
      {"path=" + path.string(), "count=" + std::to_string(lines), "flush_on=error", "kill=1"}));
  ASSERT_EQ(child.spawnError(), 0);
  const std::optional<int> status = child.wait();
  // The child must really have died of SIGKILL. After an orderly exit the queued lines would be
  // written anyway, and the test would prove nothing about the flush.
  ASSERT_TRUE(status && WIFSIGNALED(*status) && WTERMSIG(*status) == SIGKILL);
  const std::string text = readFile(path);
  const std::string last = " writer : ERROR - killed\n";
  // Without this check a shorter text would make the unsigned subtraction below wrap, and substr
  // would throw.
  ASSERT_GE(text.size(), last.size());
  EXPECT_EQ(text.substr(text.size() - last.size()), last);
  // The numbered lines, the eight long ones, the error line.
  EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), lines + 8 + 1);
}
