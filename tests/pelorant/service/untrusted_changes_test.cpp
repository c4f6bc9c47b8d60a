// What another account, or a careless operator, may change around a service
// run as root: its executable, the names beside its records, its records,
// its stop deadline, a task left by a killed daemon, and the master's waits.
// Another account acts through setpriv; without it those tests skip.
#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <map>

#include "support/other_account.h"
#include "support/service.h"

using namespace testing_support;

namespace {

const fs::path service = SERVICE_EXE;
const fs::path lockHolder = LOCK_HOLDER_EXE;

struct Outcome {
  std::optional<int> status;
  std::string out;
  std::string err;
};
Outcome run(const std::vector<std::string>& argv) {
  Child child(argv, SpawnOptions{.env = {"PATH=/usr/bin:/bin", "TZ=UTC"}});
  const auto status = child.finish(15000ms);
  return {status, child.out, child.err};
}

fs::path statusFile(const ServiceCopy& copy) {
  return fs::path(copy.pidFile()).replace_extension(".status");
}

ino_t inodeOf(const fs::path& path) {
  struct stat status {};
  return ::stat(path.c_str(), &status) == 0 ? status.st_ino : 0;
}

void chown(const fs::path& path, uid_t user) {
  ASSERT_EQ(::chown(path.c_str(), user, static_cast<gid_t>(-1)), 0);
}

}  // namespace

