// The account and the limits a task runs with: switched to in its launch,
// checked before the start, refused with one line.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>
#include <set>

#include "support/other_account.h"
#include "support/service.h"

using namespace testing_support;

namespace {

// Tests how a task's account and resource limits take effect, by running copies of the service
// executable and reading the task's state back from the kernel. The arguments handed to the master
// choose the account or limit. The tests then find the daemon and its task by pid and compare the
// task's status fields, environment and limits with what was asked. Starts that must fail are
// judged by exit status, message and the absence of a PID file. Tests that switch to another
// account need root and are skipped otherwise.
const fs::path service = SERVICE_EXE;

// Order and repeats vanish, so the four ids of a Uid line (real, effective, saved, filesystem)
// give a set of one only when all four agree: "65534 65534 65534 65534" becomes {"65534"}. A
// single id left at 0 would make it two and fail the comparison.
std::set<std::string> words(const std::string& text) {
  std::set<std::string> found;
  std::istringstream in(text);
  for (std::string word; in >> word;) found.insert(word);
  return found;
}

// The service takes its first argument that is no option as its mode, so "live" must come before
// settings such as "user=nobody".
std::vector<std::string> withMode(std::vector<std::string> arguments) {
  arguments.insert(arguments.begin(), "live");
  return arguments;
}

// The line of /proc/PID/limits that starts with `name`, its columns
// squeezed to single blanks.
std::string limitLine(pid_t pid, const std::string& name) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/limits");
  for (std::string line; std::getline(in, line);) {
    if (!line.starts_with(name)) continue;
    std::istringstream columns(line.substr(name.size()));
    std::string squeezed;
    // The name is cut off first because it holds blanks itself; "Max open files   512   512
    // files" leaves "512 512 files", the soft limit, the hard one and the unit. A process that is
    // gone, or a name not listed, gives an empty string.
    for (std::string column; columns >> column;) squeezed += (squeezed.empty() ? "" : " ") + column;
    return squeezed;
  }
  return "";
}

std::string environmentValue(const std::vector<std::string>& environment, const std::string& name) {
  for (const auto& entry : environment) {
    if (entry.starts_with(name + "=")) return entry.substr(name.size() + 1);
  }
  // Tells a variable that is missing from one that is set but empty, which returns "".
  return "(unset)";
}

uid_t ownerOf(const fs::path& path) {
  struct stat status {};
  // A failed stat must not yield 0, which would pass for root; 12345 makes the comparison fail
  // instead.
  return ::stat(path.c_str(), &status) == 0 ? status.st_uid : 12345;
}

}  // namespace

