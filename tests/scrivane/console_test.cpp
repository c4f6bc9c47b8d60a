// The console appender: colour by level, one whole line per write.
#include "console.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/time.h>

#include <csignal>
#include <thread>

#include "format.h"
#include "io.h"
#include "support/capture.h"

using scrivane::LogEvent;

TEST(Console, ColourTemplatesByLevel) {
  const auto ts = std::chrono::system_clock::now();
  const std::vector<std::pair<int64_t, std::string>> cases{
      {scrivane::Error, "\x1b[1;31m"}, {scrivane::Warn, "\x1b[1;33m"},
      {scrivane::Info, "\x1b[1;32m"},  {scrivane::Debug, "\x1b[1;34m"},
      {scrivane::Trace, "\x1b[1;35m"},
  };
  scrivane::detail::ConsoleAppender console;
  for (const auto& [level, colour] : cases) {
    SCOPED_TRACE(level);
    // One timestamp serves every case, and the expected text is built with format() itself, so
    // this checks the colour wrapping rather than the layout.
    const LogEvent event{"task", ts, level, {"task running:", 812}};
    const std::string out =
        testing_support::captureStdout([&] { console.Append(event); });
    EXPECT_EQ(out, colour + scrivane::detail::format(event) + "\x1b[0m");
  }
}

TEST(Console, LevelsOutsideOneToFiveWriteNothing) {
  scrivane::detail::ConsoleAppender console;
  const std::string out = testing_support::captureStdout([&] {
    // 0 and 6 sit just outside the range; INT64_MAX would turn into -1 if narrowed to 32 bits.
    for (int64_t level : {int64_t{0}, int64_t{6}, int64_t{-1}, INT64_MAX}) {
      console.Append(LogEvent{"c", std::chrono::system_clock::now(), level, {"m"}});
    }
  });
  EXPECT_EQ(out, "");
}

TEST(Console, FactoryMakesConsoleAppenders) {
  const auto made = scrivane::detail::makeConsoleAppender({"console", {{"file", "x"}}});
  ASSERT_NE(made, nullptr);
  EXPECT_EQ(made->GetName(), "console");
}

// A write interrupted by signal handlers, into a pipe smaller than the data,
// returns short counts; the whole text must still arrive.
TEST(WriteAll, CompletesPartialAndInterruptedWrites) {
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  ::fcntl(fds[1], F_SETPIPE_SZ, 4096);
  struct sigaction action {};
  // The handler is empty but must exist: an ignored signal would not interrupt a blocked write.
  action.sa_handler = [](int) {};  // no SA_RESTART: writes return early
  struct sigaction previous {};
  ::sigaction(SIGALRM, &action, &previous);
  // Fires first after 200 microseconds, then every 200.
  itimerval every{{0, 200}, {0, 200}};
  ::setitimer(ITIMER_REAL, &every, nullptr);

  // 1 MiB is 256 times the 4096 bytes asked for the pipe, so the writer has to block repeatedly.
  std::string data(1 << 20, '\0');
  for (std::size_t i = 0; i < data.size(); ++i) data[i] = static_cast<char>('a' + i % 26);
  std::string received;
  std::thread reader([&] {
    // With SIGALRM blocked here, the signals go to the writing thread, and read() is not cut
    // short, which would end the loop early.
    sigset_t block;
    sigemptyset(&block);
    sigaddset(&block, SIGALRM);
    pthread_sigmask(SIG_BLOCK, &block, nullptr);
    char chunk[512];
    for (ssize_t n; (n = ::read(fds[0], chunk, sizeof chunk)) > 0;) {
      received.append(chunk, static_cast<std::size_t>(n));
      std::this_thread::sleep_for(std::chrono::microseconds(5));
    }
  });
  const bool ok = scrivane::detail::writeAll(fds[1], data);
  // A zero value disarms the timer. This comes before the old action is restored, since SIGALRM by
  // default ends the process.
  itimerval off{};
  ::setitimer(ITIMER_REAL, &off, nullptr);
  ::sigaction(SIGALRM, &previous, nullptr);
  ::close(fds[1]);
  // The reader stops only when read() returns 0, so the write end must be closed before this join.
  reader.join();
  ::close(fds[0]);
  EXPECT_TRUE(ok);
  EXPECT_EQ(received.size(), data.size());
  EXPECT_TRUE(received == data);
}

TEST(WriteAll, ReportsAFailedDescriptor) {
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  ::close(fds[0]);
  // Writing to a pipe without a reader raises SIGPIPE, which kills the process by default;
  // ignored, it leaves write() to fail with EPIPE.
  const auto previous = std::signal(SIGPIPE, SIG_IGN);
  EXPECT_FALSE(scrivane::detail::writeAll(fds[1], "line\n"));
  std::signal(SIGPIPE, previous);
  ::close(fds[1]);
}