// A daemon that cannot trust its executable does not start: the master says
// why in one line and exits with status 1, and nothing is left running.
TEST(Executable, UntrustedAtTheStartFailsIt) {
  struct Case {
    std::string what;
    fs::perms directory;
    fs::perms file;
    std::string problem;  // "" when it starts; $D stands for the directory
  };
  const std::vector<Case> cases{
      {"a directory others may write", fs::perms(0777), fs::perms(0755),
       "the directory $D is writable by other accounts and not sticky"},
      {"a file others may write", fs::perms(0755), fs::perms(0777),
       "it is writable by other accounts"},
      {"a sticky directory others may write", fs::perms(01777), fs::perms(0755), ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    ServiceCopy copy(service);
    fs::permissions(copy.exe(), c.file);
    fs::permissions(copy.dir(), c.directory);
    std::string out, err;
    const auto status = copy.master({"live"}, &out, &err);
    if (c.problem.empty()) {
      EXPECT_TRUE(exitedWith(status, 0)) << err;
      EXPECT_NE(copy.waitForDaemon(), 0);
      EXPECT_TRUE(exitedWith(copy.master({"-s", "quit"}), 0));
      continue;
    }
    std::string problem = c.problem;
    if (const auto at = problem.find("$D"); at != std::string::npos) {
      problem.replace(at, 2, copy.dir().string());
    }
    EXPECT_TRUE(exitedWith(status, 1));
    EXPECT_EQ(err, "cannot start the daemon: cannot trust the executable " + copy.exe().string() +
                       ": " + problem + "\n");
    EXPECT_EQ(out, "");
    EXPECT_EQ(copy.processes(), std::vector<pid_t>{});
    EXPECT_FALSE(fs::exists(copy.pidFile()));
  }
}

// The operator left the directory open to all: another account removes the
// executable and plants its own script at the path. The root daemon runs
// nothing until the executable can be trusted again, then runs that one.
TEST(Executable, PlantedByAnotherAccountNeverRuns) {
  if (!mayActAsOtherAccount()) GTEST_SKIP() << "cannot run as an unprivileged user here (setpriv)";
  ServiceCopy copy(service);
  fs::permissions(copy.dir(), fs::perms(0755));
  auto daemon = foregroundDaemon(copy, "live");
  ASSERT_TRUE(daemon->readUntilContains("alive"));
  const pid_t task = childrenOf(daemon->pid()).at(0);

  fs::permissions(copy.dir(), fs::perms(0777));
  const fs::path marker = copy.dir() / "planted-script-ran";
  const std::string plant = "rm -f '" + copy.exe().string() + "' && printf '#!/bin/sh\\ntouch " +
                            marker.string() + "\\n' > '" + copy.exe().string() +
                            "' && chmod 755 '" + copy.exe().string() + "'";
  ASSERT_TRUE(exitedWith(run(joined(asOtherAccount, {"/bin/sh", "-c", plant})).status, 0));
  ASSERT_EQ(::kill(task, SIGKILL), 0);
  const std::string refusal = "ERROR - cannot trust the executable " + copy.exe().string() + ": ";
  const std::string openDirectory = refusal + "the directory " + copy.dir().string() +
                                    " is writable by other accounts and not sticky";
  const std::string foreignFile = refusal + "it is owned by user 65534, neither this user nor root";
  // Looked at again at the pace of launches.
  ASSERT_TRUE(daemon->readUntil([&](const std::string& o) {
    return countOf(o, openDirectory) >= 2;
  })) << daemon->out;
  // Closed again, the directory still holds the other account's file.
  fs::permissions(copy.dir(), fs::perms(0755));
  ASSERT_TRUE(daemon->readUntil([&](const std::string& o) { return countOf(o, foreignFile) >= 1; }))
      << daemon->out;
  EXPECT_FALSE(fs::exists(marker));
  EXPECT_EQ(childrenOf(daemon->pid()), std::vector<pid_t>{});

  // Its owner puts the program back, renamed into place.
  const fs::path next = copy.dir() / "next";
  fs::copy_file(service, next);
  fs::rename(next, copy.exe());
  const pid_t relaunched = copy.waitForTask(daemon->pid(), task);
  ASSERT_NE(relaunched, 0) << daemon->out;
  EXPECT_EQ(inodeOf("/proc/" + std::to_string(relaunched) + "/exe"), inodeOf(copy.exe()));
  EXPECT_FALSE(fs::exists(marker));
  ::kill(daemon->pid(), SIGTERM);
  EXPECT_TRUE(exitedWith(daemon->finish(), 0));
}

// The executable takes a library from its run path ($ORIGIN/lib). The
// operator opened that directory to all and another account put its own
// library there: the root daemon launches nothing while the directory is
// open or the library is that account's, and the library never loads; once
// its owner puts the library back, the task runs again.
TEST(Executable, ALibraryAnotherAccountCouldReplaceIsNeverLoaded) {
  if (!mayActAsOtherAccount()) GTEST_SKIP() << "cannot run as an unprivileged user here (setpriv)";
  ServiceCopy copy(RUNPATH_SERVICE_EXE, "svc");
  fs::permissions(copy.dir(), fs::perms(0755));
  const fs::path libraries = copy.dir() / "lib";
  const fs::path library = libraries / "librunpath_probe.so";
  fs::create_directory(libraries);
  fs::permissions(libraries, fs::perms(0755));
  fs::copy_file(RUNPATH_LIBRARY, library);
  auto daemon = foregroundDaemon(copy, "live");
  ASSERT_TRUE(daemon->readUntilContains("alive")) << daemon->out;
  const pid_t task = childrenOf(daemon->pid()).at(0);

  fs::permissions(libraries, fs::perms(0777));
  // Where the other account can read it, wherever the build lies.
  const fs::path theirs = copy.dir() / "theirs.so";
  fs::copy_file(PLANTED_LIBRARY, theirs);
  const std::string replace = "cp '" + theirs.string() + "' '" + library.string() +
                              ".new' && mv -f '" + library.string() + ".new' '" + library.string() +
                              "'";
  ASSERT_TRUE(exitedWith(run(joined(asOtherAccount, {"/bin/sh", "-c", replace})).status, 0));
  ASSERT_EQ(::kill(task, SIGKILL), 0);
  const std::string refusal = "ERROR - cannot trust the executable " + copy.exe().string() + ": ";
  const std::string openDirectory =
      refusal + "its run path directory " + libraries.string() + " is writable by other accounts";
  const std::string foreignLibrary = refusal + "its library " + library.string() +
                                     " is owned by user 65534, neither this user nor root";
  ASSERT_TRUE(daemon->readUntil([&](const std::string& o) {
    return countOf(o, openDirectory) >= 2;
  })) << daemon->out;
  // Sticky, the directory still lets others add a library: two more looks,
  // of which the second surely came after the change.
  const int before = countOf(daemon->out, openDirectory);
  fs::permissions(libraries, fs::perms(01777));
  ASSERT_TRUE(daemon->readUntil([&](const std::string& o) {
    return countOf(o, openDirectory) >= before + 2;
  })) << daemon->out;
  fs::permissions(libraries, fs::perms(0755));
  ASSERT_TRUE(daemon->readUntil([&](const std::string& o) {
    return countOf(o, foreignLibrary) >= 1;
  })) << daemon->out;
  EXPECT_EQ(childrenOf(daemon->pid()), std::vector<pid_t>{});
  EXPECT_FALSE(fs::exists(copy.dir() / "planted-library-ran"));

  const fs::path next = libraries / "next";
  fs::copy_file(RUNPATH_LIBRARY, next);
  fs::rename(next, library);
  const pid_t relaunched = copy.waitForTask(daemon->pid(), task);
  ASSERT_NE(relaunched, 0) << daemon->out;
  ASSERT_TRUE(daemon->readUntil([&](const std::string& o) { return countOf(o, "alive") >= 2; }));
  EXPECT_FALSE(fs::exists(copy.dir() / "planted-library-ran"));
  ::kill(daemon->pid(), SIGTERM);
  EXPECT_TRUE(exitedWith(daemon->finish(), 0));
}

// A new program renamed into place by its owner is what a reload runs.
TEST(Executable, ReplacedByItsOwnerRunsAtTheReload) {
  ServiceCopy copy(service);
  ASSERT_TRUE(exitedWith(copy.master({"live"}), 0));
  const pid_t daemon = copy.waitForDaemon();
  const pid_t first = copy.waitForTask(daemon);
  ASSERT_NE(first, 0);
  const ino_t before = inodeOf(copy.exe());
  const fs::path next = copy.dir() / "next";
  fs::copy_file(service, next);
  fs::rename(next, copy.exe());
  ASSERT_NE(inodeOf(copy.exe()), before);
  ASSERT_TRUE(exitedWith(copy.master({"-s", "reload"}), 0));
  const pid_t second = copy.waitForTask(daemon, first);
  ASSERT_NE(second, 0);
  EXPECT_EQ(inodeOf("/proc/" + std::to_string(second) + "/exe"), inodeOf(copy.exe()));
  EXPECT_TRUE(exitedWith(copy.master({"-s", "quit"}), 0));
  EXPECT_TRUE(exitedWith(reap(daemon), 0));
}

// In a sticky directory open to all, another account holds a read lock on
// root's PID file and occupies the names "NAME.pid.new" and
// "NAME.status.new": root's service starts, publishes every launch, and its
// reload returns once it is done.
TEST(Records, NamesAnotherAccountOccupiesBlockNothing) {
  if (!mayActAsOtherAccount()) GTEST_SKIP() << "cannot run as an unprivileged user here (setpriv)";
  ServiceCopy copy(service);
  fs::permissions(copy.dir(), fs::perms(01777));
  ASSERT_TRUE(exitedWith(copy.master({"live"}), 0));
  const pid_t earlier = copy.waitForDaemon();
  ASSERT_TRUE(exitedWith(copy.master({"-s", "quit"}), 0));
  ASSERT_TRUE(exitedWith(reap(earlier), 0));

  Child holder(joined(asOtherAccount, {lockHolder.string(), "read", copy.pidFile().string()}));
  ASSERT_TRUE(holder.readUntilContains("locked\n"));
  const std::string occupy =
      "mkdir '" + copy.pidFile().string() + ".new' '" + statusFile(copy).string() + ".new'";
  ASSERT_TRUE(exitedWith(run(joined(asOtherAccount, {"/bin/sh", "-c", occupy})).status, 0));

  std::string out, err;
  ASSERT_TRUE(exitedWith(copy.master({"live"}, &out, &err), 0)) << err;
  EXPECT_EQ(err, "");
  const pid_t daemon = copy.waitForDaemon();
  const pid_t first = copy.waitForTask(daemon);
  ASSERT_NE(first, 0);
  ASSERT_EQ(::kill(first, SIGKILL), 0);
  const pid_t second = copy.waitForTask(daemon, first);
  ASSERT_NE(second, 0);
  std::map<std::string, std::string> fields;
  ASSERT_TRUE(waitUntil([&] {
    fields = statusReportFields(run({copy.exe().string(), "-s", "status"}).out);
    return fields["tasks launched"] == "2";
  })) << fields["tasks launched"];
  EXPECT_EQ(fields["task pid"], std::to_string(second));
  EXPECT_EQ(fields["last task pid"], std::to_string(first));
  EXPECT_TRUE(exitedWith(run({copy.exe().string(), "-s", "reload"}).status, 0));
  EXPECT_TRUE(exitedWith(run({copy.exe().string(), "-s", "quit"}).status, 0));
  EXPECT_TRUE(exitedWith(reap(daemon), 0));
  EXPECT_TRUE(fs::is_directory(statusFile(copy).string() + ".new"));
}

// Before the first start another account made a directory at the status
// file's name in the sticky directory: root's daemon moves it aside and
// publishes its record, so -s status tells what runs; after the daemon is
// killed with SIGKILL, the next one ends the task it left before it
// launches its own.
TEST(Records, AStatusNamePlantedBeforeTheStartIsMovedAside) {
  if (!mayActAsOtherAccount()) GTEST_SKIP() << "cannot run as an unprivileged user here (setpriv)";
  ServiceCopy copy(service);
  fs::permissions(copy.dir(), fs::perms(01777));
  ASSERT_TRUE(
      exitedWith(run(joined(asOtherAccount, {"/bin/mkdir", statusFile(copy).string()})).status, 0));
  ASSERT_TRUE(exitedWith(copy.master({"ignore-term", "stop-after=300"}), 0));
  const pid_t killed = copy.waitForDaemon();
  const pid_t leftover = copy.waitForTask(killed);
  ASSERT_NE(leftover, 0);
  std::map<std::string, std::string> fields;
  ASSERT_TRUE(waitUntil([&] {
    fields = statusReportFields(run({copy.exe().string(), "-s", "status"}).out);
    return fields["task pid"] == std::to_string(leftover);
  })) << fields["task pid"];
  EXPECT_EQ(fields["tasks launched"], "1");
  EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(statusFile(copy))));
  std::vector<fs::path> aside;
  for (const auto& entry : fs::directory_iterator(copy.dir())) {
    if (entry.path().filename().string().starts_with(statusFile(copy).filename().string() +
                                                     ".planted.")) {
      aside.push_back(entry.path());
    }
  }
  ASSERT_EQ(aside.size(), 1U);
  EXPECT_TRUE(fs::is_directory(fs::symlink_status(aside[0])));

  ASSERT_TRUE(waitUntil([&] { return ignoresSignal(leftover, SIGTERM); }));
  ASSERT_EQ(::kill(killed, SIGKILL), 0);
  ASSERT_TRUE(reap(killed));
  auto next = foregroundDaemon(copy, "ignore-term;stop-after=300");
  ASSERT_TRUE(next->readUntilContains("alive")) << next->out;
  EXPECT_NE(next->out.find("task " + std::to_string(leftover) + " of an earlier daemon has ended"),
            std::string::npos)
      << next->out;
  EXPECT_FALSE(isRunning(leftover));
  EXPECT_EQ(childrenOf(next->pid()).size(), 1U);
  ::kill(next->pid(), SIGTERM);
  EXPECT_TRUE(exitedWith(next->finish(), 0));
}

