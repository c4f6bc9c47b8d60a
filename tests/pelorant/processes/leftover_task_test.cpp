// Tasks that outlived their daemon: which processes the next daemon of the
// service takes for them, and how it ends them whatever the record, the
// executable's path and the stop deadline, while it serves its commands.
#include "processes/leftover_task.h"

#include <gtest/gtest.h>
#include <sys/wait.h>

#include <map>

#include "processes/process_identity.h"
#include "support/other_account.h"
#include "support/service.h"

using namespace testing_support;
namespace pd = pelorant::detail;

namespace {

const fs::path service = SERVICE_EXE;

// The daemon role of `executable` in the foreground, with these arguments,
// as the account `user` runs it (none: this one).
std::unique_ptr<Child> daemonOf(const fs::path& executable, const std::string& arguments,
                                const std::vector<std::string>& user = {}) {
  return std::make_unique<Child>(
      joined(user, {executable.string()}),
      SpawnOptions{.env = {"_pelorant=p_daemon", "p_args=" + arguments}});
}

// Its task, once it ignores SIGTERM; 0 when none came.
pid_t taskIgnoringTerm(pid_t daemon) {
  pid_t task = 0;
  waitUntil([&] {
    const auto children = childrenOf(daemon);
    task = children.size() == 1 ? children[0] : 0;
    return task != 0 && ignoresSignal(task, SIGTERM);
  });
  return task;
}

// Kills the daemon as SIGKILL would in production, leaving its task.
void killDaemon(Child& daemon, pid_t task) {
  ASSERT_EQ(::kill(daemon.pid(), SIGKILL), 0);
  ASSERT_TRUE(daemon.awaitEnd());
  ASSERT_TRUE(isRunning(task));
}

// The next daemon's lines about the task an earlier one left, in order,
// before its own first launch.
void expectEnded(Child& next, pid_t leftover, const std::string& grace) {
  ASSERT_TRUE(next.readUntilContains("Starting new task", 20000ms)) << next.out;
  const std::string id = "task " + std::to_string(leftover);
  std::size_t at = 0;
  for (const auto& line :
       {"WARN - " + id + " of an earlier daemon still runs: sending SIGTERM",
        "WARN - " + id + " has not ended " + grace + " after SIGTERM: sending SIGKILL",
        "INFO - " + id + " of an earlier daemon has ended", std::string("Starting new task")}) {
    const auto found = next.out.find(line, at);
    ASSERT_NE(found, std::string::npos) << line << "\n" << next.out;
    at = found;
  }
  const auto end = reap(leftover);
  ASSERT_TRUE(end);
  EXPECT_TRUE(WIFSIGNALED(*end) && WTERMSIG(*end) == SIGKILL);
  // Its own task, launched once the leftover had ended.
  EXPECT_TRUE(waitUntil([&] { return childrenOf(next.pid()).size() == 1U; })) << next.out;
}

}  // namespace

