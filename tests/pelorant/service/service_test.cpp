// The real programs in their three roles, each run from a temporary copy of
// its executable.
#include "support/service.h"

#include <gtest/gtest.h>

#include <regex>

using namespace testing_support;

namespace {

// Most tests run the demo program. The service program is for tests that need a task of a certain
// behaviour, picked by its argument: "return" leaves its start function, "exit" dies young, "live"
// reports itself alive and stays. ServiceCopy gives each test its own executable and pid file, so
// daemons of different tests do not meet.
const fs::path demo = DEMO_EXE;
const fs::path service = SERVICE_EXE;

// One whole DEBUG line of the daemon, colour codes and final newline included, with the message as
// group 1. The dot matches no newline, so output of two lines cannot pass as one.
const std::regex debugLine(
    "\x1b\\[1;34m\\[\\d{4}-\\d\\d-\\d\\d \\d\\d:\\d\\d:\\d\\d\\] daemon : DEBUG - (.*)\x1b\\[0m\n");

// Returns the message of a single log line. Output of another shape comes back wrapped in a note
// instead, so the caller's EXPECT_EQ fails and shows what was really printed.
std::string debugMessage(const std::string& output) {
  std::smatch match;
  return std::regex_match(output, match, debugLine) ? match[1].str()
                                                    : "(not one line: " + output + ")";
}

}  // namespace

TEST(Service, StartReloadQuitLifecycle) {
  ServiceCopy copy(demo);
  std::string out;
  ASSERT_TRUE(exitedWith(copy.master({}, &out), 0));
  EXPECT_EQ(out, "");  // a start prints nothing
  const pid_t daemon = copy.waitForDaemon();
  ASSERT_TRUE(isRunning(daemon));
  // The file holds the bare digits with no newline, and the reader is as strict:
  // StalePidFilesMeanNoDaemon has "123\n" count as no daemon.
  EXPECT_EQ(readFile(copy.pidFile()), std::to_string(daemon));
  EXPECT_EQ(fs::status(copy.pidFile()).permissions(),
            fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read |
                fs::perms::others_read);

  // A second start finds the living daemon, reports it and still exits with 0, so starting twice
  // is no error for a script.
  ASSERT_TRUE(exitedWith(copy.master({}, &out), 0));
  EXPECT_EQ(out, "daemon is running with pid: " + std::to_string(daemon) + "\n");

  pid_t task = copy.waitForTask(daemon);
  for (int round = 0; round < 3; ++round) {
    SCOPED_TRACE(round);
    ASSERT_TRUE(exitedWith(copy.master({"-s", "reload"}, &out), 0));
    EXPECT_EQ(debugMessage(out), "Send signal: " + std::to_string(daemon) + " hangup");
    // The last task's pid goes in so that the wait is for its successor; 0 would mean that none
    // came.
    const pid_t next = copy.waitForTask(daemon, task);
    ASSERT_NE(next, 0);
    // The old task must be gone by the time the new one is seen. Together with the single child
    // below, this shows that a reload replaces the task and does not add one.
    EXPECT_FALSE(isRunning(task));
    EXPECT_EQ(childrenOf(daemon).size(), 1U);
    task = next;
  }
  // Three reloads later the same daemon is still on record: a reload changes the task's pid, not
  // the daemon's.
  EXPECT_EQ(copy.recordedPid(), daemon);

  // The flag is also taken with two dashes and with its value after an equals sign.
  ASSERT_TRUE(exitedWith(copy.master({"--s=quit"}, &out), 0));
  EXPECT_EQ(debugMessage(out), "Send signal: " + std::to_string(daemon) + " terminated");
  // The master has long exited, and the daemon is by now a child of the test process, which is why
  // the test can reap it and see its exit status.
  EXPECT_TRUE(exitedWith(reap(daemon), 0));
  EXPECT_FALSE(isRunning(task));
  EXPECT_EQ(copy.recordedPid(), daemon);  // the file stays

  // The pid file still names the ended daemon, so the answer has to come from looking for the
  // process and not from the file being there. Finding none is reported with status 0.
  ASSERT_TRUE(exitedWith(copy.master({"-s", "quit"}, &out), 0));
  EXPECT_EQ(out, "Daemon process not found\n");
  ASSERT_TRUE(exitedWith(copy.master({"-s", "reload"}, &out), 0));
  EXPECT_EQ(out, "Daemon process not found\n");
}