TEST(TaskSetup, TaskRunsAsTheAccountItNames) {
  if (::geteuid() != 0) GTEST_SKIP() << "only root can launch a task as another account";
  struct Case {
    std::vector<std::string> arguments;
    std::string uids, gids;
    std::set<std::string> groups;
    std::string user, home, shell;  // "(unset)" for a group alone
    std::string capabilities;
  };
  const std::string none = "0000000000000000";
  const std::string nobodyHome = "/nonexistent", nologin = "/usr/sbin/nologin", unset = "(unset)";
  // clang-format off
  const std::vector<Case> cases{
      {{"user=nobody"},                "65534", "65534", {"65534"},        "nobody", nobodyHome, nologin, none},
      {{"user=65534"},                 "65534", "65534", {"65534"},        "nobody", nobodyHome, nologin, none},
      {{"user=nobody", "group=users"}, "65534", "100",   {"100", "65534"}, "nobody", nobodyHome, nologin, none},
      {{"group=100"},                  "0",     "100",   {"100"},          unset,    unset,      unset,   ""},
  };
  // clang-format on

  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.arguments));
    ServiceCopy copy(service);
    std::string out, err;
    ASSERT_TRUE(exitedWith(copy.master(withMode(c.arguments), &out, &err), 0)) << err;
    const pid_t daemon = copy.waitForDaemon();
    ASSERT_NE(daemon, 0);
    pid_t task = copy.waitForTask(daemon);
    // The first round looks at the task of the start, the second at the one launched after the
    // reload, so the account must be applied at each launch and not just the first.
    for (int round = 0; round < 2; ++round) {
      ASSERT_NE(task, 0);
      EXPECT_EQ(words(statusField(task, "Uid")), std::set<std::string>{c.uids});
      EXPECT_EQ(words(statusField(task, "Gid")), std::set<std::string>{c.gids});
      EXPECT_EQ(words(statusField(task, "Groups")), c.groups);
      EXPECT_EQ(statusField(task, "NoNewPrivs"), "1");
      // With a group alone the task keeps user 0, and its capabilities are then whatever the test
      // itself was run with, so that case leaves the field empty and skips the check.
      if (!c.capabilities.empty()) {
        EXPECT_EQ(statusField(task, "CapEff"), c.capabilities);
        EXPECT_EQ(statusField(task, "CapPrm"), c.capabilities);
      }
      const auto environment = environOf(task);
      EXPECT_EQ(environmentValue(environment, "USER"), c.user);
      EXPECT_EQ(environmentValue(environment, "LOGNAME"), c.user);
      EXPECT_EQ(environmentValue(environment, "HOME"), c.home);
      EXPECT_EQ(environmentValue(environment, "SHELL"), c.shell);
      // The daemon and its records stay root's.
      EXPECT_EQ(words(statusField(daemon, "Uid")), std::set<std::string>{"0"});
      EXPECT_EQ(ownerOf(copy.pidFile()), 0U);
      ASSERT_TRUE(exitedWith(copy.master({"-s", "reload"}), 0));
      // The old pid is passed along so that the next round does not examine the task being
      // replaced.
      task = copy.waitForTask(daemon, task);
    }
    ASSERT_TRUE(exitedWith(copy.master({"-s", "quit"}), 0));
    EXPECT_TRUE(exitedWith(reap(daemon), 0));
  }
}

// What it prints is captured as before, through the daemon's pipes.
TEST(TaskSetup, TheOutputOfATaskOfAnotherAccountIsCaptured) {
  if (::geteuid() != 0) GTEST_SKIP() << "only root can launch a task as another account";
  ServiceCopy copy(service);
  // A daemon started directly gets its arguments as one string, which the service splits at each
  // semicolon.
  auto daemon = foregroundDaemon(copy, "live;user=nobody;output=service");
  EXPECT_TRUE(daemon->readUntil([](const std::string& out) {
    return out.find("service.daemon : DEBUG - alive") != std::string::npos;
  })) << daemon->out;
  ::kill(daemon->pid(), SIGTERM);
  EXPECT_TRUE(exitedWith(daemon->finish(), 0)) << daemon->out;
}

// The task's bond to its daemon survives the change of user, which clears
// it in the kernel: a daemon killed with SIGKILL still takes it along.
TEST(TaskSetup, ATaskOfAnotherAccountEndsWithItsDaemon) {
  if (::geteuid() != 0) GTEST_SKIP() << "only root can launch a task as another account";
  ServiceCopy copy(service);
  ASSERT_TRUE(exitedWith(copy.master(withMode({"user=nobody"})), 0));
  const pid_t daemon = copy.waitForDaemon();
  const pid_t task = copy.waitForTask(daemon);
  ASSERT_NE(task, 0);
  ASSERT_EQ(::kill(daemon, SIGKILL), 0);
  reap(daemon);
  // The daemon is already reaped here, but the task's end is a separate event and may come a
  // little later, hence the wait.
  EXPECT_TRUE(waitUntil([&] { return !isRunning(task); })) << "the task outlived its daemon";
}

