// The daemon as a service manager or a container runs it: in the
// foreground, telling a service manager of its state over NOTIFY_SOCKET,
// and as process 1 of its own PID namespace.
#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <map>
#include <optional>

#include "support/notify_receiver.h"
#include "support/service.h"

using namespace testing_support;

namespace {

TEST(ForegroundDaemon, TellsTheServiceManagerOfStartReloadAndStopAtAPathAndAnAbstractName) {
  ServiceCopy copy(SERVICE_EXE);
  for (const std::string& name :
       {(copy.dir() / "notify.sock").string(), uniqueName("@pelorant-manager")}) {
    SCOPED_TRACE(name);
    NotifyReceiver manager(name);
    ASSERT_TRUE(manager.bound()) << std::strerror(errno);
    Child daemon({copy.exe().string()},
                 {.env = {"_pelorant=p_daemon", "p_args=return", "NOTIFY_SOCKET=" + name}});

    ASSERT_TRUE(manager.awaitMessages({"READY=1"})) << daemon.out;
    // Sent once the task has been launched, not before.
    const pid_t first = copy.waitForTask(daemon.pid());
    ASSERT_NE(first, 0);
    EXPECT_EQ(environOf(first), copy.taskMarks());

    ::kill(daemon.pid(), SIGHUP);
    EXPECT_TRUE(manager.awaitMessages({"READY=1", "RELOADING=1", "READY=1"})) << daemon.out;
    const pid_t second = copy.waitForTask(daemon.pid(), first);
    ASSERT_NE(second, 0);
    EXPECT_EQ(environOf(second), copy.taskMarks());

    ::kill(daemon.pid(), SIGTERM);
    EXPECT_TRUE(exitedWith(daemon.finish(), 0)) << daemon.out;
    EXPECT_EQ(manager.messages(),
              (std::vector<std::string>{"READY=1", "RELOADING=1", "READY=1", "STOPPING=1"}));
  }
}

TEST(ForegroundDaemon, ReadyIsSentOnceTheTaskRunsAndOneReloadingPerReady) {
  ServiceCopy copy(SERVICE_EXE);
  NotifyReceiver manager(uniqueName("@pelorant-manager"));
  ASSERT_TRUE(manager.bound()) << std::strerror(errno);
  Child daemon({copy.exe().string()},
               {.env = {"_pelorant=p_daemon", "p_args=return", "NOTIFY_SOCKET=" + manager.name()}});
  ASSERT_TRUE(manager.awaitMessages({"READY=1"})) << daemon.out;
  // When READY=1 arrives, the task it announces exists.
  EXPECT_EQ(childrenOf(daemon.pid()).size(), 1U);
  const pid_t first = copy.waitForTask(daemon.pid());
  ASSERT_NE(first, 0);
  // SIGHUPs that come before the new task runs make one reload.
  for (int i = 0; i < 3; ++i) ::kill(daemon.pid(), SIGHUP);
  ASSERT_NE(copy.waitForTask(daemon.pid(), first), 0);
  ::kill(daemon.pid(), SIGTERM);
  EXPECT_TRUE(exitedWith(daemon.finish(), 0)) << daemon.out;
  const auto& sent = manager.messages();
  ASSERT_FALSE(sent.empty());
  EXPECT_EQ(sent.back(), "STOPPING=1");
  for (std::size_t i = 0; i + 1 < sent.size(); ++i) {
    EXPECT_EQ(sent[i], i % 2 == 0 ? "READY=1" : "RELOADING=1") << i;
  }
}

TEST(ForegroundDaemon, ADaemonLaunchedByAMasterTellsNothing) {
  // A master never passes the variable on, so a daemon it launches in the
  // background has none, whatever the master's environment holds.
  ServiceCopy copy(SERVICE_EXE);
  NotifyReceiver manager((copy.dir() / "notify.sock").string());
  ASSERT_TRUE(manager.bound()) << std::strerror(errno);
  const SpawnOptions withVariable{.env = {"PATH=/usr/bin:/bin", "NOTIFY_SOCKET=" + manager.name()}};
  ASSERT_TRUE(exitedWith(copy.master({"return"}, nullptr, nullptr, withVariable), 0));
  const pid_t daemon = copy.waitForDaemon();
  ASSERT_NE(daemon, 0);
  EXPECT_TRUE(exitedWith(copy.master({"-s", "reload"}, nullptr, nullptr, withVariable), 0));
  EXPECT_TRUE(exitedWith(copy.master({"-s", "quit"}, nullptr, nullptr, withVariable), 0));
  reap(daemon);
  EXPECT_EQ(manager.messages(), std::vector<std::string>{});
}

TEST(ForegroundDaemon, SigintKeepsItsDefaultActionOutsideProcessOne) {
  ServiceCopy copy(SERVICE_EXE);
  auto daemon = foregroundDaemon(copy, "return");
  ASSERT_NE(copy.waitForTask(daemon->pid()), 0) << daemon->out;
  ::kill(daemon->pid(), SIGINT);
  const auto status = daemon->finish();
  ASSERT_TRUE(status && WIFSIGNALED(*status)) << daemon->out;
  EXPECT_EQ(WTERMSIG(*status), SIGINT);
}

// Every process below `root`, zombies included, with its state letter.
std::map<pid_t, char> descendantsOf(pid_t root) {
  std::map<pid_t, pid_t> parents;
  std::map<pid_t, char> states;
  std::error_code error;
  for (const auto& entry : fs::directory_iterator("/proc", error)) {
    const std::string name = entry.path().filename().string();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    const pid_t pid = std::stoi(name);
    const std::string parent = statusField(pid, "PPid");
    const std::string state = statusField(pid, "State");
    if (parent.empty() || state.empty()) continue;
    parents[pid] = std::stoi(parent);
    states[pid] = state[0];
  }
  std::map<pid_t, char> found;
  for (const auto& [pid, parent] : parents) {
    for (pid_t up = parent; up > 1; up = parents.contains(up) ? parents[up] : 0) {
      if (up == root) {
        found[pid] = states[pid];
        break;
      }
    }
  }
  return found;
}

class ProcessOne : public testing::Test {
 protected:
  void SetUp() override {
    if (::getuid() != 0) GTEST_SKIP() << "a PID namespace of our own needs root";
    Child probe({unshare, "--pid", "--fork", "--mount-proc", "true"});
    if (!exitedWith(probe.finish(), 0)) {
      GTEST_SKIP() << "unshare cannot make a PID namespace here: " << probe.err;
    }
  }