TEST(Service, MasterCommandsAndOptionErrors) {
  ServiceCopy copy(demo);
  const std::string usage =
      "Usage of " + copy.exe().string() +
      ":\n  -s string\n    \tsend signal to daemon. support: reload, quit and status\n"
      "  -version\n    \tprint the version and exit\n";
  // A wrong command is reported twice: a short fixed line on standard output and this text, which
  // names the command as it was typed, on standard error.
  const auto unknown = [](const std::string& name) {
    return "unknown command \"" + name + "\" for -s: the commands are reload, quit and status\n";
  };
  struct Case {
    std::vector<std::string> arguments;
    int status;
    std::string out;
    std::string err;
  };
  // Commands match exactly, so another case ("QUIT") or a prefix ("stat") is refused with status
  // 2, as are malformed flags. Asking for help prints the same usage on standard error but ends
  // with 0. The version flag wins over a command given with it: no quit is tried, or its "not
  // found" line would show.
  const std::vector<Case> cases{
      {{"-s", "Reload"}, 2, "Not supported signal\n", unknown("Reload")},
      {{"-s", "QUIT"}, 2, "Not supported signal\n", unknown("QUIT")},
      {{"-s=stop"}, 2, "Not supported signal\n", unknown("stop")},
      {{"-s", "stat"}, 2, "Not supported signal\n", unknown("stat")},
      {{"-version"}, 0, copy.exe().filename().string() + " (pelorant " PELORANT_VERSION ")\n", ""},
      {{"--version", "-s", "quit"},
       0,
       copy.exe().filename().string() + " (pelorant " PELORANT_VERSION ")\n",
       ""},
      {{"-s", "quit"}, 0, "Daemon process not found\n", ""},
      {{"-x"}, 2, "", "flag provided but not defined: -x\n" + usage},
      {{"-s"}, 2, "", "flag needs an argument: -s\n" + usage},
      {{"---s"}, 2, "", "bad flag syntax: ---s\n" + usage},
      {{"-h"}, 0, "", usage},
      {{"--help"}, 0, "", usage},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.arguments));
    std::string out, err;
    EXPECT_TRUE(exitedWith(copy.master(c.arguments, &out, &err), c.status));
    EXPECT_EQ(out, c.out);
    EXPECT_EQ(err, c.err);
  }
  EXPECT_FALSE(fs::exists(copy.pidFile()));  // none of these started a daemon
}

TEST(Service, ArgumentsTravelToTheTask) {
  // pArgs is the argument list joined with semicolons, as the daemon carries it in its
  // environment; taskArguments is what the task gets once that string has been split again.
  struct Case {
    std::vector<std::string> arguments;
    std::string pArgs;
    std::vector<std::string> taskArguments;
  };
  // Joining loses some detail, and these rows fix what comes out. One empty argument joins to "",
  // the same as no arguments, so the task gets none; two join to ";" and come back as two. "a;b"
  // arrives as "a" and "b". After "x" or "--" the master reads no more flags, so "-s quit" there
  // starts a daemon and is passed on. An empty command also means a start.
  const std::vector<Case> cases{
      {{}, "", {}},
      {{""}, "", {}},
      {{"", ""}, ";", {"", ""}},
      {{"a;b"}, "a;b", {"a", "b"}},
      {{"x", "-s", "quit"}, "x;-s;quit", {"x", "-s", "quit"}},
      {{"-s="}, "-s=", {"-s="}},
      {{"-s", ""}, "-s;", {"-s", ""}},
      {{"--", "-s", "quit"}, "--;-s;quit", {"--", "-s", "quit"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.arguments));
    ServiceCopy copy(demo);
    std::string out;
    ASSERT_TRUE(exitedWith(copy.master(c.arguments, &out), 0));
    EXPECT_EQ(out, "");
    const pid_t daemon = copy.waitForDaemon();
    ASSERT_NE(daemon, 0);
    // The whole environment is compared, so a variable inherited from the master would fail the
    // test as surely as a wrong mark.
    EXPECT_EQ(environOf(daemon),
              (std::vector<std::string>{"_pelorant=p_daemon", "p_args=" + c.pArgs}));
    // The daemon's command line is the path alone, since the arguments travel in p_args; only the
    // task shows them on its own command line.
    EXPECT_EQ(cmdlineOf(daemon), std::vector<std::string>{copy.exe().string()});
    const pid_t task = copy.waitForTask(daemon);
    std::vector<std::string> expected{copy.exe().string()};
    expected.insert(expected.end(), c.taskArguments.begin(), c.taskArguments.end());
    EXPECT_EQ(cmdlineOf(task), expected);
    EXPECT_EQ(environOf(task), copy.taskMarks());
  }
}

