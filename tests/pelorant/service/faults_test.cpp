// The supervisor under faults: dying and stopped processes, reload storms,
// hostile PID files, awkward paths and permissions. Every wait is bounded.
#include <gtest/gtest.h>

#include "support/service.h"

using namespace testing_support;

namespace {

const fs::path demo = DEMO_EXE;
const fs::path service = SERVICE_EXE;

bool canRun(const std::string& command) {
  return std::system((command + " >/dev/null 2>&1").c_str()) == 0;
}

}  // namespace

// Also while the task is still starting: its program has been executed but
// none of its own code has run yet.
TEST(Faults, TaskEndsWhenItsDaemonIsKilled) {
  const struct {
    const fs::path& program;
    std::vector<std::string> args;
  } cases[] = {{demo, {}}, {service, {"slow-start"}}};
  for (const auto& [program, args] : cases) {
    SCOPED_TRACE(program.filename().string() + " " + (args.empty() ? "" : args[0]));
    ServiceCopy copy(program);
    ASSERT_TRUE(exitedWith(copy.master(args), 0));
    const pid_t daemon = copy.waitForDaemon();
    const pid_t task = copy.waitForTask(daemon);
    ASSERT_NE(task, 0);
    ::kill(daemon, SIGKILL);
    EXPECT_TRUE(reap(daemon).has_value());
    EXPECT_TRUE(waitUntil([&] { return !isRunning(task); }));
    EXPECT_FALSE(isWriteLocked(copy.pidFile()));

    // The next start launches a new daemon over the stale file.
    ASSERT_TRUE(exitedWith(copy.master(args), 0));
    EXPECT_TRUE(waitUntil([&] { return copy.recordedPid() != daemon; }));
    const pid_t next = copy.waitForDaemon();
    EXPECT_NE(next, 0);
    EXPECT_NE(next, daemon);
  }
}

TEST(Faults, LockIsReleasedWhileAnOrphanedTaskLivesOn) {
  ServiceCopy copy(service);
  ASSERT_TRUE(exitedWith(copy.master({"ignore-term"}), 0));
  const pid_t daemon = copy.waitForDaemon();
  const pid_t task = copy.waitForTask(daemon);
  ASSERT_NE(task, 0);
  ASSERT_TRUE(waitUntil([&] { return ignoresSignal(task, SIGTERM); }));
  // The task ignores SIGTERM, so a quit waits for it, as it should.
  ASSERT_EQ(::kill(daemon, SIGTERM), 0);
  EXPECT_FALSE(reap(daemon, 300ms).has_value());
  EXPECT_TRUE(isRunning(daemon));

  ::kill(daemon, SIGKILL);
  EXPECT_TRUE(reap(daemon).has_value());
  EXPECT_TRUE(isRunning(task));  // it ignored its daemon's death too
  EXPECT_FALSE(isWriteLocked(copy.pidFile()));
  std::string out;
  ASSERT_TRUE(exitedWith(copy.master({"-s", "reload"}, &out), 0));
  EXPECT_EQ(out, "Daemon process not found\n");
  killTree(task);
}

TEST(Faults, AReloadAfterAQuitDoesNotUndoIt) {
  ServiceCopy copy(service);
  auto daemon = foregroundDaemon(copy, "ignore-term");
  ASSERT_TRUE(daemon->readUntilContains("alive"));
  const pid_t task = childrenOf(daemon->pid()).at(0);
  ::kill(daemon->pid(), SIGTERM);  // the task ignores it, so the daemon waits
  ::kill(daemon->pid(), SIGHUP);
  EXPECT_FALSE(daemon->readUntilContains("daemon is stopped", 300ms));
  ::kill(task, SIGKILL);
  EXPECT_TRUE(exitedWith(daemon->finish(), 0));
  EXPECT_EQ(countOf(daemon->out, "Starting new task"), 1);
  EXPECT_NE(daemon->out.find("daemon is stopped, exit now"), std::string::npos);
}

TEST(Faults, StoppedTaskStillEndsOnReload) {
  for (const std::string mode : {"live", "return"}) {
    SCOPED_TRACE(mode);
    ServiceCopy copy(service);
    auto daemon = foregroundDaemon(copy, mode);
    // Stopped before its exec, the child would hold its daemon too: the
    // launch waits until the child has executed its program.
    const pid_t task = copy.waitForTask(daemon->pid());
    ASSERT_NE(task, 0);
    if (mode == "return") {
      ASSERT_TRUE(daemon->readUntilContains("daemon task is started"));
    }
    ::kill(task, SIGSTOP);
    ASSERT_TRUE(waitUntil([&] { return isStopped(task); }));
    ::kill(daemon->pid(), SIGHUP);
    ASSERT_TRUE(daemon->readUntil(
        [](const std::string& o) { return countOf(o, "Starting new task") == 2; }));
    EXPECT_FALSE(isRunning(task));
    ::kill(daemon->pid(), SIGTERM);
    EXPECT_TRUE(exitedWith(daemon->finish(), 0));
  }
}