// A daemon that is not root, in a directory of its own user that another
// account's file shares: a file of a third account at its record's name is
// not the daemon's to replace or remove, though the directory would let it.
// The daemon publishes nothing, says why once, and runs its task.
TEST(Records, AnUnprivilegedDaemonLeavesAnotherAccountsFileAtItsRecordsName) {
  if (!mayActAsOtherAccount()) GTEST_SKIP() << "cannot run as an unprivileged user here (setpriv)";
  ServiceCopy copy(service);
  fs::permissions(copy.dir(), fs::perms(0755));
  const fs::path own = copy.dir() / "own";
  fs::create_directory(own);
  chown(own, otherAccount);
  const fs::path record = own / "svc.status";
  writeFile(record, "theirs\n");
  ASSERT_EQ(::chown(record.c_str(), 65533, 65533), 0);
  auto daemon = std::make_unique<Child>(
      joined(asOtherAccount, {copy.exe().string()}),
      SpawnOptions{
          .env = {"_pelorant=p_daemon", "p_args=live;pid-file=" + (own / "svc.pid").string()}});
  ASSERT_TRUE(daemon->readUntilContains("alive")) << daemon->out;
  EXPECT_EQ(countOf(daemon->out, "WARN - cannot publish the status file " + record.string() +
                                     ": it is owned by user 65533, neither this user nor root"),
            1)
      << daemon->out;
  EXPECT_EQ(readFile(record), "theirs\n");
  struct stat status {};
  ASSERT_EQ(::stat(record.c_str(), &status), 0);
  EXPECT_EQ(status.st_uid, 65533U);
  ::kill(daemon->pid(), SIGTERM);
  EXPECT_TRUE(exitedWith(daemon->finish(), 0));
  EXPECT_EQ(readFile(record), "theirs\n");
}