// The processes that carry a task's marks for one PID file, first in their
// environment, run by this user, with a parent that carries none: what
// they started goes with them, and nothing else is taken but the task the
// last record names, by its start time.
TEST(LeftoverTask, FoundByTheMarksOfItsServiceOnly) {
  TempDir dir("leftover");
  const std::string pidFile = (dir / "svc.pid").string();
  const std::vector<std::string> marks{"_pelorant=p_dtask", "p_pidfile=" + pidFile};
  Child task({"/bin/sleep", "30"}, SpawnOptions{.env = joined(marks, {"PASSED=1"})});
  // What a task started, with its environment: coreutils' timeout runs sleep.
  Child starter({"/usr/bin/timeout", "30", "/bin/sleep", "30"}, SpawnOptions{.env = marks});
  Child otherService({"/bin/sleep", "30"},
                     SpawnOptions{.env = {"_pelorant=p_dtask", "p_pidfile=" + pidFile + ".other"}});
  Child roleOnly({"/bin/sleep", "30"}, SpawnOptions{.env = {"_pelorant=p_dtask"}});
  Child marksLater({"/bin/sleep", "30"}, SpawnOptions{.env = joined({"FIRST=1"}, marks)});
  std::optional<Child> otherAccount;
  if (mayActAsOtherAccount()) {
    otherAccount.emplace(joined(asOtherAccount, {"/bin/sleep", "30"}), SpawnOptions{.env = marks});
  }
  // Until its exec is complete, a child may show the new program but not
  // yet its environment.
  std::vector<pid_t> started{task.pid(), starter.pid(), otherService.pid(), roleOnly.pid(),
                             marksLater.pid()};
  if (otherAccount) started.push_back(otherAccount->pid());
  for (const pid_t pid : started) {
    ASSERT_TRUE(waitUntil([&] { return environOf(pid) != environOf(::getpid()); }));
  }
  // setpriv starts with the marks already, as root: the other account's
  // process is that account's only once setpriv has executed sleep.
  if (otherAccount) {
    ASSERT_TRUE(waitUntil([&] {
      return cmdlineOf(otherAccount->pid()) == std::vector<std::string>{"/bin/sleep", "30"};
    }));
  }
  pid_t startedByStarter = 0;
  ASSERT_TRUE(waitUntil([&] {
    const auto children = childrenOf(starter.pid());
    startedByStarter = children.empty() ? 0 : children[0];
    return startedByStarter != 0 &&
           cmdlineOf(startedByStarter) == std::vector<std::string>{"/bin/sleep", "30"};
  }));

  const auto pidsOf = [](const std::vector<pd::LeftoverTask>& leftovers) {
    std::set<pid_t> pids;
    for (const auto& leftover : leftovers) pids.insert(leftover.pid);
    return pids;
  };
  EXPECT_EQ(pidsOf(pd::findLeftoverTasks(pidFile)), (std::set<pid_t>{task.pid(), starter.pid()}));
  // A task of a daemon from before tasks carried their service's mark: the
  // last record names it, with its start time.
  pd::StatusRecord record;
  record.daemon = 1;
  record.task = roleOnly.pid();
  record.taskStart = pd::startOf(roleOnly.pid());
  EXPECT_EQ(pidsOf(pd::findLeftoverTasks(pidFile, record)),
            (std::set<pid_t>{task.pid(), starter.pid(), roleOnly.pid()}));
  record.taskStart += 1;
  EXPECT_EQ(pidsOf(pd::findLeftoverTasks(pidFile, record)),
            (std::set<pid_t>{task.pid(), starter.pid()}));
  record.task = otherService.pid();
  record.taskStart = pd::startOf(otherService.pid());
  EXPECT_EQ(pidsOf(pd::findLeftoverTasks(pidFile, record)),
            (std::set<pid_t>{task.pid(), starter.pid(), otherService.pid()}));

  // Ended: it shows through its handle.
  const auto leftovers = pd::findLeftoverTasks(pidFile);
  ASSERT_EQ(leftovers.size(), 2U);
  for (const auto& leftover : leftovers) EXPECT_FALSE(pd::hasEnded(leftover));
  ::kill(task.pid(), SIGTERM);
  ASSERT_TRUE(task.finish(2000ms));
  for (const auto& leftover : leftovers) {
    EXPECT_EQ(pd::hasEnded(leftover), leftover.pid == task.pid()) << leftover.pid;
  }
}

// A service of another account whose PID file root made for it in a
// directory it may not write, as /run: its daemon can publish no record.
// Killed with SIGKILL, it leaves a task that ignores SIGTERM, which the next
// daemon still finds and ends before it launches its own.
TEST(LeftoverTask, FoundWithoutARecord) {
  if (!mayActAsOtherAccount()) GTEST_SKIP() << "cannot run as an unprivileged user here (setpriv)";
  ServiceCopy copy(service);
  fs::permissions(copy.dir(), fs::perms(0755));
  const fs::path runDirectory = copy.dir() / "run";
  fs::create_directory(runDirectory);
  fs::permissions(runDirectory, fs::perms(0755));
  const fs::path pidFile = runDirectory / "svc.pid";
  writeFile(pidFile, "");
  ASSERT_EQ(::chown(pidFile.c_str(), otherAccount, otherAccount), 0);
  const std::string arguments = "ignore-term;stop-after=300;pid-file=" + pidFile.string();

  auto first = daemonOf(copy.exe(), arguments, asOtherAccount);
  ASSERT_TRUE(first->readUntilContains("alive")) << first->out;
  EXPECT_NE(first->out.find("cannot publish the status file"), std::string::npos) << first->out;
  const pid_t leftover = taskIgnoringTerm(first->pid());
  ASSERT_NE(leftover, 0);
  killDaemon(*first, leftover);
  EXPECT_EQ(fs::directory_iterator(runDirectory)->path(), pidFile);

  auto next = daemonOf(copy.exe(), arguments, asOtherAccount);
  expectEnded(*next, leftover, "0.300s");
  ::kill(next->pid(), SIGTERM);
  EXPECT_TRUE(exitedWith(next->finish(), 0));
}

