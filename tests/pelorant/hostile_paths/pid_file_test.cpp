// The PID file: its path and content rules, its reader, and what daemons and
// masters do with whatever another account may plant at its path. Every
// command runs within a bound; the victim of a planted link stays unchanged.
#include "hostile_paths/pid_file.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/un.h>

#include <cstring>

#include "support/other_account.h"
#include "support/service.h"

using namespace testing_support;
namespace pd = pelorant::detail;

namespace {

const fs::path demo = DEMO_EXE;
const fs::path lockHolder = LOCK_HOLDER_EXE;

bool canRun(const std::string& command) {
  return std::system((command + " >/dev/null 2>&1").c_str()) == 0;
}
struct Outcome {
  std::optional<int> status;  // none when it did not end within the bound
  std::string out;
  std::string err;
};
Outcome run(const std::vector<std::string>& argv, std::vector<std::string> env = {"TZ=UTC"},
            int cwdFd = -1) {
  Child child(argv, SpawnOptions{.env = std::move(env), .cwdFd = cwdFd});
  const auto status = child.finish(8000ms);
  return {status, child.out, child.err};
}

// The daemons of a copy: its processes in the daemon role.
std::vector<pid_t> daemonsOf(const ServiceCopy& copy) {
  std::vector<pid_t> daemons;
  for (pid_t pid : copy.processes()) {
    const auto environment = environOf(pid);
    if (!environment.empty() && environment[0] == "_pelorant=p_daemon") daemons.push_back(pid);
  }
  return daemons;
}

void bindSocket(const fs::path& path) {
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::strncpy(address.sun_path, path.c_str(), sizeof address.sun_path - 1);
  ASSERT_EQ(::bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address), 0);
  ::close(fd);  // the socket file stays
}

}  // namespace

TEST(PidFile, PathBesideTheExecutable) {
  const std::vector<std::pair<std::string, std::string>> cases{
      {"/srv/bin/worker", "/srv/bin/worker.pid"},
      {"/srv/bin/worker.bin", "/srv/bin/worker.pid"},
      {"/srv/bin/app.beta.run", "/srv/bin/app.beta.pid"},
      {"/srv/app.d/worker", "/srv/app.d/worker.pid"},
      {"/srv/bin/.worker", "/srv/bin/.pid"},
      // A path that could not be read gives no PID file, never one in the
      // working directory.
      {"", ""},
      {"worker", ""},
      {"./worker.bin", ""},
  };
  for (const auto& [executable, pidFile] : cases) {
    SCOPED_TRACE(executable);
    EXPECT_EQ(pd::pidFilePathFor(executable), pidFile);
  }
}

TEST(PidFile, ContentIsASignedDecimalOrNothing) {
  const std::vector<std::pair<std::string, int64_t>> cases{
      {"4242", 4242},
      {"-7", -7},
      {"+5", 5},
      {"0", 0},
      {"", 0},
      {"4242\n", 0},
      {" 5", 0},
      {"5 ", 0},
      {"5x", 0},
      {"x", 0},
      {"+-5", 0},
      {"--5", 0},
      {"9223372036854775807", INT64_MAX},
      {"9223372036854775808", 0},
      {"-9223372036854775808", INT64_MIN},
      {"4294967296", 4294967296},
      {std::string("12\0", 3), 0},
  };
  for (const auto& [content, pid] : cases) {
    SCOPED_TRACE(::testing::PrintToString(content));
    EXPECT_EQ(pd::parsePid(content), pid);
  }
}

// Only a regular file is read, and never through a link: a FIFO or a
// terminal there would block the reader or hand it someone's keystrokes.
TEST(PidFile, ReaderTakesOnlyASmallRegularFile) {
  ServiceCopy copy("/bin/true", "svc");
  const auto path = [&](const std::string& name) { return (copy.dir() / name).string(); };
  writeFile(path("plain"), "1234");
  writeFile(path("huge"), std::string(10 << 20, '7'));
  fs::create_symlink(path("plain"), path("link"));
  ASSERT_EQ(::mkfifo(path("fifo").c_str(), 0644), 0);
  bindSocket(path("socket"));
  fs::create_symlink("/dev/zero", path("zero"));
  const std::vector<std::pair<std::string, int64_t>> cases{
      {path("plain"), 1234},    {path("missing"), 0}, {path("huge"), 0},
      {copy.dir().string(), 0}, {path("link"), 0},    {path("fifo"), 0},
      {path("socket"), 0},      {path("zero"), 0},    {"/dev/null", 0},
  };
  for (const auto& [file, pid] : cases) {
    SCOPED_TRACE(file);
    EXPECT_EQ(pd::readPidFile(file), pid);
  }
}

