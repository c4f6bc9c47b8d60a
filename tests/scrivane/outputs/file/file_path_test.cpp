// The file appender's path: where its lines go, what a missing directory
// or an unwritable place does.
#include <gtest/gtest.h>

#include "support/file_appender.h"

using namespace file_appender_support;

// A "file" option that is missing or holds something other than text falls back to default.log, as
// the appender's name and as the file made. Each case runs in a fresh directory, so a file left by
// one case cannot satisfy the next.
TEST(FilePath, WithoutTextTheFileIsDefaultLogInTheWorkingDirectory) {
  struct Case {
    std::string name;
    std::map<std::string, scrivane::Item, std::less<>> options;
  };
  const std::vector<Case> cases{
      {"absent", {}},
      {"other option only", {{"path", "elsewhere.log"}}},
      {"integer", {{"file", 42}}},
      {"bool", {{"file", true}}},
      {"real", {{"file", 2.5}}},
      {"error code", {{"file", std::make_error_code(std::errc::io_error)}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const TempDir dir;
    // Declared after dir and so destroyed before it: whatever leaving the working directory undoes
    // happens while the directory still exists.
    const WorkingDirectory inside(dir.path());
    auto& logger = configureFile("default.path", c.options);
    ASSERT_EQ(logger.appenders.size(), 1U);
    EXPECT_EQ(logger.appenders[0]->GetName(), "default.log");
    logger.Info("case", c.name);
    // Lines reach the file through a writer thread, so the file is read only after Close.
    logger.appenders[0]->Close();
    // The whole listing is compared, which also shows that the unrelated option "path" created no
    // elsewhere.log.
    EXPECT_EQ(dir.entries(), std::set<std::string>{"default.log"});
    EXPECT_NE(readFile(dir / "default.log").find(" - case " + c.name + "\n"), std::string::npos);
  }
}

TEST(FilePath, MissingDirectoriesExistOnceConfigureReturns) {
  struct Case {
    mode_t umask;
    mode_t directoryMode;
    mode_t fileMode;
  };
  // Directories start from 0755 and the file from 0644, less the bits of the umask: 027 leaves
  // 0750 and 0640. The case 002 tells these bases from 0777 and 0666, which would give 0775 and
  // 0664.
  const std::vector<Case> cases{
      {022, 0755, 0644}, {002, 0755, 0644}, {027, 0750, 0640}, {077, 0700, 0600}};
  for (const auto& c : cases) {
    // Prints the mask's two octal digits: 027 is 23, so 23 / 8 and 23 % 8 give "027".
    SCOPED_TRACE("umask 0" + std::to_string(c.umask / 8) + std::to_string(c.umask % 8));
    const TempDir dir;
    const Umask mask(c.umask);
    // The checks up to the file's mode run before a line is logged, so they hold configure itself
    // to making the directories and the file, not the first write.
    auto& logger = configureFile("made.dirs", {{"file", (dir / "a/./b/c/x.log").string()}});
    for (const char* made : {"a", "a/b", "a/b/c"}) {
      SCOPED_TRACE(made);
      EXPECT_TRUE(fs::is_directory(dir / made));
      EXPECT_EQ(modeOf(dir / made), c.directoryMode);
    }
    EXPECT_TRUE(fs::is_regular_file(dir / "a/b/c/x.log"));
    EXPECT_EQ(modeOf(dir / "a/b/c/x.log"), c.fileMode);
    logger.Info("after");
    logger.appenders.at(0)->Close();
    EXPECT_NE(readFile(dir / "a/b/c/x.log").find(" - after\n"), std::string::npos);
  }
}

TEST(FilePath, ExistingFileKeepsItsContentAndLinesFollowIt) {
  const TempDir dir;
  const fs::path path = dir / "kept.log";
  writeFile(path, "an earlier line\n");
  const std::vector<LogEvent> events{event(scrivane::Info, {"one"}),
                                     event(scrivane::Warn, {"two", 2})};
  const auto appender = makeFileAppender({"file", {{"file", path.string()}}});
  for (const auto& e : events) appender->Append(e);
  appender->Close();
  EXPECT_EQ(readFile(path), "an earlier line\n" + formatted(events));
}

// An empty text is still text, so it does not fall back to default.log: the name stays empty and
// the directory stays bare.
TEST(FilePath, EmptyPathCreatesNothingAndDropsLinesWithoutBlocking) {
  const TempDir dir;
  const WorkingDirectory inside(dir.path());
  const auto appender = makeFileAppender({"file", {{"file", ""}}});
  EXPECT_EQ(appender->GetName(), "");
  // Three times the queue's length: if these lines were queued with nothing to drain them, Append
  // would block here and the test would hang.
  for (int i = 0; i < 3 * designedQueue; ++i) appender->Append(numbered("e", i));
  appender->Close();
  EXPECT_TRUE(dir.entries().empty());
}

TEST(FilePermissions, UnwritableLocationsLeaveTheProgramRunning) {
  std::vector<std::string> asUser;
  // Root passes permission checks, so under root the writer program runs as user 65534. For other
  // users asUser stays empty and the program runs directly.
  if (::geteuid() == 0) {
    asUser = {"setpriv", "--reuid=65534", "--regid=65534", "--clear-groups"};
    std::vector<std::string> probe = asUser;
    probe.insert(probe.end(), {FILE_WRITER, "probe=1"});
    Child prober(probe);
    if (prober.spawnError() != 0 || !exitedCleanly(prober.wait())) {
      GTEST_SKIP() << "running as root, and " FILE_WRITER
                      " cannot be run as user 65534 through setpriv; "
                      "permission checks do not apply to root";
    }
  }
  struct Case {
    std::string name;
    std::string path;  // under a read-only directory
  };
  const std::vector<Case> cases{
      {"directory cannot be made", "locked/new/deeper/x.log"},
      {"file cannot be created", "locked/x.log"},
      {"file cannot be opened", "locked/existing.log"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const TempDir dir;
    // The other user must be able to pass through the outer directory, or the failure would arise
    // there and not at "locked".
    fs::permissions(dir.path(), fs::perms::owner_all | fs::perms::group_read |
                                    fs::perms::group_exec | fs::perms::others_read |
                                    fs::perms::others_exec);
    fs::create_directory(dir / "locked");
    writeFile(dir / "locked/existing.log", "kept\n");
    fs::permissions(dir / "locked/existing.log",
                    fs::perms::owner_read | fs::perms::group_read | fs::perms::others_read);
    // Write permission goes last, since an ordinary user could not create existing.log in the
    // directory afterwards.
    fs::permissions(dir / "locked", fs::perms::owner_read | fs::perms::owner_exec |
                                        fs::perms::group_read | fs::perms::group_exec |
                                        fs::perms::others_read | fs::perms::others_exec);
    std::vector<std::string> argv = asUser;
    // More lines than the queue holds, so a caller waiting for a writer that cannot open its file
    // would show as a child that does not exit cleanly.
    argv.insert(argv.end(), {FILE_WRITER, "path=" + (dir / c.path).string(),
                             "count=" + std::to_string(3 * designedQueue)});
    Child child(argv);
    ASSERT_EQ(child.spawnError(), 0);
    EXPECT_TRUE(exitedCleanly(child.wait()));
    std::set<std::string> inLocked;
    for (const auto& entry : fs::directory_iterator(dir / "locked")) {
      inLocked.insert(entry.path().filename().string());
    }
    EXPECT_EQ(inLocked, std::set<std::string>{"existing.log"});
    EXPECT_EQ(readFile(dir / "locked/existing.log"), "kept\n");
  }
}