// A running task is never sent SIGCONT, not even by the SIGHUPs that follow
// its SIGTERM: SIGCONT would cancel the stop that a tracer attaching to it
// waits for (a debugger, or a leak check at its exit), which then hangs.
TEST(Faults, OnlyAStoppedTaskIsContinued) {
  ServiceCopy copy(service);
  auto daemon = foregroundDaemon(copy, "count-cont");
  ASSERT_TRUE(daemon->readUntilContains("counting"));
  for (int i = 0; i < 3; ++i) ::kill(daemon->pid(), SIGHUP);
  ASSERT_TRUE(daemon->readUntilContains("SIGCONT after SIGTERM:")) << daemon->out;
  EXPECT_NE(daemon->out.find("SIGCONT after SIGTERM: 0\x1b[0m\n"), std::string::npos)
      << daemon->out;
  ::kill(daemon->pid(), SIGTERM);
  EXPECT_TRUE(exitedWith(daemon->finish(), 0));
}

TEST(Faults, ReloadStormLeavesOneTask) {
  ServiceCopy copy(demo);
  ASSERT_TRUE(exitedWith(copy.master({}), 0));
  const pid_t daemon = copy.waitForDaemon();
  ASSERT_NE(copy.waitForTask(daemon), 0);
  const std::string storm =
      "for i in $(seq 100); do kill -HUP " + std::to_string(daemon) + "; done";
  ASSERT_EQ(std::system(storm.c_str()), 0);
  // Once the storm is over exactly one task runs, and stays the only one.
  pid_t task = 0;
  ASSERT_TRUE(waitUntil([&] {
    const auto children = childrenOf(daemon);
    if (children.size() != 1) return false;
    task = children[0];
    std::this_thread::sleep_for(50ms);
    return childrenOf(daemon) == children;
  }));
  EXPECT_TRUE(isRunning(daemon));
  ASSERT_TRUE(exitedWith(copy.master({"-s", "quit"}), 0));
  EXPECT_TRUE(exitedWith(reap(daemon), 0));
  EXPECT_TRUE(waitUntil([&] { return !isRunning(task); }));
}

TEST(Faults, QuitDuringACrashLoopEndsAtOnce) {
  ServiceCopy copy(service);
  auto daemon = foregroundDaemon(copy, "exit");
  // The quit comes as the second relaunch is held back for most of a second.
  ASSERT_TRUE(daemon->readUntil(
      [](const std::string& o) { return countOf(o, "next task held back for ") >= 2; }));
  const auto quitAt = std::chrono::steady_clock::now();
  ::kill(daemon->pid(), SIGTERM);
  // Well inside that second: the quit did not wait it out. Timed to the
  // daemon's last line, not to its exit, which a leak check may make slow.
  ASSERT_TRUE(daemon->readUntilContains("daemon is stopped, exit now"));
  EXPECT_LT(std::chrono::steady_clock::now() - quitAt, 900ms);
  EXPECT_TRUE(exitedWith(daemon->finish(), 0));
}

TEST(Faults, HostilePidFilesSignalNothing) {
  if (!canRun("unshare --pid --fork --mount-proc true")) {
    GTEST_SKIP() << "cannot make a pid namespace here; these cases need one to be harmless";
  }
  // Each case runs in a fresh pid namespace beside a live `sleep`, so a
  // misdirected signal could hurt nothing outside it; the shell reports
  // whether the sleep and itself survived both commands.
  const std::string script = R"(
    sleep 30 & s=$!
    exe=$1; pidfile=$2; kind=$3; content=$4
    case $kind in
      text) printf '%s' "$content" > "$pidfile" ;;
      sleep) printf '%s' "$s" > "$pidfile" ;;
      self) printf '%s' "$$" > "$pidfile" ;;
      dead) true & d=$!; wait $d; printf '%s' "$d" > "$pidfile" ;;
      symlink) printf '%s' "$s" > "$pidfile.target"; ln -s "$pidfile.target" "$pidfile" ;;
      directory) mkdir "$pidfile" ;;
      big) head -c 10485760 /dev/zero | tr '\0' '7' > "$pidfile" ;;
      binary) printf '\001\377\000\2009' > "$pidfile" ;;
    esac
    "$exe" -s quit; "$exe" -s reload
    kill -0 $s && echo sleep-alive
    kill $s
  )";
  struct Case {
    std::string kind;
    std::string content;
  };
  const std::vector<Case> cases{
      {"text", ""},           {"text", "0"},     {"text", "-1"},
      {"text", "+5"},         {"text", " 5"},    {"text", "5x"},
      {"text", "4294967296"}, {"text", "1"},     {"text", "123456789012345678901234567890"},
      {"sleep", ""},          {"self", ""},      {"dead", ""},
      {"symlink", ""},        {"directory", ""}, {"big", ""},
      {"binary", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.kind + " " + c.content);
    ServiceCopy copy(demo);
    Child run({"/usr/bin/unshare", "--pid", "--fork", "--mount-proc", "--kill-child", "/bin/sh",
               "-c", script, "sh", copy.exe().string(), copy.pidFile().string(), c.kind, c.content},
              SpawnOptions{.env = {"PATH=/usr/bin:/bin"}});
    EXPECT_TRUE(exitedWith(run.finish(), 0));
    EXPECT_EQ(run.out, "Daemon process not found\nDaemon process not found\nsleep-alive\n");
  }
}

