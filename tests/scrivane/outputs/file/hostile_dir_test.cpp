// A log directory that another account can write: a file it planted at the
// log's path is never written, and whatever it put at a rotated name stops
// rotation once, in a word on standard error, without losing a line and
// without paying the exclusive lock on every write.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <functional>
#include <future>

#include "outputs/file/log_file.h"
#include "support/log_file.h"

namespace {

using namespace log_file_support;
using scrivane::detail::FileOptions;
using scrivane::detail::LogFile;
using syscommon::FileDescriptor;
using testing_support::writeFile;

// Lines "line 0" ... "line N-1", as one text.
std::string numberedLines(int from, int to) {
  std::string text;
  for (int i = from; i < to; ++i) text += "line " + std::to_string(i) + "\n";
  return text;
}

TEST(HostileDirectory, AFileOfAnotherAccountIsNeverWritten) {
  const TempDir dir;
  fs::permissions(dir.path(), fs::perms::all | fs::perms::sticky_bit);
  struct Case {
    const char* name;
    uid_t owner;
    bool written;
  };
  const Case cases[] = {
      {"this process's user", ::geteuid(), true},
      {"root", 0, true},
      {"another account", nobody, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.owner != ::geteuid() && ::geteuid() != 0) {
      std::cerr << "skipped \"" << c.name << "\": only root can give a file away\n";
      continue;
    }
    const fs::path path = dir / (std::string(c.name) + ".log");
    writeFile(path, "theirs\n");
    ASSERT_EQ(::chmod(path.c_str(), 0666), 0);
    ASSERT_EQ(::chown(path.c_str(), c.owner, c.owner), 0);
    std::string said;
    bool open = false;
    said = captureStderr([&] {
      FileOptions options;
      options.path = path.string();
      LogFile file(options);
      open = file.isOpen();
      file.write(lineOf("written"));
      file.write(lineOf("written"));
    });
    EXPECT_EQ(open, c.written);
    EXPECT_EQ(readFile(path), c.written ? "theirs\nwritten\nwritten\n" : "theirs\n");
    if (c.written) {
      EXPECT_EQ(said, "");
    } else {
      EXPECT_EQ(said, "scrivane: log file \"" + path.string() + "\" not opened: \"" +
                          path.filename().string() + "\" is owned by user " +
                          std::to_string(c.owner) + ", neither this user nor root\n");
    }
  }
}

struct Blocker {
  const char* name;
  uint64_t maxFiles;
  std::string at;  // the rotated name it occupies
  std::function<void(const fs::path&)> plant;
  bool needsRoot;
  std::string problem;  // what it is, after the name
};

TEST(HostileDirectory, ARotatedNameThatIsNotOursHoldsRotationBackLosingNothing) {
  const std::vector<Blocker> blockers = {
      {"a directory, one rotated file", 1, "app.log.1",
       [](const fs::path& at) { fs::create_directory(at); }, false,
       "is a directory, not a regular file"},
      {"a directory, the oldest of two", 2, "app.log.2",
       [](const fs::path& at) { fs::create_directory(at); }, false,
       "is a directory, not a regular file"},
      {"a FIFO", 2, "app.log.1",
       [](const fs::path& at) { ASSERT_EQ(::mkfifo(at.c_str(), 0600), 0); }, false,
       "is a FIFO, not a regular file"},
      {"a link", 1, "app.log.1", [](const fs::path& at) { fs::create_symlink("elsewhere", at); },
       false, "is a symbolic link, not a regular file"},
      {"another account's file", 1, "app.log.1",
       [](const fs::path& at) {
         writeFile(at, "theirs\n");
         ASSERT_EQ(::chown(at.c_str(), nobody, nobody), 0);
       },
       true, "is owned by user " + std::to_string(nobody) + ", not this user"},
  };
  constexpr int lines = 400;  // "line N\n": about 4 kB, four times the limit
  for (const Blocker& b : blockers) {
    SCOPED_TRACE(b.name);
    if (b.needsRoot && ::geteuid() != 0) {
      std::cerr << "skipped \"" << b.name << "\": only root can give a file away\n";
      continue;
    }
    const TempDir dir;
    const fs::path path = dir / "app.log";
    b.plant(dir / b.at);
    FileOptions options;
    options.path = path.string();
    options.maxSize = 1000;
    options.maxFiles = b.maxFiles;
    LogFile file(options);
    ASSERT_TRUE(file.isOpen());
    const std::string said = captureStderr([&] {
      for (int i = 0; i < lines / 2; ++i) file.write(lineOf("line " + std::to_string(i)));
    });
    EXPECT_EQ(said, "scrivane: log file \"" + path.string() + "\" is not rotated: \"" + b.at +
                        "\" " + b.problem + "\n");
    // Held back, no write takes the lock: one that waited for the
    // exclusive lock would wait for ever behind this shared one.
    const FileDescriptor lock(::open((dir / "app.log.lock").c_str(), O_RDWR | O_CLOEXEC));
    ASSERT_TRUE(lock);
    struct flock shared {};
    shared.l_type = F_RDLCK;
    shared.l_whence = SEEK_SET;
    ASSERT_EQ(::fcntl(lock.get(), F_OFD_SETLK, &shared), 0);
    auto rest = std::async(std::launch::async, [&] {
      return captureStderr([&] {
        for (int i = lines / 2; i < lines; ++i) file.write(lineOf("line " + std::to_string(i)));
      });
    });
    const bool done = rest.wait_for(20s) == std::future_status::ready;
    shared.l_type = F_UNLCK;
    ::fcntl(lock.get(), F_OFD_SETLK, &shared);
    ASSERT_TRUE(done) << "a write waited for the exclusive lock";
    EXPECT_EQ(rest.get(), "");  // said once
    EXPECT_EQ(readFile(path), numberedLines(0, lines));
    // The planted entry stays where it was.
    EXPECT_EQ(fs::symlink_status(dir / b.at).type() == fs::file_type::regular, b.needsRoot);
    for (uint64_t n = 1; n <= b.maxFiles; ++n) {
      const fs::path rotated = path.string() + "." + std::to_string(n);
      if (rotated.filename() == b.at) continue;
      EXPECT_FALSE(fs::exists(fs::symlink_status(rotated))) << rotated << " made anyway";
    }

    // Once the name is free again, rotation resumes within a second or so.
    fs::remove_all(dir / b.at);
    int next = lines;
    EXPECT_TRUE(pollUntil([&] {
      file.write(lineOf("line " + std::to_string(next++)));
      return fs::is_regular_file(fs::symlink_status(dir / "app.log.1"));
    }));
    std::string all;
    for (uint64_t n = b.maxFiles; n >= 1; --n) {
      const fs::path rotated = path.string() + "." + std::to_string(n);
      if (fs::exists(rotated)) all += readFile(rotated);
    }
    EXPECT_EQ(all + readFile(path), numberedLines(0, next));
  }
}

}  // namespace
