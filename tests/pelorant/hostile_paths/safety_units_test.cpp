// The units that keep the supervisor from trusting what another account can
// change: clock arithmetic at its limits, the executable's trust check,
// fresh files beside a record and what another account planted at its name,
// the lives of processes that records name, and the tasks of earlier
// daemons.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <functional>
#include <limits>
#include <set>

#include "hostile_paths/status_record.h"
#include "hostile_paths/trusted_program.h"
#include "processes/deadline.h"
#include "processes/leftover_task.h"
#include "processes/process_identity.h"
#include "support/service.h"
#include "syscommon/path_trust.h"

using namespace testing_support;
namespace pd = pelorant::detail;
using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

namespace {

pd::StatusRecord recordOf(pid_t daemon, uint64_t daemonStart, pid_t task, uint64_t taskStart) {
  pd::StatusRecord record;
  record.daemon = daemon;
  record.daemonStart = daemonStart;
  record.state = pd::DaemonState::Running;
  record.task = task;
  record.taskStart = taskStart;
  return record;
}

constexpr auto msMax = milliseconds::max();
constexpr auto msMin = milliseconds::min();

}  // namespace

TEST(Deadline, TooFarForTheClockIsNone) {
  const auto now = Clock::now();
  struct Case {
    milliseconds after;
    bool none;
  };
  const std::vector<Case> cases{
      {milliseconds(0), false},
      {milliseconds(300), false},
      {milliseconds(86'400'000LL * 365 * 100), false},  // a century
      {milliseconds(9'000'000'000'000LL), false},       // within the clock's range
      {milliseconds(9'300'000'000'000LL), true},
      {milliseconds(9'223'372'036'854'775LL), true},
      {msMax, true},
      {msMax - milliseconds(1), true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.after.count());
    const auto deadline = pd::deadlineAfter(now, c.after);
    EXPECT_EQ(!deadline.has_value(), c.none);
    if (deadline) {
      EXPECT_GE(*deadline, now);
      EXPECT_EQ(std::chrono::duration_cast<milliseconds>(*deadline - now), c.after);
    }
  }
  // Near the clock's end even a small step is too far.
  EXPECT_FALSE(
      pd::deadlineAfter(Clock::time_point::max() - std::chrono::nanoseconds(5), milliseconds(1)));
  // Into the past, never before the clock's start.
  for (const auto before : {milliseconds(-1), msMin, msMin + milliseconds(1)}) {
    SCOPED_TRACE(before.count());
    const auto deadline = pd::deadlineAfter(now, before);
    ASSERT_TRUE(deadline);
    EXPECT_LE(*deadline, now);
  }
}

TEST(Deadline, SumsSaturate) {
  struct Case {
    milliseconds a, b, sum;
  };
  const std::vector<Case> cases{
      {milliseconds(300), milliseconds(5000), milliseconds(5300)},
      {msMax, milliseconds(5000), msMax},
      {milliseconds(9'300'000'000'000LL), milliseconds(5000), milliseconds(9'300'000'005'000LL)},
      {msMax - milliseconds(4999), milliseconds(5000), msMax},
      {msMin, milliseconds(-1), msMin},
      {msMin, milliseconds(5000), msMin + milliseconds(5000)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.a.count()) + " + " + std::to_string(c.b.count()));
    EXPECT_EQ(pd::saturatingSum(c.a, c.b), c.sum);
  }
}

// Each directory and the file with the modes and owners given, from a
// trusted temporary directory down: what the check says of the file.
TEST(TrustedProgram, TrustsOnlyWhatNoOtherAccountCouldHavePut) {
  struct Case {
    std::string what;
    fs::perms directory;
    uid_t directoryOwner;
    fs::perms file;
    uid_t fileOwner;
    std::string problem;  // "" for trusted; $D stands for the directory
  };
  const uid_t me = ::geteuid();
  const uid_t other = me == 65534 ? 65533 : 65534;
  const std::vector<Case> cases{
      {"private", fs::perms(0755), me, fs::perms(0755), me, ""},
      {"sticky and open to all", fs::perms(01777), me, fs::perms(0755), me, ""},
      {"open to all, not sticky", fs::perms(0777), me, fs::perms(0755), me,
       "the directory $D is writable by other accounts and not sticky"},
      {"open to its group", fs::perms(0775), me, fs::perms(0755), me,
       "the directory $D is writable by other accounts and not sticky"},
      {"a directory of another account", fs::perms(0755), other, fs::perms(0755), me,
       "the directory $D is owned by user " + std::to_string(other) +
           ", neither this user nor root"},
      {"a file of another account", fs::perms(0755), me, fs::perms(0755), other,
       "it is owned by user " + std::to_string(other) + ", neither this user nor root"},
      {"a file others may write", fs::perms(0755), me, fs::perms(0757), me,
       "it is writable by other accounts"},
      {"a file its group may write", fs::perms(0755), me, fs::perms(0775), me,
       "it is writable by other accounts"},
      {"execute only", fs::perms(0711), me, fs::perms(0711), me, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    if ((c.directoryOwner != me || c.fileOwner != me) && me != 0) {
      std::cout << "skipped \"" << c.what << "\": only root can give files to another account\n";
      continue;
    }
    TempDir root("trust");
    const fs::path directory = root.path() / "bin";
    const fs::path file = directory / "service";
    fs::create_directory(directory);
    writeFile(file, "#!/bin/sh\n");
    ASSERT_EQ(::chown(file.c_str(), c.fileOwner, static_cast<gid_t>(-1)), 0);
    ASSERT_EQ(::chown(directory.c_str(), c.directoryOwner, static_cast<gid_t>(-1)), 0);
    fs::permissions(file, c.file);
    fs::permissions(directory, c.directory);
    const pd::TrustedProgram program = pd::openTrustedProgram(file.string());
    std::string expected = c.problem;
    if (const auto at = expected.find("$D"); at != std::string::npos) {
      expected.replace(at, 2, directory.string());
    }
    EXPECT_EQ(program.problem, expected);
    EXPECT_EQ(static_cast<bool>(program.file), expected.empty());
    if (program.file) {
      struct stat opened {};
      struct stat named {};
      ASSERT_EQ(::fstat(program.file.get(), &opened), 0);
      ASSERT_EQ(::stat(file.c_str(), &named), 0);
      EXPECT_EQ(opened.st_ino, named.st_ino);
    }
  }
}

TEST(TrustedProgram, LinksAndMissingFilesAreNotOpened) {
  TempDir root("trust");
  const std::string base = root.path().string();
  const fs::path real = root.path() / "real";
  writeFile(real, "#!/bin/sh\n");
  fs::permissions(real, fs::perms(0755));
  fs::create_symlink(real, root.path() / "link");
  fs::create_directory_symlink(root.path(), root.path() / "dirlink");
  struct Case {
    std::string path;
    std::string problem;
    int error;
  };
  const std::vector<Case> cases{
      {base + "/link", "it is a symbolic link, not a regular file", 0},
      {base + "/dirlink/real", base + "/dirlink is a symbolic link, not a directory", 0},
      {base + "/missing", "cannot open " + base + "/missing: No such file or directory", ENOENT},
      {base + "/../x", "its path is not canonical", 0},
      {"relative/real", "its path is not absolute", 0},
      {base, "it is a directory, not a regular file", 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    const pd::TrustedProgram program = pd::openTrustedProgram(c.path);
    EXPECT_FALSE(program.file);
    EXPECT_EQ(program.problem, c.problem);
    EXPECT_EQ(program.error, c.error);
  }
}

// Whatever lies at a name that was once fixed ("PATH.new"), a fresh file is
// made beside it, and never twice under one name.
TEST(FreshFile, PlantedNamesChangeNothing) {
  TempDir root("fresh");
  const std::string target = root.path().string() + "/demo.status";
  fs::create_directory(target + ".new");
  fs::create_symlink("/etc/passwd", target + ".new.0");
  const syscommon::FreshFile first = syscommon::createFreshFileBeside(target, "new", 0644);
  const syscommon::FreshFile second = syscommon::createFreshFileBeside(target, "new", 0644);
  for (const auto* fresh : {&first, &second}) {
    ASSERT_TRUE(fresh->file) << syscommon::systemMessage(fresh->error);
    EXPECT_TRUE(fresh->path.starts_with(target + ".new."));
    EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(fresh->path)));
  }
  EXPECT_NE(first.path, second.path);

  // And the record goes in place over all of that.
  const pd::StatusRecord record = recordOf(4711, 0, 0, 0);
  EXPECT_EQ(pd::publishStatusRecord(target, record).problem, "");
  EXPECT_EQ(pd::readStatusRecord(target), std::optional(record));
  EXPECT_TRUE(fs::is_directory(target + ".new"));
}

// A record takes the place of whatever regular file or link was at its
// name, and of nothing else; no fresh file is left beside it either way.
TEST(StatusRecord, TakesThePlaceOfWhatWasThere) {
  struct Case {
    std::string what;
    std::function<void(const std::string&)> make;
    bool replaced;
  };
  const std::vector<Case> cases{
      {"nothing", [](const std::string&) {}, true},
      {"an older record", [](const std::string& at) { writeFile(at, "daemon 1\n"); }, true},
      {"a link", [](const std::string& at) { fs::create_symlink(at + ".elsewhere", at); }, true},
      {"a directory", [](const std::string& at) { fs::create_directory(at); }, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    TempDir root("record");
    const std::string target = root.path().string() + "/demo.status";
    c.make(target);
    const pd::StatusRecord record = recordOf(4711, 0, 0, 0);
    EXPECT_EQ(pd::publishStatusRecord(target, record).problem.empty(), c.replaced);
    std::set<std::string> names;
    for (const auto& entry : fs::directory_iterator(root.path())) {
      names.insert(entry.path().filename().string());
    }
    EXPECT_EQ(names, std::set<std::string>{"demo.status"});
    if (c.replaced) {
      EXPECT_EQ(pd::readStatusRecord(target), std::optional(record));
    } else {
      EXPECT_TRUE(fs::is_directory(fs::symlink_status(target)));
    }
  }
}

// What another account planted at the record's name, of any kind, root
// moves aside under a name that says so, never following or removing it,
// and the record takes its place.
TEST(StatusRecord, WhatAnotherAccountPlantedIsMovedAside) {
  if (::geteuid() != 0) GTEST_SKIP() << "only root can give files to another account";
  struct Case {
    std::string what;
    std::function<void(const std::string&)> make;
    std::string kind;
  };
  const std::vector<Case> cases{
      {"a file", [](const std::string& at) { writeFile(at, "daemon 1\n"); }, "a regular file"},
      {"a directory", [](const std::string& at) { fs::create_directory(at); }, "a directory"},
      {"a link", [](const std::string& at) { fs::create_symlink("/etc/passwd", at); },
       "a symbolic link"},
      {"a FIFO", [](const std::string& at) { ASSERT_EQ(::mkfifo(at.c_str(), 0644), 0); }, "a FIFO"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    TempDir root("record");
    const std::string target = root.path().string() + "/demo.status";
    c.make(target);
    ASSERT_EQ(::lchown(target.c_str(), 65534, 65534), 0);
    struct stat planted {};
    ASSERT_EQ(::lstat(target.c_str(), &planted), 0);
    const pd::StatusRecord record = recordOf(4711, 0, 0, 0);
    const pd::Publication done = pd::publishStatusRecord(target, record);
    EXPECT_EQ(done.problem, "");
    EXPECT_EQ(pd::readStatusRecord(target), std::optional(record));
    std::vector<std::string> aside;
    for (const auto& entry : fs::directory_iterator(root.path())) {
      if (entry.path() != target) aside.push_back(entry.path().string());
    }
    ASSERT_EQ(aside.size(), 1U);
    EXPECT_TRUE(aside[0].starts_with(target + ".planted.")) << aside[0];
    EXPECT_EQ(done.movedAside,
              "found " + c.kind + " of user 65534 at " + target + ", moved aside to " + aside[0]);
    struct stat moved {};
    ASSERT_EQ(::lstat(aside[0].c_str(), &moved), 0);
    EXPECT_EQ(moved.st_ino, planted.st_ino);
    EXPECT_EQ(moved.st_uid, 65534U);
  }
}

// A record tells of the daemon that runs only when it names that life of
// it and of its task.
TEST(ProcessIdentity, RecordFitsOnlyTheLifeItNames) {
  Child task({"/bin/sleep", "30"});
  ASSERT_TRUE(waitUntil([&] { return pd::executablePath(task.pid()).ends_with("/sleep"); }));
  const pid_t self = ::getpid();
  const uint64_t selfStart = pd::startOf(self);
  const uint64_t taskStart = pd::startOf(task.pid());
  ASSERT_NE(selfStart, 0U);
  ASSERT_NE(taskStart, 0U);
  const std::string exe = pd::executablePath();
  struct Case {
    std::string what;
    pd::StatusRecord record;
    bool running;
    bool fits;
  };
  const auto record = [&](uint64_t start, pid_t t, uint64_t tStart) {
    return recordOf(self, start, t, tStart);
  };
  const std::vector<Case> cases{
      {"this life and its task", record(selfStart, task.pid(), taskStart), true, true},
      {"an earlier daemon with the same pid", record(selfStart - 1, task.pid(), taskStart), true,
       false},
      {"an older daemon's record without a start", record(0, task.pid(), taskStart), true, false},
      {"a task that is not the one running", record(selfStart, task.pid(), taskStart + 1), true,
       false},
      {"a task that is not its child", record(selfStart, ::getppid(), pd::startOf(::getppid())),
       true, false},
      // The test's child runs another program: no task of this daemon.
      {"no task, none running", record(selfStart, 0, 0), true, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(pd::recordFitsDaemon(c.record, self, c.running, exe), c.fits);
  }
  // A daemon that has ended: its record fits while no process took its pid.
  Child gone({"/bin/true"});
  ASSERT_TRUE(gone.finish());
  const pd::StatusRecord ended = recordOf(gone.pid(), 1, 0, 0);
  EXPECT_TRUE(pd::recordFitsDaemon(ended, gone.pid(), false, exe));
  // A task with the service's executable and none in the record: stale.
  EXPECT_FALSE(
      pd::recordFitsDaemon(record(selfStart, 0, 0), self, true, pd::executablePath(task.pid())));
}
