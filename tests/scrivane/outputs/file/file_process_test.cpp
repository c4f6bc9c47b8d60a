// The file appender and its process: the end of a program, a launched
// program, signals, fork, and a process that cannot start the writer.
#include <gtest/gtest.h>

#include "support/file_appender.h"

using namespace file_appender_support;

// The child fills its queue while the writer is held, announces it, and begins to end. It must
// stay alive until the lock is released, then leave all its lines in the file.
TEST(FileExit, QueuedLinesAreWrittenWhenTheProgramEnds) {
  for (const std::string end : {"return", "exit"}) {
    SCOPED_TRACE("end by " + end);
    const TempDir dir;
    const fs::path path = dir / "exit.log";
    // A rotating appender takes a shared lock on the lock file before each
    // write: holding it exclusively holds the writer, so the numbered lines
    // are still queued when the program ends.
    ExclusiveLock lock(path.string() + ".lock");
    ASSERT_TRUE(lock.held());
    Pipe announce;
    // The count equals the queue's length, so all calls can return while the writer is held and
    // the child gets as far as its announcement. The large max_size selects the rotating appender
    // without these few lines reaching the limit.
    Child child(
        writerArgs({"path=" + path.string(), "tag=q", "count=" + std::to_string(designedQueue),
                    "max_size=1000000000", "end=" + end, "announce=1"}),
        announce.write.get());
    ASSERT_EQ(child.spawnError(), 0);
    // With the parent's copy of the write end closed, a child that dies early ends the pipe, and
    // readLine is not left waiting on it.
    announce.write.reset();
    EXPECT_EQ(readLine(announce.read.get()).data, "queued\n");
    // A program that does not wait for its writer is gone by now.
    EXPECT_FALSE(child.wait(200ms));
    ASSERT_TRUE(lock.release());
    EXPECT_TRUE(exitedCleanly(child.wait()));

    std::map<std::string, long> counts;
    EXPECT_TRUE(readNumbered(readFile(path), "writer", counts));
    EXPECT_EQ(counts, (std::map<std::string, long>{{"q", designedQueue}}));
  }
}

TEST(FileExit, ThreadStillLoggingDuringExitNeitherCrashesNorCostsLines) {
  const TempDir dir;
  const fs::path path = dir / "racer.log";
  constexpr long lines = 1000;
  Child child(
      writerArgs({"path=" + path.string(), "tag=m", "count=" + std::to_string(lines), "racer=1"}));
  ASSERT_EQ(child.spawnError(), 0);
  EXPECT_TRUE(exitedCleanly(child.wait()));
  std::map<std::string, long> counts;
  EXPECT_TRUE(readNumbered(readFile(path), "writer", counts));
  // Only the count of tag "m" is fixed, since how far the racing thread gets depends on timing. If
  // the tag is missing, the lookup yields 0 and the comparison fails.
  EXPECT_EQ(counts["m"], lines);
}

TEST(FileProcess, LaunchedProgramDoesNotInheritTheDescriptor) {
  const TempDir dir;
  const fs::path logPath = dir / "inherit.log";
  const fs::path controlPath = dir / "control";
  writeFile(controlPath, "");
  // Inherited on purpose, to show that the listing would reveal the log file.
  const FileDescriptor control(::open(controlPath.c_str(), O_RDONLY));
  ASSERT_TRUE(control);
  const auto appender = makeFileAppender({"file", {{"file", logPath.string()}}});
  ASSERT_TRUE(fs::exists(logPath));

  Pipe out;
  // /proc/self is the ls process itself, so the listing shows what is left after the launch of the
  // shell and of ls.
  Child child({"/bin/sh", "-c", "ls -l /proc/self/fd/"}, out.write.get());
  ASSERT_EQ(child.spawnError(), 0);
  out.write.reset();
  // Read to the end before waiting: a child with more output than the pipe holds would otherwise
  // block, and so would the wait.
  const std::string listing = readUntilEnd(out.read.get()).data;
  EXPECT_TRUE(exitedCleanly(child.wait()));
  EXPECT_NE(listing.find(controlPath.string()), std::string::npos) << listing;
  EXPECT_EQ(listing.find(logPath.string()), std::string::npos) << listing;
  appender->Close();
}

