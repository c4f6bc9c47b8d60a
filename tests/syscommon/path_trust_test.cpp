// The floor both libraries stand on for files at paths another account may
// control: its words for what a file breaks, its walk, its bounded reads and
// what it moves aside. What each library builds on it is tested with that
// library; these are the rules themselves.
#include "syscommon/path_trust.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <functional>

#include "support/files.h"

using testing_support::TempDir;
using testing_support::writeFile;
namespace fs = std::filesystem;

namespace {

struct stat statusOf(mode_t mode, uid_t owner, nlink_t links = 1) {
  struct stat status {};
  status.st_mode = mode;
  status.st_uid = owner;
  status.st_nlink = links;
  return status;
}

}  // namespace

TEST(RuleProblem, SaysWhatTheFileBreaksInOneVocabulary) {
  const uid_t me = ::geteuid();
  const uid_t other = me == 65534 ? 65533 : 65534;
  const std::string others = std::to_string(other);
  using syscommon::FileRule;
  using syscommon::Owner;
  const FileRule plain{};
  const FileRule mine{.owner = Owner::ThisUserOnly};
  const FileRule closed{.owner = Owner::ThisUserOnly, .noOtherAccess = true, .oneLink = true};
  const FileRule unwritable{.noOtherWriters = true};
  struct Case {
    struct stat status;
    FileRule rule;
    std::string problem;
  };
  const std::vector<Case> cases{
      {statusOf(S_IFREG | 0644, me), plain, ""},
      {statusOf(S_IFREG | 0644, 0), plain, ""},
      {statusOf(S_IFLNK | 0777, me), plain, "it is a symbolic link, not a regular file"},
      {statusOf(S_IFDIR | 0755, me), plain, "it is a directory, not a regular file"},
      {statusOf(S_IFIFO | 0644, me), plain, "it is a FIFO, not a regular file"},
      {statusOf(S_IFSOCK | 0644, me), plain, "it is a socket, not a regular file"},
      {statusOf(S_IFCHR | 0666, 0), plain, "it is a character device, not a regular file"},
      {statusOf(S_IFBLK | 0660, 0), plain, "it is a block device, not a regular file"},
      {statusOf(S_IFREG | 0644, other), plain,
       "it is owned by user " + others + ", neither this user nor root"},
      {statusOf(S_IFREG | 0644, other), mine, "it is owned by user " + others + ", not this user"},
      {statusOf(S_IFREG | 0640, me), closed, "it may be opened by other accounts"},
      {statusOf(S_IFREG | 0600, me, 2), closed, "it has 2 links, not one"},
      {statusOf(S_IFREG | 0600, me), closed, ""},
      {statusOf(S_IFREG | 0664, me), unwritable, "it is writable by other accounts"},
      {statusOf(S_IFREG | 0646, me), unwritable, "it is writable by other accounts"},
      {statusOf(S_IFREG | 0755, me), unwritable, ""},
  };
  if (me != 0) {
    // Only root's own files are root's.
    EXPECT_EQ(syscommon::ruleProblem("it", statusOf(S_IFREG | 0600, 0), mine),
              "it is owned by user 0, not this user");
  }
  for (const auto& c : cases) {
    SCOPED_TRACE(c.problem);
    EXPECT_EQ(syscommon::ruleProblem("it", c.status, c.rule), c.problem);
  }
  EXPECT_EQ(syscommon::directoryProblem("/srv", statusOf(S_IFDIR | 01777, me)), "");
  EXPECT_EQ(syscommon::directoryProblem("/srv", statusOf(S_IFDIR | 01777, me), false),
            "the directory /srv is writable by other accounts");
  EXPECT_EQ(syscommon::directoryProblem("/srv", statusOf(S_IFDIR | 0775, me)),
            "the directory /srv is writable by other accounts and not sticky");
  EXPECT_EQ(syscommon::directoryProblem("/srv", statusOf(S_IFLNK | 0777, me)),
            "/srv is a symbolic link, not a directory");
}