  // The daemon as process 1 of a new PID namespace, which dies with it.
  std::unique_ptr<Child> daemonInNamespace(const ServiceCopy& copy, const std::string& args) {
    return std::make_unique<Child>(
        std::vector<std::string>{unshare, "--pid", "--fork", "--mount-proc", "--kill-child",
                                 copy.exe().string()},
        SpawnOptions{.env = {"_pelorant=p_daemon", "p_args=" + args}});
  }
  // The daemon's pid as this test sees it, once it runs as process 1.
  static pid_t daemonOf(const Child& namespaceStarter) {
    pid_t daemon = 0;
    waitUntil([&] {
      const auto children = childrenOf(namespaceStarter.pid());
      daemon = children.size() == 1 ? children[0] : 0;
      return daemon != 0 && statusField(daemon, "NSpid").ends_with("\t1");
    });
    return daemon;
  }
  // Once every orphan has ended: the task alone, not `previous`, below the
  // daemon, and no zombie.
  static pid_t onlyTheTask(pid_t daemon, pid_t previous = 0) {
    pid_t task = 0;
    const bool clean = waitUntil([&] {
      const auto below = descendantsOf(daemon);
      task = below.size() == 1 && below.begin()->second != 'Z' ? below.begin()->first : 0;
      return task != 0 && task != previous;
    });
    EXPECT_TRUE(clean) << "below the daemon: " << describe(descendantsOf(daemon));
    return task;
  }
  static std::string describe(const std::map<pid_t, char>& processes) {
    std::string text;
    for (const auto& [pid, state] : processes) text += std::to_string(pid) + ":" + state + " ";
    return text;
  }