// A daemon that can no longer publish its record (its directory closed to
// it): after a relaunch the record it left is not shown as current, and a
// reload still returns 0 once a new task runs. The daemon runs as another
// account, which the directory's mode binds, unlike root.
TEST(Records, ARecordThatCouldNotBeUpdatedIsNotBelieved) {
  if (!mayActAsOtherAccount()) GTEST_SKIP() << "cannot run as an unprivileged user here (setpriv)";
  ServiceCopy copy(service);
  chown(copy.dir(), 65534);
  fs::permissions(copy.dir(), fs::perms(0755));
  const auto asNobody = [&](const std::vector<std::string>& arguments) {
    return run(joined(joined(asOtherAccount, {copy.exe().string()}), arguments));
  };
  ASSERT_TRUE(exitedWith(asNobody({"live"}).status, 0));
  const pid_t daemon = copy.waitForDaemon();
  const pid_t first = copy.waitForTask(daemon);
  ASSERT_NE(first, 0);
  ASSERT_TRUE(waitUntil([&] {
    return statusReportFields(asNobody({"-s", "status"}).out)["tasks launched"] == "1";
  }));

  fs::permissions(copy.dir(), fs::perms(0555));
  ASSERT_EQ(::kill(first, SIGKILL), 0);
  const pid_t second = copy.waitForTask(daemon, first);
  ASSERT_NE(second, 0);
  const Outcome status = asNobody({"-s", "status"});
  EXPECT_TRUE(exitedWith(status.status, 0));
  auto fields = statusReportFields(status.out);
  EXPECT_EQ(fields["task pid"], "unknown") << status.out;
  EXPECT_EQ(fields["tasks launched"], "unknown") << status.out;
  EXPECT_EQ(fields["last task pid"], "unknown") << status.out;

  const Outcome reload = asNobody({"-s", "reload"});
  EXPECT_TRUE(exitedWith(reload.status, 0)) << reload.err;
  EXPECT_NE(copy.waitForTask(daemon, second), 0);
  fs::permissions(copy.dir(), fs::perms(0755));
  EXPECT_TRUE(exitedWith(asNobody({"-s", "quit"}).status, 0));
  EXPECT_TRUE(exitedWith(reap(daemon), 0));
}