// Walks with every directory checked: ".." never climbs above "/", a link's
// absolute target is checked from "/" again, and a relative path is refused
// outright, since its start could not be checked.
TEST(PathWalk, ChecksEveryDirectoryOnTheWayWhereverLinksLead) {
  const TempDir root("walk");
  const fs::path open = root / "open";
  fs::create_directories(open / "inner");
  writeFile(open / "inner" / "file", "x");
  fs::permissions(open, fs::perms(0777));
  fs::create_directories(root / "closed");
  writeFile(root / "closed" / "file", "x");
  fs::create_symlink(open / "inner" / "file", root / "closed" / "absolute");
  fs::create_symlink("../../../../../../../../../../../..", root / "closed" / "up");
  const syscommon::WalkRules rules{.followOwnLinks = true, .trustedDirectories = true};
  const std::string r = root.path().string();
  struct Case {
    std::string path;
    std::string refusal;
    std::string name;  // where it ended, when it was not refused
  };
  const std::vector<Case> cases{
      {r + "/closed/file", "", "file"},
      {r + "/open/inner/file",
       "the directory " + r + "/open is writable by other accounts and not sticky", ""},
      {r + "/closed/absolute",
       "the directory " + r + "/open is writable by other accounts and not sticky", ""},
      {"/../../" + r.substr(1) + "/closed/file", "", "file"},
      {r + "/closed/up/" + r.substr(1) + "/closed/file", "", "file"},
      {"closed/file", "closed/file is not an absolute path", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    const syscommon::Walked walked = syscommon::walkPath(AT_FDCWD, c.path, rules);
    EXPECT_EQ(walked.refusal, c.refusal);
    EXPECT_EQ(walked.error, 0);
    EXPECT_EQ(walked.name, c.name);
    if (!c.name.empty()) {
      struct stat found {};
      struct stat expected {};
      ASSERT_EQ(::fstatat(walked.directory.get(), walked.name.c_str(), &found, 0), 0);
      ASSERT_EQ(::stat((root / "closed" / "file").c_str(), &expected), 0);
      EXPECT_EQ(found.st_ino, expected.st_ino);
    }
  }
}

// A read stops at its bound: a file that holds the bound or more is not a
// small file, and a FIFO is not read at all, nor waited on.
TEST(SmallFile, ReadsOnlyRegularFilesBelowTheirBound) {
  const TempDir dir("small");
  writeFile(dir / "nine", "123456789");
  ASSERT_EQ(::mkfifo((dir / "fifo").c_str(), 0600), 0);
  fs::create_symlink(dir / "nine", dir / "link");
  EXPECT_EQ(syscommon::readSmallFile((dir / "nine").string(), 10)->text, "123456789");
  EXPECT_FALSE(syscommon::readSmallFile((dir / "nine").string(), 9));
  EXPECT_FALSE(syscommon::readSmallFile((dir / "fifo").string(), 10));
  EXPECT_FALSE(syscommon::readSmallFile((dir / "link").string(), 10));
  EXPECT_FALSE(syscommon::readSmallFile((dir / "missing").string(), 10));
}

// What is moved aside keeps its kind and lands under a name that says so,
// never in place of anything.
TEST(MoveAside, KeepsWhatItMovesAndReplacesNothing) {
  const TempDir dir("aside");
  const std::string path = (dir / "svc.pid").string();
  const std::string taken = (dir / "svc.pid.new.1").string();
  fs::create_directory(taken);
  struct stat entry {};
  ASSERT_EQ(::lstat(taken.c_str(), &entry), 0);
  const std::string line = syscommon::moveAside(taken, path, entry);
  const std::string said = "found a directory of user " + std::to_string(entry.st_uid) + " at " +
                           path + ", moved aside to " + path + ".planted.";
  ASSERT_TRUE(line.starts_with(said)) << line;
  const fs::path aside = line.substr(line.find(", moved aside to ") + 17);
  EXPECT_TRUE(fs::is_directory(fs::symlink_status(aside)));
  EXPECT_FALSE(fs::exists(fs::symlink_status(taken)));
}