// The kernel may deliver a signal sent to the process to any thread that does not block it. A
// writer that blocks these leaves them to the program's own threads, and creating the appender
// must not alter the mask of the thread that does so.
TEST(FileSignals, WriterThreadBlocksSignalsSentToTheProcess) {
  const std::vector<int> signals{SIGHUP,  SIGINT,  SIGQUIT, SIGUSR1,
                                 SIGUSR2, SIGPIPE, SIGTERM, SIGCHLD};
  sigset_t before;
  // With a null new set the call changes nothing and just reads the current mask.
  ASSERT_EQ(pthread_sigmask(SIG_SETMASK, nullptr, &before), 0);
  const TempDir dir;
  const auto appender = makeFileAppender({"file", {{"file", (dir / "signals.log").string()}}});

  sigset_t after;
  ASSERT_EQ(pthread_sigmask(SIG_SETMASK, nullptr, &after), 0);
  for (const int signal : signals) {
    EXPECT_EQ(sigismember(&after, signal), sigismember(&before, signal))
        << "the caller's mask changed for signal " << signal;
  }

  int writers = 0;
  // Each entry here is one thread of this process, and its comm file holds the thread's name.
  for (const auto& task : fs::directory_iterator("/proc/self/task")) {
    std::string name;
    std::getline(std::ifstream(task.path() / "comm"), name);
    if (name != "scrivane-file") continue;
    ++writers;
    std::ifstream status(task.path() / "status");
    unsigned long long blocked = 0;
    for (std::string line; std::getline(status, line);) {
      // The mask is hexadecimal, with signal n at bit n - 1: SIGTERM, 15, is bit 14, or 0x4000.
      // The substring drops the seven characters of "SigBlk:", and stoull skips the blank after
      // it.
      if (line.starts_with("SigBlk:")) blocked = std::stoull(line.substr(7), nullptr, 16);
    }
    for (const int signal : signals) {
      EXPECT_NE(blocked & (1ULL << (signal - 1)), 0U)
          << "signal " << signal << " reaches writer " << task.path();
    }
  }
  // Guards against the loop passing because it found no writer. More than one is allowed, as other
  // appenders alive in this program may have their own.
  EXPECT_GE(writers, 1) << "no writer thread found";
  appender->Close();
}

TEST(FileFork, ChildrenThatForkWithoutExecWriteEveryLineOnceAndWhole) {
  if (addressSanitizer || threadSanitizer) {
    // ThreadSanitizer, moreover, stops checking in a child of a threaded
    // process, so the run would prove nothing there.
    GTEST_SKIP() << "a sanitizer's allocator is not kept whole across fork: a child "
                    "inherits its lock taken while another thread was allocating, and hangs";
  }
  constexpr long lines = 20;
  for (const int children : {1, 4}) {
    SCOPED_TRACE(std::to_string(children) + " children");
    const TempDir dir;
    const fs::path path = dir / "forked.log";
    // A parent thread logs throughout, so forks come while slots are being
    // filled; its lines are the parent's own.
    const std::vector<std::string> environment = withoutLeakCheck();
    Child parent(writerArgs({"path=" + path.string(), "tag=p", "count=" + std::to_string(lines),
                             "children=" + std::to_string(children), "racer=1"}),
                 -1, &environment);
    ASSERT_EQ(parent.spawnError(), 0);
    EXPECT_TRUE(exitedCleanly(parent.wait())) << "a child hung or failed";
    std::map<std::string, long> counts = countsIn(path);
    // The racing thread's tag; its number of lines depends on timing.
    counts.erase("r");
    std::map<std::string, long> expected{{"p", lines}};
    // Four children give c0 to c3 with 20 lines each beside the parent's 20. A child that also
    // wrote lines inherited in the parent's queue would break the parent's count.
    for (int k = 0; k < children; ++k) expected[std::string("c").append(std::to_string(k))] = lines;
    EXPECT_EQ(counts, expected);
  }
}