// A stop deadline beyond the clock's range is no deadline: a task that
// ignores SIGTERM is not killed at once, and a quit waits for the daemon's
// end instead of giving up at once.
TEST(StopDeadline, TooLargeForTheClockIsNone) {
  for (const std::string deadline : {"9223372036854775807", "9300000000000"}) {
    SCOPED_TRACE(deadline);
    ServiceCopy copy(service);
    ASSERT_TRUE(exitedWith(copy.master({"ignore-term", "stop-after=" + deadline}), 0));
    const pid_t daemon = copy.waitForDaemon();
    const pid_t task = copy.waitForTask(daemon);
    ASSERT_NE(task, 0);
    ASSERT_TRUE(waitUntil([&] { return ignoresSignal(task, SIGTERM); }));
    Child quit({copy.exe().string(), "-s", "quit"}, SpawnOptions{.env = {"TZ=UTC"}});
    ASSERT_TRUE(waitUntil(
        [&] { return readFile(statusFile(copy)).find("state stopping\n") != std::string::npos; }));
    // What a deadline in the past would do, the daemon does at once.
    std::this_thread::sleep_for(300ms);
    EXPECT_TRUE(isRunning(task));
    EXPECT_EQ(::waitpid(quit.pid(), nullptr, WNOHANG), 0);
    ::kill(task, SIGKILL);
    EXPECT_TRUE(exitedWith(quit.finish(), 0)) << quit.err;
    EXPECT_TRUE(exitedWith(reap(daemon), 0));
  }
}

