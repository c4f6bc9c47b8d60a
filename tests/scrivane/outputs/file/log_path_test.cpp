// Which paths a log file opens at: links of other accounts are never
// followed, anywhere along the path; links of root and of this process's
// user are; only a regular file is written, and nothing blocks.
#include "outputs/file/log_path.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <functional>

#include "outputs/file/log_file.h"
#include "support/log_file.h"

namespace {

using namespace log_file_support;
using scrivane::detail::FileOptions;
using scrivane::detail::LineBatch;
using scrivane::detail::LogFile;
using syscommon::FileDescriptor;

// Text of the files that the planted links lead to; a write that went through a link would show up
// as a difference from it.
const std::string precious = "precious\n";

// A link at `at` to `target`, owned by `owner`.
void link(const fs::path& target, const fs::path& at, uid_t owner) {
  fs::create_symlink(target, at);
  // lchown changes the link itself, where chown would go to its target, which in several cases
  // does not exist. Giving a link to another account takes root; one's own uid does not.
  ASSERT_EQ(::lchown(at.c_str(), owner, owner), 0) << at;
}

struct Opened {
  bool open = false;
  std::string said;  // on standard error
};

// Opens `path` as a log file and writes one line to it.
Opened openAndWrite(const std::string& path) {
  Opened opened;
  // The LogFile is made and destroyed inside the capture, so what it says while opening, writing
  // and closing all ends up in `said`.
  opened.said = captureStderr([&] {
    FileOptions options;
    options.path = path;
    LogFile file(options);
    opened.open = file.isOpen();
    const LineBatch batch = lineOf("written");
    // The same batch goes out twice: an open file then holds "written\nwritten\n", and a refused
    // one has to take the second write without a second message, which callers check by counting
    // newlines.
    file.write(batch);
    file.write(batch);
  });
  return opened;
}

class LogPath : public testing::Test {
 protected:
  void SetUp() override {
    fs::create_directory(victim);
    std::ofstream(victim / "file") << precious;
  }
  // The victim directory holds its one file, unchanged.
  void expectVictimUntouched() const {
    EXPECT_EQ(readFile(victim / "file"), precious);
    // Counting the entries catches a new file made in the directory, which comparing the old
    // file's text would miss.
    EXPECT_EQ(std::distance(fs::directory_iterator(victim), fs::directory_iterator()), 1);
  }

  // Declared before `victim`, whose initializer uses it; members are initialized in order of
  // declaration.
  const TempDir dir;
  const fs::path victim = dir / "victim";
};

TEST_F(LogPath, LinksOfOtherAccountsAreNeverFollowed) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to give a link to another account";
  struct Case {
    const char* name;
    std::function<void(const fs::path&, const fs::path&)> plant;  // (dir, victim)
    std::string path;     // under dir; relative ones from dir as the working directory
    std::string element;  // named in the message
  };
  const std::vector<Case> cases = {
      {"the file", [](auto& d, auto& v) { link(v / "file", d / "app.log", nobody); }, "app.log",
       "app.log"},
      {"a directory", [](auto& d, auto& v) { link(v, d / "logs", nobody); }, "logs/app.log",
       "logs"},
      {"a directory above missing ones", [](auto& d, auto& v) { link(v, d / "logs", nobody); },
       "logs/sub/app.log", "logs"},
      {"at the end of a link of ours",
       [](auto& d, auto& v) {
         // The chain is app.log (ours), then theirs (the other account's), then victim/file. The
         // first link may be followed, so the refusal has to come at the second one and name
         // "theirs", not the path's own last element.
         link(v / "file", d / "theirs", nobody);
         link("theirs", d / "app.log", ::geteuid());
       },
       "app.log", "theirs"},
      {"at the end of a directory link of ours",
       [](auto& d, auto& v) {
         fs::create_directory(d / "real");
         link(v, d / "real" / "theirs", nobody);
         // Here the allowed link is a directory in the middle of the path, and the foreign one
         // lies behind it: logs leads to real, and real/theirs must stop the walk.
         link(d / "real", d / "logs", ::geteuid());
       },
       "logs/theirs/app.log", "theirs"},
  };
  for (const auto& c : cases) {
    for (const bool relative : {false, true}) {
      SCOPED_TRACE(std::string(c.name) + (relative ? ", relative path" : ", absolute path"));
      // A directory of its own for each run, since the same names are planted again for the
      // relative and the absolute path.
      const TempDir caseDir;
      fs::create_directory(caseDir / "victim");
      std::ofstream(caseDir / "victim" / "file") << precious;
      c.plant(caseDir.path(), caseDir / "victim");
      const fs::path previous = fs::current_path();
      fs::current_path(caseDir.path());
      const Opened opened = openAndWrite(relative ? c.path : (caseDir / c.path).string());
      // The working directory belongs to the whole process, so it is put back before caseDir is
      // removed.
      fs::current_path(previous);
      EXPECT_FALSE(opened.open);
      EXPECT_EQ(readFile(caseDir / "victim" / "file"), precious);
      EXPECT_EQ(std::distance(fs::directory_iterator(caseDir / "victim"), fs::directory_iterator()),
                1);
      // One line, naming the path and the link.
      EXPECT_EQ(std::count(opened.said.begin(), opened.said.end(), '\n'), 1) << opened.said;
      // The text searched for starts at the end of the quoted path, without its opening quote, so
      // one pattern fits both forms: `logs/app.log" not opened: "logs"` also matches when the path
      // is absolute.
      EXPECT_NE(opened.said.find(c.path + "\" not opened: \"" + c.element +
                                 "\" is a symbolic link owned by user 65534"),
                std::string::npos)
          << opened.said;
    }
  }
}