TEST(FileFork, DaemonKeepsTheLinesOfBothSidesOfTheFork) {
  if (threadSanitizer) {
    GTEST_SKIP() << "ThreadSanitizer does not see the fork inside daemon(3), and takes the "
                    "daemon's first thread for one of its parent's";
  }
  constexpr long lines = 20;
  const TempDir dir;
  const fs::path path = dir / "daemon.log";
  Pipe out;
  const std::vector<std::string> environment = withoutLeakCheck();
  Child starter(
      writerArgs({"path=" + path.string(), "tag=d", "count=" + std::to_string(lines), "daemon=1"}),
      out.write.get(), &environment);
  ASSERT_EQ(starter.spawnError(), 0);
  out.write.reset();
  // This wait covers just the process that was started. The daemon is not a child of the test, so
  // its end is seen through the pipe.
  EXPECT_TRUE(exitedCleanly(starter.wait()));
  // The daemon holds standard output until it ends.
  const Received got = readUntilEnd(out.read.get(), 20s);
  // stoi stops at the first character that is not a digit, so "pid 123" followed by a newline
  // gives 123. Without the prefix pid is 0, which must not reach kill, where 0 means the caller's
  // whole process group.
  const auto pid = got.data.starts_with("pid ") ? std::stoi(got.data.substr(4)) : 0;
  if (!got.ended && pid > 0) ::kill(pid, SIGKILL);
  ASSERT_TRUE(got.ended) << "the daemon hung";
  EXPECT_EQ(countsIn(path), (std::map<std::string, long>{{"d", lines}, {"e", lines}}));
}

TEST(FileWithoutWriter, AProcessLimitLeavesDirectWrites) {
  const TempDir dir;
  // The writer may run as another user, who must be able to create the log here.
  openToAll(dir);
  std::vector<std::string> argv;
  if (::geteuid() == 0) {
    // setpriv comes before prlimit, so the writer runs as an ordinary user; the process limit does
    // not bind root.
    argv = {"setpriv", "--reuid=65534", "--regid=65534", "--clear-groups"};
  }
  // One process for the user: no thread can be started.
  argv.insert(argv.end(), {"prlimit", "--nproc=1", FILE_WRITER});
  // A copy, so that the probe option does not end up in the arguments of the real run.
  std::vector<std::string> probe = argv;
  probe.emplace_back("probe=1");
  Child prober(probe);
  if (prober.spawnError() != 0 || !exitedCleanly(prober.wait())) {
    GTEST_SKIP() << "cannot run " FILE_WRITER
                    " through setpriv and prlimit --nproc=1 "
                    "(a sanitizer's runtime starts threads of its own)";
  }
  // Three queues' worth: if lines were queued although no writer exists, the caller would block
  // once the queue was full.
  constexpr long lines = 3 * designedQueue;
  const fs::path path = dir / "limited.log";
  argv.insert(argv.end(), {"path=" + path.string(), "count=" + std::to_string(lines)});
  Child child(argv);
  ASSERT_EQ(child.spawnError(), 0);
  EXPECT_TRUE(exitedCleanly(child.wait()));
  EXPECT_EQ(countsIn(path), (std::map<std::string, long>{{"w", lines}}));
}

TEST(FileExit, LineOfAGlobalsDestructorIsWritten) {
  const TempDir dir;
  const fs::path path = dir / "late.log";
  Child child(writerArgs({"path=" + path.string(), "count=3", "global=1"}));
  ASSERT_EQ(child.spawnError(), 0);
  EXPECT_TRUE(exitedCleanly(child.wait()));
  // The three numbered lines plus the one line logged under tag "g" while the program's globals
  // are destroyed, after main has ended.
  EXPECT_EQ(countsIn(path), (std::map<std::string, long>{{"g", 1}, {"w", 3}}));
}