// Whatever lies at the PID path instead of a regular file the daemon can
// use: the daemon writes nothing and exits with status 2 after an Error
// line, the master that started it says why and exits with status 1, and
// no command blocks or signals anything.
TEST(PidFileStates, WhatCannotBeUsedIsNeverWrittenAndStartsSaySo) {
  const int pty = ::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
  ASSERT_GE(pty, 0);
  ASSERT_EQ(::grantpt(pty), 0);
  ASSERT_EQ(::unlockpt(pty), 0);
  const std::string ptyPath = ::ptsname(pty);
  struct Planted {
    std::string what;
    std::function<void(const fs::path& pidFile, const fs::path& victim)> plant;
    std::string problem;
    bool asNobody = false;
  };
  const std::string link = "it is a symbolic link, not a regular file";
  const std::vector<Planted> cases{
      {"a link to a victim", [](auto& p, auto& v) { fs::create_symlink(v, p); }, link},
      {"a FIFO", [](auto& p, auto&) { ASSERT_EQ(::mkfifo(p.c_str(), 0644), 0); },
       "it is a FIFO, not a regular file"},
      {"a link to /dev/tty", [](auto& p, auto&) { fs::create_symlink("/dev/tty", p); }, link},
      {"a link to a pty", [&](auto& p, auto&) { fs::create_symlink(ptyPath, p); }, link},
      {"a link to /dev/zero", [](auto& p, auto&) { fs::create_symlink("/dev/zero", p); }, link},
      {"a directory", [](auto& p, auto&) { fs::create_directory(p); },
       "it is a directory, not a regular file"},
      {"a socket", [](auto& p, auto&) { bindSocket(p); }, "it is a socket, not a regular file"},
      {"nothing, in a directory the user may not write", [](auto&, auto&) {}, "Permission denied",
       true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    if (c.asNobody && !mayActAsOtherAccount()) {
      std::cout << "skipped \"" << c.what << "\": cannot run as an unprivileged user (setpriv)\n";
      continue;
    }
    ServiceCopy copy(demo);
    fs::permissions(copy.dir(), fs::perms(0755));
    const fs::path victim = copy.dir() / "victim";
    writeFile(victim, "precious");
    c.plant(copy.pidFile(), victim);
    const auto user = c.asNobody ? asOtherAccount : std::vector<std::string>{};
    const auto master = [&](const std::vector<std::string>& arguments) {
      return run(joined(joined(user, {copy.exe().string()}), arguments));
    };

    const Outcome start = master({});
    EXPECT_TRUE(exitedWith(start.status, 1));
    EXPECT_EQ(start.out, "");
    EXPECT_EQ(start.err, "cannot start the daemon: cannot use the PID file " +
                             copy.pidFile().string() + ": " + c.problem + "\n");
    for (const std::string command : {"quit", "reload"}) {
      const Outcome signal = master({"-s", command});
      EXPECT_TRUE(exitedWith(signal.status, 0)) << command;
      EXPECT_EQ(signal.out, "Daemon process not found\n") << command;
    }
    const Outcome daemon =
        run(joined(user, {copy.exe().string()}), {"_pelorant=p_daemon", "p_args="});
    EXPECT_TRUE(exitedWith(daemon.status, 2));
    EXPECT_NE(daemon.out.find("daemon : ERROR - cannot use the PID file " +
                              copy.pidFile().string() + ": " + c.problem + "\x1b[0m\n"),
              std::string::npos)
        << daemon.out;
    EXPECT_EQ(daemon.out.find("Starting new task"), std::string::npos);

    EXPECT_EQ(readFile(victim), "precious");
    EXPECT_TRUE(daemonsOf(copy).empty());
  }
  ::close(pty);
}

// A 4,093-character executable path fits the system's limit, its PID path
// does not.
TEST(PidFileStates, PidFilePathBeyondTheLimit) {
  const std::size_t directory = (fs::temp_directory_path() / "service-XXXXXX").string().size();
  std::string name;
  while (4093 - directory - name.size() > 256) name += std::string(200, 'd') + "/";
  name += std::string(4093 - directory - 1 - name.size(), 'x');
  ServiceCopy copy(demo, name);
  ASSERT_EQ(copy.exe().string().size(), 4093U);

  const Outcome start = run({copy.exe().string()});
  EXPECT_TRUE(exitedWith(start.status, 1));
  EXPECT_EQ(start.err, "cannot start the daemon: cannot use the PID file " +
                           copy.pidFile().string() + ": File name too long\n");
  const Outcome quit = run({copy.exe().string(), "-s", "quit"});
  EXPECT_TRUE(exitedWith(quit.status, 0));
  EXPECT_EQ(quit.out, "Daemon process not found\n");
  EXPECT_TRUE(daemonsOf(copy).empty());
}

// An executable path longer than the system's limit cannot be read back, so
// there is no PID file: nothing starts, and nothing writes "./.pid".
TEST(PidFileStates, ExecutablePathBeyondTheLimit) {
  ServiceCopy copy(demo);
  const std::string level(250, 'd');
  std::vector<int> levels{::open(copy.dir().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC)};
  for (std::size_t length = copy.dir().string().size(); length <= 4200; length += 251) {
    ASSERT_EQ(::mkdirat(levels.back(), level.c_str(), 0755), 0);
    levels.push_back(::openat(levels.back(), level.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  }
  {
    const std::string program = readFile(demo);
    const int fd = ::openat(levels.back(), "demo", O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0755);
    ASSERT_EQ(::write(fd, program.data(), program.size()), static_cast<ssize_t>(program.size()));
    ::close(fd);
  }
  const auto inDeepest = [&](std::vector<std::string> argv, std::vector<std::string> env) {
    return run(argv, std::move(env), levels.back());
  };
  const Outcome start = inDeepest({"./demo"}, {"TZ=UTC"});
  EXPECT_TRUE(exitedWith(start.status, 1));
  // (A sanitizer's runtime may have warned before, for the same reason.)
  EXPECT_TRUE(
      start.err.ends_with(
          "\ncannot start the daemon: this program's path cannot be read: File name too long\n") ||
      start.err ==
          "cannot start the daemon: this program's path cannot be read: File name too long\n")
      << start.err;
  const Outcome quit = inDeepest({"./demo", "-s", "quit"}, {"TZ=UTC"});
  EXPECT_TRUE(exitedWith(quit.status, 0));
  EXPECT_EQ(quit.out, "Daemon process not found\n");
  const Outcome daemon = inDeepest({"./demo"}, {"_pelorant=p_daemon", "p_args="});
  EXPECT_TRUE(exitedWith(daemon.status, 2));
  EXPECT_NE(daemon.out.find("ERROR - cannot use a PID file: this program's path cannot be read: "
                            "File name too long"),
            std::string::npos)
      << daemon.out;
  EXPECT_NE(::faccessat(levels.back(), ".pid", F_OK, 0), 0);

  // These paths are too long for the path-based removal of the copy.
  ::unlinkat(levels.back(), "demo", 0);
  for (std::size_t i = levels.size() - 1; i > 0; --i) {
    ::close(levels[i]);
    ::unlinkat(levels[i - 1], level.c_str(), AT_REMOVEDIR);
  }
  ::close(levels[0]);
}

// The daemon creates its PID file on a full file system but cannot record
// its pid there. The file system is a small tmpfs in a mount namespace of
// its own, with its own pids so that nothing started there outlives it.
TEST(PidFileStates, FullFileSystem) {
  if (::geteuid() != 0 || !canRun("unshare --pid --fork --mount-proc true")) {
    GTEST_SKIP() << "needs root and a mount namespace to mount a small tmpfs";
  }
  ServiceCopy copy(demo);
  const fs::path full = copy.dir() / "full";
  fs::create_directory(full);
  const auto size = fs::file_size(demo) + (1 << 20);
  const std::string script = R"(
    full=$1; size=$2; exe=$3
    mount -t tmpfs -o size="$size" tmpfs "$full" || exit 10
    cp "$exe" "$full/demo" || exit 11
    head -c "$size" /dev/zero > "$full/filler" 2>/dev/null
    "$full/demo"; echo "start $?"
    "$full/demo" -s quit; echo "quit $?"
  )";
  const Outcome inside =
      run({"/usr/bin/unshare", "--pid", "--fork", "--mount-proc", "--kill-child", "/bin/sh", "-c",
           script, "sh", full.string(), std::to_string(size), copy.exe().string()},
          {"PATH=/usr/bin:/bin", "TZ=UTC"});
  EXPECT_TRUE(exitedWith(inside.status, 0));
  EXPECT_EQ(inside.out, "start 1\nDaemon process not found\nquit 0\n");
  EXPECT_EQ(inside.err, "cannot start the daemon: cannot use the PID file " +
                            (full / "demo.pid").string() + ": No space left on device\n");
}

// Another account may open the root-owned PID file (mode 0644) for reading
// and lock it. No lock it can take keeps root's daemon out: a flock is
// another kind of lock, and the file under a read lock is replaced.
TEST(PidFileStates, AnotherAccountsLockKeepsNoDaemonOut) {
  if (!mayActAsOtherAccount()) GTEST_SKIP() << "cannot run as an unprivileged user here (setpriv)";
  for (const std::string kind : {"flock", "read"}) {
    SCOPED_TRACE(kind);
    ServiceCopy copy(demo);
    fs::permissions(copy.dir(), fs::perms(0755));
    ASSERT_TRUE(exitedWith(copy.master({}), 0));
    const pid_t first = copy.waitForDaemon();
    ASSERT_TRUE(exitedWith(copy.master({"-s", "quit"}), 0));
    ASSERT_TRUE(exitedWith(reap(first), 0));

    Child holder(joined(asOtherAccount, {lockHolder.string(), kind, copy.pidFile().string()}));
    ASSERT_TRUE(holder.readUntilContains("locked\n"));
    std::string out, err;
    EXPECT_TRUE(exitedWith(copy.master({}, &out, &err), 0));
    EXPECT_EQ(out, "");
    EXPECT_EQ(err, "");
    const pid_t daemon = copy.waitForDaemon();
    ASSERT_NE(daemon, 0);
    EXPECT_NE(daemon, first);
    EXPECT_TRUE(isWriteLocked(copy.pidFile()));
    EXPECT_EQ(fs::status(copy.pidFile()).permissions(), fs::perms(0644));
    EXPECT_FALSE(fs::exists(copy.pidFile().string() + ".new"));
    EXPECT_TRUE(isRunning(holder.pid()));
    EXPECT_TRUE(exitedWith(copy.master({"-s", "quit"}), 0));
    EXPECT_TRUE(exitedWith(reap(daemon), 0));
  }
}

// Another account's copy of the (world-executable) program ran first, in a
// directory both may write (sticky, so that neither may replace the other's
// files): its daemon is not ours to report or signal, and the PID file it
// holds at our name is moved aside for ours, which then runs beside it.
TEST(PidFileStates, AnotherAccountsDaemonIsNotOurs) {
  if (!mayActAsOtherAccount()) GTEST_SKIP() << "cannot run as an unprivileged user here (setpriv)";
  ServiceCopy copy(demo);
  fs::permissions(copy.dir(), fs::perms(01777));
  const auto theirs = [&](const std::vector<std::string>& arguments) {
    return run(joined(joined(asOtherAccount, {copy.exe().string()}), arguments));
  };
  ASSERT_TRUE(exitedWith(theirs({}).status, 0));
  const pid_t their = copy.waitForDaemon();
  ASSERT_NE(their, 0);
  ASSERT_TRUE(statusField(their, "Uid").starts_with("65534"));

  for (const std::string command : {"quit", "reload"}) {
    const Outcome signal = run({copy.exe().string(), "-s", command});
    EXPECT_TRUE(exitedWith(signal.status, 0));
    EXPECT_EQ(signal.out, "Daemon process not found\n");
  }
  const Outcome start = run({copy.exe().string()});
  EXPECT_TRUE(exitedWith(start.status, 0)) << start.err;
  EXPECT_EQ(start.err, "");
  const pid_t ours = copy.waitForDaemon();
  ASSERT_NE(ours, 0);
  EXPECT_NE(ours, their);
  EXPECT_TRUE(statusField(ours, "Uid").starts_with("0"));
  EXPECT_EQ(fs::status(copy.pidFile()).permissions(), fs::perms(0644));
  EXPECT_TRUE(isRunning(their));
  // Their master no longer finds a daemon of theirs at the name.
  EXPECT_EQ(theirs({"-s", "quit"}).out, "Daemon process not found\n");
  EXPECT_TRUE(exitedWith(run({copy.exe().string(), "-s", "quit"}).status, 0));
  EXPECT_TRUE(exitedWith(reap(ours), 0));
  EXPECT_TRUE(isRunning(their));
  ::kill(their, SIGTERM);
  EXPECT_TRUE(reap(their));
}

// Before the first start, another account planted something at root's PID
// file name in a sticky directory open to all: a file, a directory, a link
// to root's file, a FIFO. Root's daemon moves it aside under a name that
// says so, never following or removing it, puts its own PID file in its
// place and starts; the daemon says so in one line.
TEST(PidFileStates, WhatAnotherAccountPlantedAtTheNameIsMovedAside) {
  if (!mayActAsOtherAccount()) GTEST_SKIP() << "cannot run as an unprivileged user here (setpriv)";
  struct Planted {
    std::string what;
    std::string plant;  // a shell command; $1 is the PID file's path, $2 root's file
    mode_t kind;
  };
  const std::vector<Planted> cases{
      {"a file", "printf theirs > \"$1\"", S_IFREG},
      {"a directory", "mkdir \"$1\"", S_IFDIR},
      {"a link to root's file", "ln -s \"$2\" \"$1\"", S_IFLNK},
      {"a FIFO", "mkfifo \"$1\"", S_IFIFO},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    ServiceCopy copy(demo);
    fs::permissions(copy.dir(), fs::perms(01777));
    const fs::path victim = copy.dir() / "victim";
    writeFile(victim, "precious");
    const Outcome planted = run(joined(asOtherAccount, {"/bin/sh", "-c", c.plant, "sh",
                                                        copy.pidFile().string(), victim.string()}),
                                {"PATH=/usr/bin:/bin"});
    ASSERT_TRUE(exitedWith(planted.status, 0)) << planted.err;
    struct stat theirs {};
    ASSERT_EQ(::lstat(copy.pidFile().c_str(), &theirs), 0);

    const Outcome start = run({copy.exe().string()});
    EXPECT_TRUE(exitedWith(start.status, 0)) << start.err;
    EXPECT_EQ(start.err, "");
    const pid_t daemon = copy.waitForDaemon();
    ASSERT_NE(daemon, 0);
    struct stat ours {};
    ASSERT_EQ(::lstat(copy.pidFile().c_str(), &ours), 0);
    EXPECT_TRUE(S_ISREG(ours.st_mode));
    EXPECT_EQ(ours.st_uid, 0U);
    EXPECT_EQ(copy.recordedPid(), daemon);
    std::vector<fs::path> aside;
    for (const auto& entry : fs::directory_iterator(copy.dir())) {
      if (entry.path().filename().string().starts_with("demo.pid.planted.")) aside.push_back(entry);
    }
    ASSERT_EQ(aside.size(), 1U);
    struct stat moved {};
    ASSERT_EQ(::lstat(aside[0].c_str(), &moved), 0);
    EXPECT_EQ(moved.st_ino, theirs.st_ino);
    EXPECT_EQ(moved.st_mode & S_IFMT, c.kind);
    EXPECT_EQ(moved.st_uid, otherAccount);
    EXPECT_EQ(readFile(victim), "precious");
    EXPECT_TRUE(exitedWith(run({copy.exe().string(), "-s", "quit"}).status, 0));
    EXPECT_TRUE(exitedWith(reap(daemon), 0));
  }

  // The daemon's line, in the foreground.
  ServiceCopy copy(demo);
  fs::permissions(copy.dir(), fs::perms(01777));
  ASSERT_TRUE(
      exitedWith(run(joined(asOtherAccount, {"/bin/mkdir", copy.pidFile().string()})).status, 0));
  Child daemon({copy.exe().string()}, SpawnOptions{.env = {"_pelorant=p_daemon", "p_args="}});
  const std::string line = "WARN - found a directory of user 65534 at " + copy.pidFile().string() +
                           ", moved aside to " + copy.pidFile().string() + ".planted.";
  EXPECT_TRUE(daemon.readUntilContains(line)) << daemon.out;
  EXPECT_EQ(countOf(daemon.out, "moved aside"), 1) << daemon.out;
  ::kill(daemon.pid(), SIGTERM);
  EXPECT_TRUE(exitedWith(daemon.finish(), 0));
}

// A daemon that may not move another account's entry (it is not root)
// keeps refusing it, as any unusable PID file.
TEST(PidFileStates, AnEntryOfAThirdAccountKeepsAnUnprivilegedDaemonOut) {
  if (!mayActAsOtherAccount()) GTEST_SKIP() << "cannot run as an unprivileged user here (setpriv)";
  ServiceCopy copy(demo);
  fs::permissions(copy.dir(), fs::perms(01777));
  const std::vector<std::string> third{"/usr/bin/setpriv", "--reuid=65533", "--regid=65533",
                                       "--clear-groups"};
  ASSERT_TRUE(exitedWith(run(joined(third, {"/bin/mkdir", copy.pidFile().string()})).status, 0));
  const Outcome start = run(joined(asOtherAccount, {copy.exe().string()}));
  EXPECT_TRUE(exitedWith(start.status, 1));
  EXPECT_EQ(start.err, "cannot start the daemon: cannot use the PID file " +
                           copy.pidFile().string() + ": it is a directory, not a regular file\n");
  EXPECT_TRUE(fs::is_directory(fs::symlink_status(copy.pidFile())));
  EXPECT_TRUE(daemonsOf(copy).empty());
}