// Started from a shell that ignores SIGHUP, blocks SIGTERM and leaks a
// descriptor, the daemon and its task still start clean.
TEST(Service, LaunchedProcessesStartClean) {
  ServiceCopy copy(demo);
  // Ignored signals, the signal mask and open descriptors all survive fork and exec. Unless the
  // launch resets them, a daemon started this way would pass them on to its task.
  SpawnOptions options;
  options.env = {"PATH=/usr/bin:/bin", "HOME=/root", "TZ=UTC", "LANG=C"};
  options.ignored = {SIGHUP};
  options.blocked = {SIGTERM};
  options.extraDescriptor = true;
  ASSERT_TRUE(exitedWith(copy.master({}, nullptr, nullptr, options), 0));
  const pid_t daemon = copy.waitForDaemon();
  const pid_t task = copy.waitForTask(daemon);
  ASSERT_NE(task, 0);

  for (int fd : {0, 1, 2}) EXPECT_EQ(fdTarget(daemon, fd), "/dev/null") << fd;
  EXPECT_EQ(fdTarget(task, 0), "/dev/null");
  // A sanitizer's runtime may hold a file open for a moment while the task
  // starts; a leaked descriptor stays.
  EXPECT_TRUE(waitUntil([&] {
    return descriptorsOf(task) == std::set<int>{0, 1, 2};
  })) << ::testing::PrintToString(descriptorsOf(task));
  // The daemon's own descriptors may take the number 7; the leaked one,
  // the null device, never reaches it.
  EXPECT_NE(fdTarget(daemon, 7), "/dev/null");
  // Signals 32 and 33 belong to the C library, which handles them itself.
  constexpr uint64_t standardSignals = (uint64_t{1} << 31) - 1;
  EXPECT_EQ(signalMask(task, "SigBlk"), 0U);
  // In these masks signal n is bit n - 1, so standardSignals, with bits 0 to 30 set, covers
  // signals 1 to 31 and leaves out 32 and 33.
  EXPECT_EQ(signalMask(task, "SigIgn") & standardSignals, 0U);
  EXPECT_EQ(signalMask(daemon, "SigIgn") & standardSignals, 0U);
  // The daemon's own mask keeps its two command signals and SIGCHLD, which
  // its loop reads from a descriptor.
  EXPECT_EQ(signalMask(daemon, "SigBlk"), bitOf(SIGHUP) | bitOf(SIGTERM) | bitOf(SIGCHLD));
}

TEST(Service, StalePidFilesMeanNoDaemon) {
  // A living process that is no daemon of this copy stands for a recycled pid. Quit must not
  // signal it, which the last line of the test checks.
  Child unrelated({"/bin/sleep", "600"});
  // Each entry must be refused before it gets near kill(), where 0 means the caller's process
  // group and -1 every process it may signal. The last number is above the highest pid Linux gives
  // out.
  const std::vector<std::string> contents{
      "", "0", "-1", "abc", "123\n", " 5", std::to_string(unrelated.pid()), "999999999",
  };
  for (const auto& content : contents) {
    SCOPED_TRACE(::testing::PrintToString(content));
    ServiceCopy copy(demo);
    writeFile(copy.pidFile(), content);
    std::string out;
    ASSERT_TRUE(exitedWith(copy.master({"-s", "quit"}, &out), 0));
    EXPECT_EQ(out, "Daemon process not found\n");
    // A stale file does not block a start either: the new daemon overwrites it with its own pid.
    ASSERT_TRUE(exitedWith(copy.master({}, &out), 0));
    EXPECT_EQ(out, "");
    const pid_t daemon = copy.waitForDaemon();
    EXPECT_NE(daemon, 0);
    EXPECT_EQ(readFile(copy.pidFile()), std::to_string(daemon));
  }
  EXPECT_TRUE(isRunning(unrelated.pid()));
}

