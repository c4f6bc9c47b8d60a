// The asynchronous layer with a sink of the test's making: order, batches,
// a sink that asks to be tried again, waiting for severe lines, the end,
// and a forked child.
#include "async/queued_appender.h"

#include <gtest/gtest.h>
#include <sched.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "support/sanitizers.h"
#include "support/server_process.h"

namespace {

using scrivane::LogEvent;
using scrivane::detail::QueuedAppender;
using scrivane::detail::QueueOptions;
using scrivane::detail::Sink;
using namespace std::chrono_literals;

// Keeps the first item of each event; a write moves what was added to
// `written`, or, while `retryIn` is set, keeps it and asks for a retry.
class RecordingSink final : public Sink {
 public:
  // Shared with the test, since the sink itself moves into the appender and can no longer be
  // reached. Write() may run on the writer's thread or a caller's, so the mutex guards the other
  // fields while these threads run.
  struct State {
    std::mutex mutex;
    std::vector<int64_t> written;
    std::optional<std::chrono::milliseconds> retryIn;
    int writes = 0;
    std::set<pid_t> writingThreads;
    int forks = 0;
    bool closed = false;
  };

  explicit RecordingSink(std::shared_ptr<State> state) : state_(std::move(state)) {}

  void add(const LogEvent& event) override {
    // Needs an event whose first item is an int64_t; std::get throws for another type. The list
    // added_ has no lock, so add, write and forked must not overlap.
    added_.push_back(std::get<int64_t>(event.Data.items()[0].value()));
  }
  std::size_t addedBytes() const override { return added_.size() * 8; }
  std::optional<Clock::time_point> write() override {
    const std::scoped_lock lock(state_->mutex);
    ++state_->writes;
    state_->writingThreads.insert(::gettid());
    // Returning before the insert and the clear keeps added_ whole, so the first write after
    // retryIn is reset delivers the backlog in its old order.
    if (state_->retryIn) return Clock::now() + *state_->retryIn;
    state_->written.insert(state_->written.end(), added_.begin(), added_.end());
    added_.clear();
    return std::nullopt;
  }
  void forked() override {
    // What was added before the fork is still held by the parent's copy of the sink; writing it
    // here too would put it out twice.
    added_.clear();
    const std::scoped_lock lock(state_->mutex);
    ++state_->forks;
  }
  void close() override {
    const std::scoped_lock lock(state_->mutex);
    state_->closed = true;
  }

 private:
  std::shared_ptr<State> state_;
  std::vector<int64_t> added_;
};

struct Fixture {
  explicit Fixture(std::size_t queue, std::optional<int64_t> flushOn = std::nullopt,
                   std::chrono::milliseconds finalLimit = 0ms, bool callersMayWrite = false) {
    QueueOptions options;
    options.name = "recording";
    options.threadName = "test-writer";
    options.queue = queue;
    options.flushOn = flushOn;
    options.finalWriteLimit = finalLimit;
    options.callersMayWrite = callersMayWrite;
    appender =
        scrivane::detail::makeQueuedAppender(std::make_unique<RecordingSink>(state), options);
  }

  // Builds the event by hand and calls Append directly, so no logger's level filters it. The one
  // int64_t in Data is what RecordingSink::add reads back.
  void log(int64_t value, int64_t level = scrivane::Info) {
    LogEvent event;
    event.Category = "c";
    event.Level = level;
    event.Data = {value};
    appender->Append(event);
  }

  // `threads` threads each log the values t * perThread + i, i counting up.
  void logFromThreads(int threads, int perThread) {
    // The jthreads join as the vector is destroyed, so each log call has returned before a test
    // goes on to Close.
    std::vector<std::jthread> callers;
    for (int t = 0; t < threads; ++t) {
      callers.emplace_back([this, t, perThread] {
        for (int i = 0; i < perThread; ++i) log(t * perThread + i);
      });
    }
  }

  std::vector<int64_t> written() {
    const std::scoped_lock lock(state->mutex);
    return state->written;
  }

  std::shared_ptr<RecordingSink::State> state = std::make_shared<RecordingSink::State>();
  std::shared_ptr<QueuedAppender> appender;
};

// Whether the values of logFromThreads rise within each thread.
testing::AssertionResult inEachThreadsOrder(const std::vector<int64_t>& got, int threads,
                                            int perThread) {
  // Starts at -1, below each valid value, so that thread 0 may begin with 0.
  std::vector<int64_t> last(static_cast<std::size_t>(threads), -1);
  for (const int64_t value : got) {
    // With 5000 per thread, 10007 belongs to thread 2. A small negative value would divide to 0
    // and pass for thread 0, so the sign is tested as well, before last is indexed.
    const auto t = static_cast<std::size_t>(value / perThread);
    if (value < 0 || t >= last.size()) return testing::AssertionFailure() << "unexpected " << value;
    // Equality fails too, which catches a line written twice.
    if (value <= last[t]) {
      return testing::AssertionFailure()
             << "thread " << t << ": " << value << " came after " << last[t];
    }
    last[t] = value;
  }
  return testing::AssertionSuccess();
}

TEST(QueuedAppender, LinesFromSeveralThreadsReachTheSinkInEachThreadsOrder) {
  Fixture f(10);
  constexpr int threads = 4;
  constexpr int perThread = 5000;
  f.logFromThreads(threads, perThread);
  f.appender->Close();
  const auto got = f.written();
  // The count and the strict rise together prove completeness: 20000 values, none repeated, in
  // four ranges of 5000 leave no room for a lost line.
  ASSERT_EQ(got.size(), std::size_t{threads * perThread});
  EXPECT_TRUE(inEachThreadsOrder(got, threads, perThread));
  // Lines that came together went out together.
  EXPECT_LT(f.state->writes, threads * perThread);
  EXPECT_TRUE(f.state->closed);
}

// Every thread of the process on one CPU, for a test's lifetime.
class OneCpu {
 public:
  OneCpu() {
    ::sched_getaffinity(0, sizeof previous_, &previous_);
    // The mask is set for the calling thread, and threads it starts later inherit it. A OneCpu
    // must therefore be made before the Fixture and the callers, and as the first local it is also
    // destroyed last.
    cpu_set_t one;
    CPU_ZERO(&one);
    CPU_SET(::sched_getcpu(), &one);
    ::sched_setaffinity(0, sizeof one, &one);
  }
  OneCpu(const OneCpu&) = delete;
  OneCpu& operator=(const OneCpu&) = delete;
  ~OneCpu() { ::sched_setaffinity(0, sizeof previous_, &previous_); }