// A root daemon whose tasks run as another account (User), killed with
// SIGKILL: the next one finds the task by its marks as that account's.
TEST(LeftoverTask, FoundRunningAsTheServicesAccount) {
  if (::geteuid() != 0) GTEST_SKIP() << "only root can launch a task as another account";
  ServiceCopy copy(service);
  const std::string arguments = "ignore-term;stop-after=300;user=nobody";
  auto first = daemonOf(copy.exe(), arguments);
  const pid_t leftover = taskIgnoringTerm(first->pid());
  ASSERT_NE(leftover, 0);
  killDaemon(*first, leftover);

  auto next = daemonOf(copy.exe(), arguments);
  expectEnded(*next, leftover, "0.300s");
  ::kill(next->pid(), SIGTERM);
  EXPECT_TRUE(exitedWith(next->finish(), 0));
}

// The service upgraded from v1/svc to v2/svc, with one PID file, after its
// daemon was killed with SIGKILL; or v1 removed as well: the next daemon
// ends the task v1 left, whatever path its executable had.
TEST(LeftoverTask, FoundWhateverPathItsExecutableHad) {
  for (const bool removed : {false, true}) {
    SCOPED_TRACE(removed ? "v1 removed" : "v1 kept");
    ServiceCopy copy(service, "v1/svc");
    const fs::path upgraded = copy.dir() / "v2" / "svc";
    fs::create_directory(upgraded.parent_path());
    fs::copy_file(service, upgraded);
    const std::string arguments =
        "ignore-term;stop-after=300;pid-file=" + (copy.dir() / "svc.pid").string();

    auto first = daemonOf(copy.exe(), arguments);
    ASSERT_TRUE(first->readUntilContains("alive")) << first->out;
    const pid_t leftover = taskIgnoringTerm(first->pid());
    ASSERT_NE(leftover, 0);
    killDaemon(*first, leftover);
    if (removed) fs::remove(copy.exe());

    auto next = daemonOf(upgraded, arguments);
    expectEnded(*next, leftover, "0.300s");
    ::kill(next->pid(), SIGTERM);
    EXPECT_TRUE(exitedWith(next->finish(), 0));
  }
}

// A stop deadline too large for the clock: the next daemon gives the task an
// earlier one left 10 s after SIGTERM, no more, and serves its commands
// meanwhile; a quit taken then ends it once that task is gone, launching
// nothing. (This test takes those 10 s.)
TEST(LeftoverTask, TenSecondsAtMostWhateverTheStopDeadline) {
  ServiceCopy copy(service);
  const std::string arguments = "ignore-term;stop-after=9223372036854775807";
  auto first = daemonOf(copy.exe(), arguments);
  ASSERT_TRUE(first->readUntilContains("alive")) << first->out;
  const pid_t leftover = taskIgnoringTerm(first->pid());
  ASSERT_NE(leftover, 0);
  killDaemon(*first, leftover);

  auto next = daemonOf(copy.exe(), arguments);
  const std::string id = "task " + std::to_string(leftover);
  ASSERT_TRUE(next->readUntilContains(id + " of an earlier daemon still runs: sending SIGTERM"))
      << next->out;
  Child status({copy.exe().string(), "-s", "status"}, SpawnOptions{.env = {"TZ=UTC"}});
  EXPECT_TRUE(exitedWith(status.finish(5000ms), 0)) << status.err;
  const auto fields = statusReportFields(status.out);
  EXPECT_EQ(fields.at("status"), "running") << status.out;
  EXPECT_EQ(fields.at("task pid"), "none") << status.out;
  EXPECT_EQ(fields.at("daemon pid"), std::to_string(next->pid())) << status.out;

  Child quit({copy.exe().string(), "-s", "quit"}, SpawnOptions{.env = {"TZ=UTC"}});
  EXPECT_TRUE(exitedWith(quit.finish(30000ms), 0)) << quit.err;
  EXPECT_TRUE(exitedWith(next->finish(), 0)) << next->out;
  EXPECT_NE(
      next->out.find("WARN - " + id + " has not ended 10.000s after SIGTERM: sending SIGKILL"),
      std::string::npos)
      << next->out;
  EXPECT_EQ(next->out.find("Starting new task"), std::string::npos) << next->out;
  const auto end = reap(leftover);
  ASSERT_TRUE(end);
  EXPECT_TRUE(WIFSIGNALED(*end) && WTERMSIG(*end) == SIGKILL);
}