TEST(Service, OneDaemonPerPidFile) {
  ServiceCopy copy(demo);
  ASSERT_TRUE(exitedWith(copy.master({}), 0));
  const pid_t daemon = copy.waitForDaemon();
  ASSERT_NE(daemon, 0);

  // Started directly in the daemon role, this one has no master to look for a running daemon
  // first, so the daemon's own check has to stop it.
  auto second = foregroundDaemon(copy);
  const auto status = second->finish();
  EXPECT_TRUE(exitedWith(status, 1));
  EXPECT_NE(second->out.find("\x1b[1;31m"), std::string::npos);
  EXPECT_NE(second->out.find("daemon : ERROR - daemon is already running with pid: " +
                             std::to_string(daemon) + "\x1b[0m\n"),
            std::string::npos)
      << second->out;
  // The check comes before the first launch, so the losing daemon never starts a second task
  // beside the running one.
  EXPECT_EQ(second->out.find("Starting new task"), std::string::npos);
  EXPECT_EQ(copy.recordedPid(), daemon);
}

TEST(Service, MastersStartedTogetherLeaveOneDaemon) {
  ServiceCopy copy(demo);
  // All twenty are started before the first is waited for, so that their starts overlap and race
  // for the pid file.
  std::vector<std::unique_ptr<Child>> masters;
  for (int i = 0; i < 20; ++i) {
    masters.push_back(std::make_unique<Child>(std::vector<std::string>{copy.exe().string()},
                                              SpawnOptions{.env = {"TZ=UTC"}}));
  }
  for (auto& m : masters) EXPECT_TRUE(exitedWith(m->finish(), 0));
  // Each master returned once a daemon had recorded itself: its own, or the
  // one that won the race, which it reports as a second start does.
  const pid_t daemon = copy.recordedPid();
  ASSERT_TRUE(isRunning(daemon));
  for (auto& m : masters) {
    const std::string running = "daemon is running with pid: " + std::to_string(daemon) + "\n";
    EXPECT_TRUE(m->out.empty() || m->out == running) << m->out;
    EXPECT_EQ(m->err, "");
  }
  ASSERT_EQ(copy.waitForDaemon(), daemon);
  // Daemons that lost the race end by themselves.
  EXPECT_TRUE(waitUntil([&] {
    int daemons = 0;
    for (pid_t child : childrenOf(::getpid())) {
      // Daemons that lost and have not ended yet are also children of this process. The exact
      // environment tells daemons apart from other children, and the count must fall to one.
      if (environOf(child) == std::vector<std::string>{"_pelorant=p_daemon", "p_args="}) ++daemons;
    }
    return daemons == 1;
  }));
  EXPECT_EQ(childrenOf(daemon).size(), 1U);
  EXPECT_EQ(copy.recordedPid(), daemon);
}

TEST(Service, KilledTaskIsRelaunched) {
  ServiceCopy copy(demo);
  ASSERT_TRUE(exitedWith(copy.master({}), 0));
  const pid_t daemon = copy.waitForDaemon();
  const pid_t task = copy.waitForTask(daemon);
  ASSERT_NE(task, 0);
  ::kill(task, SIGKILL);
  // Nobody asked for a reload here: the daemon has to notice the end of its task by itself and
  // launch another under the same daemon pid.
  const pid_t next = copy.waitForTask(daemon, task);
  EXPECT_NE(next, 0);
  EXPECT_EQ(copy.recordedPid(), daemon);
}