// Needs no root: a process may lower its own limits, and an infinite cpu limit is granted where
// the hard one is already unlimited.
TEST(TaskSetup, LimitsReachEveryTask) {
  ServiceCopy copy(service);
  ASSERT_TRUE(exitedWith(
      copy.master(withMode({"limit=nofile:512", "limit=core:0", "limit=cpu:infinity"})), 0));
  const pid_t daemon = copy.waitForDaemon();
  const pid_t task = copy.waitForTask(daemon);
  ASSERT_NE(task, 0);
  EXPECT_EQ(limitLine(task, "Max open files"), "512 512 files");
  EXPECT_EQ(limitLine(task, "Max core file size"), "0 0 bytes");
  EXPECT_EQ(limitLine(task, "Max cpu time"), "unlimited unlimited seconds");
  // The daemon's own are not the task's.
  EXPECT_NE(limitLine(daemon, "Max open files"), "512 512 files");
  ASSERT_TRUE(exitedWith(copy.master({"-s", "quit"}), 0));
}

TEST(TaskSetup, AStartThatCannotBeMadeFailsWithOneLine) {
  std::ifstream nrOpen("/proc/sys/fs/nr_open");
  uint64_t most = 0;
  nrOpen >> most;
  // The kernel refuses a hard nofile limit above nr_open even to root, so one more, such as
  // 1048577 for 1048576, fails with EPERM whoever runs the test.
  const std::string tooMany = std::to_string(most + 1);
  struct Case {
    std::vector<std::string> arguments;
    // 2 where the limit's text is itself wrong, 1 where the system does not know the account or
    // refuses the value.
    int status;
    std::string err;
  };
  const std::vector<Case> cases{
      {{"user=no-such-user"}, 1, "unknown user \"no-such-user\""},
      {{"group=no-such-group"}, 1, "unknown group \"no-such-group\""},
      // The id that would leave the daemon's own in place is none.
      {{"user=4294967295"}, 1, "unknown user \"4294967295\""},
      {{"group=4294967295"}, 1, "unknown group \"4294967295\""},
      {{"limit=files:10"},
       2,
       "unknown limit \"files\": the limits are nofile, nproc, core, as, cpu, fsize, memlock, "
       "stack"},
      {{"limit=nofile:many"},
       2,
       "limit nofile: \"many\" is neither a whole number nor \"infinity\""},
      {{"limit=nofile:-1"}, 2, "limit nofile: \"-1\" is neither a whole number nor \"infinity\""},
      {{"limit=nofile:" + tooMany},
       1,
       "limit nofile " + tooMany + " refused: Operation not permitted"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.arguments));
    ServiceCopy copy(service);
    std::string out, err;
    EXPECT_TRUE(exitedWith(copy.master(withMode(c.arguments), &out, &err), c.status));
    // Compared whole, so any further output on standard error fails the case too.
    EXPECT_EQ(err, "cannot start the daemon: " + c.err + "\n");
    EXPECT_FALSE(fs::exists(copy.pidFile()));
    // A daemon started directly says the same in its log.
    std::string joined = "live";
    for (const auto& argument : c.arguments) joined += ";" + argument;
    auto daemon = foregroundDaemon(copy, joined);
    EXPECT_TRUE(exitedWith(daemon->finish(), c.status));
    EXPECT_NE(daemon->out.find("cannot start the daemon: " + c.err), std::string::npos)
        << daemon->out;
    EXPECT_FALSE(fs::exists(copy.pidFile()));
  }
}

TEST(TaskSetup, ADaemonNotRunByRootTakesNoOtherAccount) {
  if (!mayActAsOtherAccount()) GTEST_SKIP() << "setpriv cannot act as user 65534 here";
  ServiceCopy copy(service);
  // The other account needs search permission on the directory to reach the executable inside it.
  fs::permissions(copy.dir(),
                  fs::perms::owner_all | fs::perms::others_exec | fs::perms::group_exec);
  Child master(joined(asOtherAccount, {copy.exe().string(), "live", "user=root"}),
               SpawnOptions{.env = {"PATH=/usr/bin:/bin"}});
  // The user root exists, so this refusal comes from the daemon's lack of privilege and not from
  // an unknown name.
  EXPECT_TRUE(exitedWith(master.finish(), 1));
  EXPECT_EQ(master.err,
            "cannot start the daemon: cannot run the task as user \"root\": only a daemon run by "
            "root can\n");
  EXPECT_FALSE(fs::exists(copy.pidFile()));
}