// A daemon killed by SIGKILL leaves a task that ignores SIGTERM: the next
// daemon ends it (SIGTERM, then SIGKILL after the stop deadline) before it
// launches its own. A process that merely has the recorded pid is spared.
TEST(LeftoverTask, EndedByTheNextDaemonBeforeItLaunches) {
  ServiceCopy copy(service);
  ASSERT_TRUE(exitedWith(copy.master({"ignore-term", "stop-after=300"}), 0));
  const pid_t killed = copy.waitForDaemon();
  const pid_t leftover = copy.waitForTask(killed);
  ASSERT_NE(leftover, 0);
  ASSERT_TRUE(waitUntil([&] {
    return ignoresSignal(leftover, SIGTERM) &&
           readFile(statusFile(copy)).find("task " + std::to_string(leftover) + "\n") !=
               std::string::npos;
  }));
  ASSERT_EQ(::kill(killed, SIGKILL), 0);
  ASSERT_TRUE(reap(killed));
  ASSERT_TRUE(isRunning(leftover));

  auto next = foregroundDaemon(copy, "ignore-term;stop-after=300");
  ASSERT_TRUE(next->readUntilContains("alive")) << next->out;
  const std::string id = "task " + std::to_string(leftover);
  const std::vector<std::string> lines{
      "WARN - " + id + " of an earlier daemon still runs: sending SIGTERM",
      "WARN - " + id + " has not ended 0.300s after SIGTERM: sending SIGKILL",
      "INFO - " + id + " of an earlier daemon has ended",
      "Starting new task",
  };
  std::size_t at = 0;
  for (const auto& line : lines) {
    const auto found = next->out.find(line, at);
    ASSERT_NE(found, std::string::npos) << line << "\n" << next->out;
    at = found;
  }
  const auto end = reap(leftover);
  ASSERT_TRUE(end);
  EXPECT_TRUE(WIFSIGNALED(*end) && WTERMSIG(*end) == SIGKILL);
  EXPECT_EQ(childrenOf(next->pid()).size(), 1U);
  ::kill(next->pid(), SIGTERM);
  EXPECT_TRUE(exitedWith(next->finish(), 0));

  // A record whose task pid now names an unrelated process.
  Child unrelated({"/bin/sleep", "30"});
  ASSERT_TRUE(waitUntil([&] { return !cmdlineOf(unrelated.pid()).empty(); }));
  std::string record = readFile(statusFile(copy));
  const auto taskLine = record.find("\ntask ");
  ASSERT_NE(taskLine, std::string::npos);
  record.replace(taskLine + 1, record.find('\n', taskLine + 1) - taskLine,
                 "task " + std::to_string(unrelated.pid()) + "\n");
  writeFile(statusFile(copy), record);
  auto third = foregroundDaemon(copy, "live");
  ASSERT_TRUE(third->readUntilContains("alive"));
  EXPECT_EQ(third->out.find("earlier daemon"), std::string::npos) << third->out;
  EXPECT_TRUE(isRunning(unrelated.pid()));
  ::kill(third->pid(), SIGTERM);
  EXPECT_TRUE(exitedWith(third->finish(), 0));
}