TEST(Service, HeartbeatShowsTheDaemonPid) {
  ServiceCopy copy(demo);
  auto daemon = foregroundDaemon(copy);
  ASSERT_TRUE(daemon->readUntilContains("task running:"));
  // Groups are the full time, its seconds, the role and the message. The message stops at a
  // newline or an escape character, so a match cannot run on into the next line.
  const std::regex line(
      "\x1b\\[1;34m\\[(\\d{4}-\\d\\d-\\d\\d \\d\\d:\\d\\d:(\\d\\d))\\] (\\w+) : DEBUG - "
      "([^\n\x1b]*)"
      "\x1b\\[0m\n");
  std::vector<std::smatch> lines;
  for (std::sregex_iterator it(daemon->out.begin(), daemon->out.end(), line), end; it != end;
       ++it) {
    // A stored match points into daemon->out, so lines may be used only until the next read
    // appends to that string.
    lines.push_back(*it);
  }
  ASSERT_EQ(lines.size(), 2U) << daemon->out;
  EXPECT_EQ(lines[0][3], "daemon");
  EXPECT_EQ(lines[0][4], "Starting new task");
  EXPECT_EQ(lines[1][3], "task");
  EXPECT_EQ(lines[1][4], "task running: " + std::to_string(daemon->pid()));
  // The first heartbeat comes a second after the task starts.
  const int started = std::stoi(lines[0][2]);
  const int beat = std::stoi(lines[1][2]);
  // Seconds wrap at the minute: a start at 59 and a beat at 0 give (0 - 59 + 60) % 60 = 1. A wait
  // of a full second crosses at least one second boundary, so the difference cannot be 0.
  EXPECT_GE((beat - started + 60) % 60, 1);

  ::kill(daemon->pid(), SIGHUP);
  ASSERT_TRUE(
      daemon->readUntil([](const std::string& o) { return countOf(o, "task running: ") >= 2; }));
  EXPECT_EQ(countOf(daemon->out, "Starting new task"), 2);
  EXPECT_EQ(countOf(daemon->out, "task running: " + std::to_string(daemon->pid())), 2);

  // Without the pid file the heartbeat shows 0, so the task looks the pid up again for each beat
  // and does not keep the one it began with. The colour code in the expected text makes sure that
  // 0 is the whole number.
  fs::remove(copy.pidFile());
  ASSERT_TRUE(daemon->readUntilContains("task running: 0\x1b[0m\n"));

  ::kill(daemon->pid(), SIGTERM);
  EXPECT_TRUE(exitedWith(daemon->finish(), 0));
  EXPECT_NE(daemon->out.find("daemon : DEBUG - daemon is stopped, exit now\x1b[0m\n"),
            std::string::npos);
}

TEST(Service, TaskRoleCallsStopWhenItsStartReturns) {
  ServiceCopy copy(service);
  // The mark in the environment alone picks the role, so the task runs here with no daemon above
  // it and its signals come straight from the test.
  Child task({copy.exe().string(), "return"}, SpawnOptions{.env = {"_pelorant=p_dtask"}});
  ASSERT_TRUE(task.readUntilContains("daemon task is started"));
  ::kill(task.pid(), SIGTERM);
  EXPECT_TRUE(exitedWith(task.finish(), 0));
  EXPECT_NE(task.out.find("\x1b[1;32m"), std::string::npos);
  const auto started = task.out.find("daemon : INFO - daemon task is started\x1b[0m\n");
  const auto stopping = task.out.find("daemon : INFO - daemon task will be stopped\x1b[0m\n");
  const auto stopped = task.out.find("stop callback ran");
  EXPECT_NE(started, std::string::npos);
  EXPECT_LT(started, stopping);
  EXPECT_LT(stopping, stopped);
  // A missing text has position npos, the largest value, so the comparison above would pass
  // without the callback's line. This check closes that gap.
  EXPECT_NE(stopped, std::string::npos) << task.out;
}

TEST(Service, TasksThatDieYoungAreRelaunchedAtAPace) {
  ServiceCopy copy(service);
  auto daemon = foregroundDaemon(copy, "exit");
  // The clock starts after the daemon does, so the span measured may come out slightly shorter
  // than the two pauses; the limit below leaves room for that.
  const auto begin = std::chrono::steady_clock::now();
  ASSERT_TRUE(
      daemon->readUntil([](const std::string& o) { return countOf(o, "Starting new task") >= 3; }));
  // Three launches need at least two full pauses.
  EXPECT_GE(std::chrono::steady_clock::now() - begin, 1900ms);

  // A quit during the pause ends the daemon at once, launching nothing. It
  // comes as the pause begins, and is timed to the daemon's last line: a
  // leak check at exit may be slow.
  ASSERT_TRUE(daemon->readUntil(
      [](const std::string& o) { return countOf(o, "next task held back for ") >= 3; }));
  const int launches = countOf(daemon->out, "Starting new task");
  const auto quitAt = std::chrono::steady_clock::now();
  ::kill(daemon->pid(), SIGTERM);
  ASSERT_TRUE(daemon->readUntilContains("daemon is stopped, exit now"));
  // The limit is shorter than one pause, two of which take at least 1900 ms above, so a daemon
  // that slept its pause out before looking at the signal would fail.
  EXPECT_LT(std::chrono::steady_clock::now() - quitAt, 900ms);
  EXPECT_TRUE(exitedWith(daemon->finish(), 0));
  // One more launch is allowed because the pause may end between the count and the signal's
  // arrival.
  EXPECT_LE(countOf(daemon->out, "Starting new task"), launches + 1);
}