 private:
  cpu_set_t previous_{};
};

TEST(QueuedAppender, OnOneCpuCallersWriteForTheWriterAndKeepEveryLineInOrder) {
  const OneCpu oneCpu;
  Fixture f(10, std::nullopt, 0ms, true);
  constexpr int threads = 4;
  constexpr int perThread = 20000;
  f.logFromThreads(threads, perThread);
  f.appender->Close();
  const auto got = f.written();
  ASSERT_EQ(got.size(), std::size_t{threads * perThread});
  EXPECT_TRUE(inEachThreadsOrder(got, threads, perThread));
  // The writer wrote some, callers the others.
  EXPECT_GE(f.state->writingThreads.size(), 2u);
}

TEST(QueuedAppender, ASinkThatAsksToBeTriedAgainIsTriedAtItsTimeWhileCallersGoOn) {
  Fixture f(10);
  {
    const std::scoped_lock lock(f.state->mutex);
    f.state->retryIn = 50ms;
  }
  const auto start = std::chrono::steady_clock::now();
  // Far more than the queue: the sink keeps them, so no caller waits.
  for (int i = 0; i < 1000; ++i) f.log(i);
  // Had each ten lines waited for one 50 ms retry, 1000 lines would take about 5 s, well past this
  // limit.
  EXPECT_LT(std::chrono::steady_clock::now() - start, 2s);
  // The lambda holds the lock for this one read; held through the sleep below, it would stop the
  // very writes being counted.
  const auto writesBefore = [&] {
    const std::scoped_lock lock(f.state->mutex);
    return f.state->writes;
  }();
  std::this_thread::sleep_for(500ms);
  int retries = 0;
  {
    const std::scoped_lock lock(f.state->mutex);
    retries = f.state->writes - writesBefore;
    f.state->retryIn.reset();
  }
  // Tried again about every 50 ms: neither forgotten nor spun on.
  EXPECT_GE(retries, 2);
  // 500 ms at 50 ms a try gives about 10; the wide bounds allow for a loaded machine.
  EXPECT_LE(retries, 20);
  EXPECT_TRUE(testing_support::waitFor([&] { return f.written().size() == 1000; }, 10s));
}

TEST(QueuedAppender, ALineAtTheFlushLevelIsWrittenWhenItsCallReturns) {
  Fixture f(10, scrivane::Warn);
  for (int round = 0; round < 200; ++round) {
    f.log(2 * round);
    // Rounds alternate between the flush level itself and a more severe one. There is no Close or
    // wait before the check, so the line must be written by the time Append returns.
    f.log(2 * round + 1, round % 2 == 0 ? scrivane::Warn : scrivane::Error);
    const auto got = f.written();
    ASSERT_FALSE(got.empty());
    EXPECT_EQ(got.back(), 2 * round + 1);
  }
}

TEST(QueuedAppender, CloseTriesASinkThatAsksAgainUntilItsLimitThenGivesUp) {
  Fixture f(100, std::nullopt, 300ms);
  for (int i = 0; i < 50; ++i) f.log(i);
  {
    const std::scoped_lock lock(f.state->mutex);
    f.state->retryIn = 20ms;
  }
  const auto start = std::chrono::steady_clock::now();
  f.appender->Close();
  const auto took = std::chrono::steady_clock::now() - start;
  // The limit is 300 ms; the lower bound leaves 50 ms of leeway.
  EXPECT_GE(took, 250ms);
  EXPECT_LT(took, 3s);
  EXPECT_TRUE(f.state->closed);
  f.log(99);  // after Close: dropped
  const std::scoped_lock lock(f.state->mutex);
  EXPECT_EQ(std::ranges::count(f.state->written, 99), 0);
}

TEST(QueuedAppender, AForkedChildWritesWithAWriterOfItsOwn) {
  if (testing_support::threadSanitizer) {
    GTEST_SKIP() << "ThreadSanitizer cannot start a thread in a child forked from threads";
  }
  Fixture f(10);
  f.log(1);
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    f.log(2);
    f.appender->Close();
    const auto got = f.written();
    const bool ok =
        f.state->forks == 1 && !got.empty() && got.back() == 2 && std::ranges::count(got, 2) == 1;
    ::_exit(ok ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  f.log(3);
  f.appender->Close();
  EXPECT_EQ(f.written(), (std::vector<int64_t>{1, 3}));
  EXPECT_EQ(f.state->forks, 0);
}

}  // namespace