// Run as user 65534: its own links and root's are followed, another
// account's are not.
TEST_F(LogPath, AnUnprivilegedUserFollowsItsOwnLinksAndRootsOnly) {
  const std::vector<std::string> asNobody = {"setpriv", "--reuid=65534", "--regid=65534",
                                             "--clear-groups"};
  // With probe=1 the writer exits before it configures any logging, so success shows only that
  // setpriv works and that this user can run the program.
  if (::geteuid() != 0 || !Writer({"probe=1"}, asNobody).succeeds()) {
    GTEST_SKIP() << "needs root, and " FILE_WRITER " run as user 65534 through setpriv";
  }
  // Not sticky: the kernel's own guard for links in sticky directories
  // must not be what refuses.
  fs::permissions(dir.path(), fs::perms::all);
  // The writer's user must be able to create files in here; otherwise a missing target could come
  // from permissions instead of from the refused link.
  ASSERT_EQ(::chown(victim.c_str(), nobody, nobody), 0);
  struct Case {
    std::string link;
    uid_t owner;
    bool followed;
  };
  // nobody - 1 is an account that is neither the writer's user nor root.
  for (const Case& c : {Case{"own.log", nobody, true}, Case{"root.log", 0, true},
                        Case{"other.log", nobody - 1, false}}) {
    SCOPED_TRACE(c.link);
    // The target does not exist yet, so its presence after the run tells whether the link was
    // followed.
    link(victim / ("to-" + c.link), dir / c.link, c.owner);
    // The writer ends with status 0 in the refused case too, as it does not check whether its log
    // opened; only the target file tells the cases apart.
    EXPECT_TRUE(
        Writer({"path=" + (dir / c.link).string(), "count=2", "tag=u"}, asNobody).succeeds());
    EXPECT_EQ(fs::exists(victim / ("to-" + c.link)), c.followed);
  }
  // Only the text is compared: the followed links have added files here, so expectVictimUntouched,
  // which wants a single entry, would fail.
  EXPECT_EQ(readFile(victim / "file"), precious);
}