TEST(Faults, UnreadablePidFileMeansNoDaemon) {
  if (!canRun("setpriv --reuid=65534 --regid=65534 --clear-groups true")) {
    GTEST_SKIP() << "cannot run as an unprivileged user here (setpriv)";
  }
  ServiceCopy copy(demo);
  fs::permissions(copy.dir(), fs::perms(0755));
  Child unrelated(
      {"/usr/bin/setpriv", "--reuid=65534", "--regid=65534", "--clear-groups", "/bin/sleep", "30"});
  ASSERT_TRUE(waitUntil([&] { return statusField(unrelated.pid(), "Uid").starts_with("65534"); }));
  writeFile(copy.pidFile(), std::to_string(unrelated.pid()));
  fs::permissions(copy.pidFile(), fs::perms::owner_read | fs::perms::owner_write);
  Child master({"/usr/bin/setpriv", "--reuid=65534", "--regid=65534", "--clear-groups",
                copy.exe().string(), "-s", "quit"},
               SpawnOptions{.env = {"TZ=UTC"}});
  EXPECT_TRUE(exitedWith(master.finish(), 0));
  EXPECT_EQ(master.out, "Daemon process not found\n");
  EXPECT_TRUE(isRunning(unrelated.pid()));
}

TEST(Faults, AwkwardExecutablePaths) {
  const std::string name = "my demo;100%d-\xc3\xa9t\xc3\xa9";
  for (const std::string how : {"direct", "symlink", "relative"}) {
    SCOPED_TRACE(how);
    ServiceCopy copy(demo, name);
    SpawnOptions options{.env = {"TZ=UTC"}};
    std::string invoked = copy.exe().string();
    if (how == "symlink") {
      invoked = (copy.dir() / "link to it").string();
      fs::create_symlink(copy.exe(), invoked);
    }
    if (how == "relative") {
      invoked = "./" + name;
      options.cwd = copy.dir();
    }
    const auto master = [&](std::vector<std::string> argv) {
      argv.insert(argv.begin(), invoked);
      Child child(argv, options);
      EXPECT_TRUE(exitedWith(child.finish(), 0));
      return child.out;
    };
    EXPECT_EQ(master({}), "");
    const pid_t daemon = copy.waitForDaemon();
    ASSERT_NE(daemon, 0);  // its PID file lies beside the real file
    EXPECT_EQ(cmdlineOf(daemon), std::vector<std::string>{copy.exe().string()});
    const pid_t task = copy.waitForTask(daemon);
    EXPECT_NE(master({"-s", "reload"}).find("hangup"), std::string::npos);
    EXPECT_NE(copy.waitForTask(daemon, task), 0);
    EXPECT_NE(master({"-s", "quit"}).find("terminated"), std::string::npos);
    EXPECT_TRUE(exitedWith(reap(daemon), 0));
  }
}

TEST(Faults, MasterWithClosedStandardStreams) {
  ServiceCopy copy(demo);
  ASSERT_TRUE(exitedWith(copy.master({}, nullptr, nullptr, SpawnOptions{.closeStdout = true}), 0));
  const pid_t daemon = copy.waitForDaemon();
  ASSERT_NE(daemon, 0);
  EXPECT_EQ(readFile(copy.pidFile()), std::to_string(daemon));
  ASSERT_TRUE(exitedWith(
      copy.master({"-s", "quit"}, nullptr, nullptr, SpawnOptions{.closeStdout = true}), 0));
  EXPECT_TRUE(exitedWith(reap(daemon), 0));
}