TEST(Service, ReloadRelaunchesAtOnce) {
  ServiceCopy copy(service);
  auto daemon = foregroundDaemon(copy, "live");
  ASSERT_TRUE(daemon->readUntilContains("alive"));
  // The first launch is already in the output, so round 2 is the first reload. Each must show its
  // launch within 500 ms, less than the pause for tasks that die young: that pace must not slow a
  // reload down.
  for (int round = 2; round <= 6; ++round) {
    ::kill(daemon->pid(), SIGHUP);
    ASSERT_TRUE(daemon->readUntil(
        [&](const std::string& o) { return countOf(o, "Starting new task") == round; }, 500ms))
        << daemon->out;
  }
  ::kill(daemon->pid(), SIGTERM);
  EXPECT_TRUE(exitedWith(daemon->finish(), 0));
}

TEST(Service, TaskThatCannotBeLaunchedIsRetriedAndLogged) {
  ServiceCopy copy(service);
  auto daemon = foregroundDaemon(copy, "live");
  ASSERT_TRUE(daemon->readUntilContains("alive"));
  // The running daemon and task keep their deleted program, but the next exec finds no file.
  // Killing the task then forces that launch, and a second error line proves that the daemon tries
  // again and does not give up.
  fs::remove(copy.exe());
  for (pid_t task : childrenOf(daemon->pid())) ::kill(task, SIGKILL);
  ASSERT_TRUE(daemon->readUntil([](const std::string& o) {
    return countOf(o, "ERROR - failed to start task: No such file or directory") >= 2;
  }));
  ::kill(daemon->pid(), SIGTERM);
  EXPECT_TRUE(exitedWith(daemon->finish(1000ms), 0));
}

TEST(Service, QuitBeforeTheFirstTaskIsServed) {
  ServiceCopy copy(demo);
  // Blocked at the start, the signal waits for the daemon's listener.
  auto daemon = foregroundDaemon(copy, "", SpawnOptions{.blocked = {SIGTERM, SIGHUP}});
  ::kill(daemon->pid(), SIGTERM);
  // The blocked mask survives exec, so the early SIGTERM stays pending. Unblocked, it could end
  // the daemon by its default action before the listener is ready, and the status would be a
  // signal and not 0.
  EXPECT_TRUE(exitedWith(daemon->finish(), 0));
  EXPECT_NE(daemon->out.find("daemon is stopped, exit now"), std::string::npos);
}

TEST(Service, DaemonWithClosedStandardStreams) {
  ServiceCopy copy(demo);
  auto daemon = foregroundDaemon(copy, "", SpawnOptions{.closeStdout = true});
  ASSERT_TRUE(waitUntil([&] { return childrenOf(daemon->pid()).size() == 1; }));
  // With descriptor 1 closed, the next file opened would get that number and receive the log
  // lines. The null device has to take the place first.
  EXPECT_EQ(fdTarget(daemon->pid(), 1), "/dev/null");
  ::kill(daemon->pid(), SIGHUP);  // logs through descriptor 1
  ASSERT_TRUE(waitUntil([&] { return childrenOf(daemon->pid()).size() == 1; }));
  // Had the log gone into the pid file by way of descriptor 1, its content would no longer be the
  // bare pid.
  EXPECT_EQ(readFile(copy.pidFile()), std::to_string(daemon->pid()));
}

TEST(Service, MasterWorksWithAClosedOutputPipe) {
  ServiceCopy copy(demo);
  ASSERT_TRUE(exitedWith(copy.master({}), 0));
  const pid_t daemon = copy.waitForDaemon();
  ASSERT_NE(daemon, 0);
  // Writing to a pipe with no reader raises SIGPIPE, which kills by default. Status 0 shows that
  // the master outlives its failed log line, and the daemon's end below shows that the signal was
  // sent all the same.
  EXPECT_TRUE(exitedWith(
      copy.master({"-s", "quit"}, nullptr, nullptr, SpawnOptions{.stdoutToClosedPipe = true}), 0));
  EXPECT_TRUE(exitedWith(reap(daemon), 0));
}