  const std::string unshare = "/usr/bin/unshare";
};

TEST_F(ProcessOne, ReapsTheOrphansOfItsTasksReloadsAndStopsOnSigtermAndSigint) {
  for (const int stopSignal : {SIGTERM, SIGINT}) {
    SCOPED_TRACE(sigabbrev_np(stopSignal));
    ServiceCopy copy(SERVICE_EXE);
    auto starter = daemonInNamespace(copy, "orphans");
    const pid_t daemon = daemonOf(*starter);
    ASSERT_NE(daemon, 0) << starter->out << starter->err;
    ASSERT_TRUE(starter->readUntilContains("orphans left")) << starter->out;
    const pid_t first = onlyTheTask(daemon);
    // What process 1 blocks besides (SIGINT, SIGCHLD) stays its own.
    EXPECT_EQ(signalMask(first, "SigBlk"), 0U);

    ::kill(daemon, SIGHUP);
    ASSERT_TRUE(starter->readUntil([](const std::string& out) {
      return countOf(out, "orphans left") == 2;
    })) << starter->out;
    const pid_t second = onlyTheTask(daemon, first);
    EXPECT_NE(second, 0);

    ::kill(daemon, stopSignal);
    EXPECT_TRUE(exitedWith(starter->finish(), 0)) << starter->out << starter->err;
    // Both tasks ran their stop callback and ended with status 0.
    EXPECT_EQ(countOf(starter->out, "stop callback ran"), 2) << starter->out;
    EXPECT_EQ(countOf(starter->out, "ended: exit status 0"), 2) << starter->out;
    EXPECT_NE(starter->out.find("daemon is stopped"), std::string::npos) << starter->out;
  }
}

// Orphans that end while no task runs are reaped at once: here the task
// ended and every later launch fails, so the daemon only waits out its
// pace, for ever.
TEST_F(ProcessOne, ReapsOrphansWhileLaunchesFail) {
  ServiceCopy copy(SERVICE_EXE);
  auto starter = daemonInNamespace(copy, "orphans-exit");
  const pid_t daemon = daemonOf(*starter);
  ASSERT_NE(daemon, 0) << starter->out << starter->err;
  ASSERT_TRUE(starter->readUntilContains("orphans left")) << starter->out;
  // No program at its path any more: the next launches fail.
  fs::remove(copy.exe());
  ASSERT_TRUE(starter->readUntilContains("failed to start task")) << starter->out;
  // The orphan that ended 200 ms after the others, too, and no zombie.
  EXPECT_TRUE(waitUntil([&] { return descendantsOf(daemon).empty(); }))
      << "below the daemon: " << describe(descendantsOf(daemon));
  EXPECT_EQ(countOf(starter->out, "orphans left"), 1) << starter->out;

  ::kill(daemon, SIGTERM);
  EXPECT_TRUE(exitedWith(starter->finish(), 0)) << starter->out << starter->err;
}

// An orphan that ends while the daemon waits out its pace between two
// launches is reaped during that wait, not at the next launch. The test
// ends the orphan itself once the wait has begun; a loaded machine may end
// the wait first, which proves nothing either way.
TEST_F(ProcessOne, ReapsAnOrphanDuringThePauseBetweenLaunches) {
  using Clock = std::chrono::steady_clock;
  ServiceCopy copy(SERVICE_EXE);
  auto starter = daemonInNamespace(copy, "sleeper;keep-children");
  const pid_t daemon = daemonOf(*starter);
  ASSERT_NE(daemon, 0) << starter->out << starter->err;
  ASSERT_TRUE(starter->readUntilContains("next task held back")) << starter->out;
  // The task is reaped before the pause: the sleeper alone is left.
  const pid_t sleeper = onlyTheTask(daemon);
  ASSERT_NE(sleeper, 0);
  ASSERT_EQ(::kill(sleeper, SIGKILL), 0);

  // Each round looks at the processes first and at the output after, so
  // that output without a second launch means it had not begun when the
  // processes were seen.
  const auto relaunched = [&] {
    starter->readUntil([](const std::string&) { return false; }, 10ms);
    return countOf(starter->out, "Starting new task") >= 2;
  };
  std::optional<Clock::time_point> zombieSeen;
  Clock::time_point relaunchSeenAt;
  bool reapedInPause = false;
  bool relaunchSeen = false;
  waitUntil([&] {
    const auto below = descendantsOf(daemon);
    const auto found = below.find(sleeper);
    const bool gone = found == below.end();
    const bool zombie = !gone && found->second == 'Z';
    relaunchSeen = relaunched();
    relaunchSeenAt = Clock::now();
    if (relaunchSeen) return true;
    if (zombie && !zombieSeen) zombieSeen = Clock::now();
    reapedInPause = gone;
    return gone;
  });
  if (!reapedInPause) {
    ASSERT_TRUE(relaunchSeen) << "below the daemon: " << describe(descendantsOf(daemon));
    // A zombie left through much of the pause was not reaped in it.
    ASSERT_FALSE(zombieSeen && relaunchSeenAt - *zombieSeen > 500ms)
        << "the orphan stayed a zombie until the next launch:\n"
        << starter->out;
    GTEST_SKIP() << "the pause ended before the orphan's end was seen";
  }

  ::kill(daemon, SIGTERM);
  EXPECT_TRUE(exitedWith(starter->finish(), 0)) << starter->out << starter->err;
}

// As `docker exec` runs them: a master in the daemon's namespace signals it
// as process 1, from inside, where the kernel drops every signal that
// process 1 neither handles nor blocks.
TEST_F(ProcessOne, CommandsOfAMasterInsideTheNamespaceReachIt) {
  const std::string nsenter = "/usr/bin/nsenter";
  if (!fs::exists(nsenter)) GTEST_SKIP() << nsenter << " is not installed";
  ServiceCopy copy(SERVICE_EXE);
  auto starter = daemonInNamespace(copy, "return");
  const pid_t daemon = daemonOf(*starter);
  ASSERT_NE(daemon, 0) << starter->out << starter->err;
  const pid_t first = onlyTheTask(daemon);
  const auto inside = [&](const std::string& command) {
    Child master({nsenter, "--target", std::to_string(daemon), "--pid", "--mount",
                  copy.exe().string(), "-s", command},
                 {.env = {"PATH=/usr/bin:/bin"}});
    const auto status = master.finish();
    return std::make_pair(status, master.out + master.err);
  };

  const auto [statusEnd, status] = inside("status");
  EXPECT_TRUE(exitedWith(statusEnd, 0)) << status;
  EXPECT_NE(status.find("daemon pid: 1\n"), std::string::npos) << status;

  const auto [reloadEnd, reload] = inside("reload");
  EXPECT_TRUE(exitedWith(reloadEnd, 0)) << reload;
  EXPECT_NE(onlyTheTask(daemon, first), 0);

  // The namespace ends with its process 1, and the kernel kills what is
  // left in it: the quit's master may be killed before it sees the end.
  const auto [quitEnd, quit] = inside("quit");
  EXPECT_TRUE(exitedWith(quitEnd, 0) ||
              (quitEnd && WIFSIGNALED(*quitEnd) && WTERMSIG(*quitEnd) == SIGKILL))
      << quit;
  EXPECT_TRUE(exitedWith(starter->finish(), 0)) << starter->out;
  // Each task ends through its stop callback, or, when the daemon's SIGTERM
  // came before the task's own code ran (a quit right after the reload),
  // by that signal's default action.
  EXPECT_EQ(countOf(starter->out, "ended: exit status 0") +
                countOf(starter->out, "ended: killed by signal 15 (SIGTERM)"),
            2)
      << starter->out;
}

}  // namespace