// Waits of a master that last their whole bound sleep through it: each
// master's CPU time, from wait4, stays far below what a spin takes (the
// bound is generous, for sanitizer builds on a loaded machine).
TEST(MasterWaits, SleepThroughTheirBound) {
  struct Case {
    std::string what;
    std::function<std::vector<std::string>(ServiceCopy&)> prepare;  // gives the master's arguments
    int exitStatus;
  };
  std::vector<std::unique_ptr<Child>> holders;
  const std::vector<Case> cases{
      {"a start while the PID file reads as no daemon",
       [](ServiceCopy& copy) {
         EXPECT_TRUE(exitedWith(copy.master({"live"}), 0));
         EXPECT_NE(copy.waitForDaemon(), 0);
         writeFile(copy.pidFile(), "PID\n");
         return std::vector<std::string>{};
       },
       1},
      {"a start while a process that is no daemon holds the lock",
       [&](ServiceCopy& copy) {
         writeFile(copy.pidFile(), "");
         holders.push_back(std::make_unique<Child>(
             std::vector<std::string>{lockHolder.string(), "write", copy.pidFile().string()}));
         EXPECT_TRUE(holders.back()->readUntilContains("locked\n"));
         return std::vector<std::string>{};
       },
       1},
      {"a quit of a daemon that does not end",
       [](ServiceCopy& copy) {
         EXPECT_TRUE(exitedWith(copy.master({"live", "stop-after=1"}), 0));
         const pid_t daemon = copy.waitForDaemon();
         EXPECT_NE(copy.waitForTask(daemon), 0);
         ::kill(daemon, SIGSTOP);
         EXPECT_TRUE(waitUntil([&] { return isStopped(daemon); }));
         return std::vector<std::string>{"-s", "quit"};
       },
       1},
  };
  std::vector<std::unique_ptr<ServiceCopy>> copies;
  std::vector<pid_t> masters;
  for (const auto& c : cases) {
    copies.push_back(std::make_unique<ServiceCopy>(service));
    std::vector<std::string> argv = c.prepare(*copies.back());
    argv.insert(argv.begin(), copies.back()->exe().string());
    std::vector<char*> args;
    for (auto& a : argv) args.push_back(a.data());
    args.push_back(nullptr);
    char* env[] = {const_cast<char*>("TZ=UTC"), nullptr};
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    pid_t pid = 0;
    EXPECT_EQ(::posix_spawn(&pid, args[0], &actions, nullptr, args.data(), env), 0);
    posix_spawn_file_actions_destroy(&actions);
    masters.push_back(pid);
  }
  for (std::size_t i = 0; i < cases.size(); ++i) {
    SCOPED_TRACE(cases[i].what);
    int status = 0;
    rusage usage{};
    ASSERT_EQ(::wait4(masters[i], &status, 0, &usage), masters[i]);
    EXPECT_TRUE(exitedWith(status, cases[i].exitStatus));
    const double cpu = static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
                       static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
    std::cout << cases[i].what << ": " << cpu << " s of CPU\n";
    EXPECT_LT(cpu, 0.5);
  }
  for (const auto& copy : copies) {
    for (pid_t pid : copy->processes()) ::kill(pid, SIGCONT);
  }
}

// Daemons started together, while a reader's lock keeps the PID file from
// being locked: each puts a fresh file in its place, and exactly one of them
// keeps it.
TEST(Records, DaemonsReplacingAReadLockedPidFileTogetherLeaveOne) {
  ServiceCopy copy(service);
  writeFile(copy.pidFile(), "");
  Child holder({lockHolder.string(), "read", copy.pidFile().string()});
  ASSERT_TRUE(holder.readUntilContains("locked\n"));
  std::vector<std::unique_ptr<Child>> masters;
  for (int i = 0; i < 12; ++i) {
    masters.push_back(std::make_unique<Child>(std::vector<std::string>{copy.exe().string(), "live"},
                                              SpawnOptions{.env = {"TZ=UTC"}}));
  }
  for (auto& master : masters) {
    EXPECT_TRUE(exitedWith(master->finish(), 0)) << master->err;
    EXPECT_EQ(master->err, "");
  }
  const pid_t daemon = copy.waitForDaemon();
  ASSERT_NE(daemon, 0);
  EXPECT_TRUE(isWriteLocked(copy.pidFile()));
  // The daemons that lost end by themselves, and leave no file behind.
  EXPECT_TRUE(waitUntil([&] {
    int daemons = 0;
    for (pid_t pid : copy.processes()) {
      if (environOf(pid).at(0) == "_pelorant=p_daemon") ++daemons;
    }
    return daemons == 1;
  }));
  std::vector<std::string> entries;
  for (const auto& entry : fs::directory_iterator(copy.dir())) {
    entries.push_back(entry.path().filename().string());
  }
  std::sort(entries.begin(), entries.end());
  EXPECT_EQ(entries, (std::vector<std::string>{"service_under_test", "service_under_test.pid",
                                               "service_under_test.status"}));
  EXPECT_TRUE(exitedWith(copy.master({"-s", "quit"}), 0));
  EXPECT_TRUE(exitedWith(reap(daemon), 0));
}