TEST_F(LogPath, LinksOfRootAndOfThisUserAreFollowed) {
  struct Case {
    const char* name;
    std::function<void(const fs::path&)> plant;
    std::string path;     // under dir
    std::string written;  // where the line lands, under dir
  };
  const std::vector<Case> cases = {
      {"the file", [](auto& d) { link("real.log", d / "app.log", ::geteuid()); }, "app.log",
       "real.log"},
      {"a link to a missing file", [](auto& d) { link("new.log", d / "app.log", ::geteuid()); },
       "app.log", "new.log"},
      {"the log folder moved, relative link",
       [](auto& d) {
         // disk/sub is left out on purpose: the missing directory has to be made on the far side
         // of the link.
         fs::create_directory(d / "disk");
         link("disk", d / "logs", ::geteuid());
       },
       "logs/sub/app.log", "disk/sub/app.log"},
      {"the log folder moved, absolute link",
       [](auto& d) {
         fs::create_directories(d / "disk" / "logs");
         link(d / "disk" / "logs", d / "logs", ::geteuid());
       },
       "logs/app.log", "disk/logs/app.log"},
      {"links in a chain, through ..",
       [](auto& d) {
         fs::create_directories(d / "a");
         fs::create_directories(d / "b");
         // A relative target counts from the directory that holds the link: logs leads to a/up,
         // and ../b taken from a is b, so logs/./app.log lands in b/app.log.
         link("../b", d / "a" / "up", ::geteuid());
         link("a/up", d / "logs", ::geteuid());
       },
       "logs/./app.log", "b/app.log"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const TempDir caseDir;
    c.plant(caseDir.path());
    const Opened opened = openAndWrite((caseDir / c.path).string());
    EXPECT_TRUE(opened.open);
    EXPECT_EQ(opened.said, "");
    EXPECT_EQ(readFile(caseDir / c.written), "written\nwritten\n");
  }
}

TEST_F(LogPath, OnlyARegularFileOpensAndNothingBlocks) {
  const fs::path fifo = dir / "app.fifo";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  fs::create_directory(dir / "adir");
  // A link to itself, which can only end at a limit on the number of links followed.
  link("loop", dir / "loop", ::geteuid());
  struct Case {
    std::string path;
    std::string why;
  };
  // The FIFO has no reader at this point, so a plain blocking open for writing would hang here. A
  // trailing slash asks for a directory, hence that wording even for victim/file, which is a
  // regular file.
  const std::vector<Case> cases = {
      {fifo.string(), "is a FIFO without a reader, a socket or a device"},
      {(dir / "adir").string(), "is a directory"},
      {(dir / "adir").string() + "/", "is a directory"},
      {(dir / "victim" / "file").string() + "/", "is a directory"},
      {"/dev/null", "is a character device, not a regular file"},
      {(dir / "loop").string(), "leads through too many symbolic links"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    const Opened opened = openAndWrite(c.path);
    EXPECT_FALSE(opened.open);
    EXPECT_NE(opened.said.find(c.why), std::string::npos) << opened.said;
    EXPECT_EQ(std::count(opened.said.begin(), opened.said.end(), '\n'), 1) << opened.said;
  }
  // A FIFO with a reader is no log file either: the reader gets nothing.
  const FileDescriptor reader(::open(fifo.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
  ASSERT_TRUE(reader);
  const Opened opened = openAndWrite(fifo.string());
  EXPECT_FALSE(opened.open);
  EXPECT_NE(opened.said.find("is a FIFO, not a regular file"), std::string::npos) << opened.said;
  char byte = 0;
  // 0 means that no writer has it open, -1 that there is nothing to read or an error; just a
  // positive count would mean that a byte got through.
  EXPECT_LE(::read(reader.get(), &byte, 1), 0);
}

TEST_F(LogPath, FailuresOfTheSystemStaySilent) {
  // An empty path names no file, and below.log would lie under a regular file. Both fail without a
  // word, unlike the refusals above.
  for (const std::string& path :
       {std::string(), (dir / "victim" / "file" / "below.log").string()}) {
    SCOPED_TRACE(path);
    const Opened opened = openAndWrite(path);
    EXPECT_FALSE(opened.open);
    EXPECT_EQ(opened.said, "");
  }
  expectVictimUntouched();
}

TEST_F(LogPath, LockFileOnlyOfThisUserAndForNobodyElse) {
  // O_PATH gives a handle that only serves as the starting point for looking up the lock's name.
  const FileDescriptor directory(::open(dir.path().c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
  std::string refusal;
  EXPECT_TRUE(scrivane::detail::openLockFile(directory.get(), "new.lock", refusal));
  EXPECT_EQ(refusal, "");
  EXPECT_EQ(fs::status(dir / "new.lock").permissions(),
            fs::perms::owner_read | fs::perms::owner_write);

  std::ofstream(dir / "open.lock").close();
  // Added explicitly, so that the file is open to others whatever the umask left of its mode.
  fs::permissions(dir / "open.lock", fs::perms::others_read, fs::perm_options::add);
  // A link of this user's own is refused for a lock, although a log path may lead through one.
  link("new.lock", dir / "link.lock", ::geteuid());
  // new.lock was accepted above while it had a single name; this gives the same file a second one.
  fs::create_hard_link(dir / "new.lock", dir / "hard.lock");
  for (const std::string name : {"open.lock", "link.lock", "hard.lock"}) {
    SCOPED_TRACE(name);
    // Emptied so that the name found below comes from this round's refusal.
    refusal.clear();
    EXPECT_FALSE(scrivane::detail::openLockFile(directory.get(), name, refusal));
    EXPECT_NE(refusal.find(name), std::string::npos) << refusal;
  }
}

// A refused path is reported on standard error; a reader of it that has gone
// (a closed pipe) must not end the program with SIGPIPE.
TEST(LogPathReport, ClosedStandardErrorDoesNotKillTheProgram) {
  const TempDir dir;
  // A directory at the log's path forces a refusal, and with it the message that the test needs.
  fs::create_directory(dir / "app.log");
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  // The child leaves through _exit, which skips destructors; otherwise its copy of `dir` would
  // clean up the directory that the parent still owns.
  if (child == 0) {
    // Standard error becomes a pipe whose read end is closed, so a plain write to it raises
    // SIGPIPE. Status 100 means that the pipe could not be made, 101 that the directory was opened
    // as a log.
    int fds[2];
    if (::pipe(fds) != 0) ::_exit(100);
    ::close(fds[0]);
    ::dup2(fds[1], STDERR_FILENO);
    ::close(fds[1]);
    FileOptions options;
    options.path = (dir / "app.log").string();
    LogFile file(options);
    ::_exit(file.isOpen() ? 101 : 0);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  EXPECT_TRUE(WIFEXITED(status)) << "ended by signal " << WTERMSIG(status);
  EXPECT_EQ(WEXITSTATUS(status), 0);
}

}  // namespace
