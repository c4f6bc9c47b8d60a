// A file appender on a full disk: logging goes on without blocking, every
// line in the file is whole, the lines dropped are counted in the file, and
// lines resume once there is room again. The child runs in a mount
// namespace of its own, on a small tmpfs that nothing else sees.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "scrivane/scrivane.h"

namespace fs = std::filesystem;

namespace {

std::string readAll(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// Fills the file system holding `path` to the last byte.
void fill(const fs::path& path) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
  const std::string block(4096, 'f');
  while (::write(fd, block.data(), block.size()) > 0) {
  }
  while (::write(fd, block.data(), 1) > 0) {
  }
  ::close(fd);
}

// 0 when every line is whole and the "lost" lines missing are the ones that
// the dropped-lines lines count; else the number of the failed check.
int lostLinesAreCounted(const std::string& text) {
  std::istringstream lines(text);
  long lost = 0;
  long counted = 0;
  const std::string droppedHead = "] scrivane : ERROR - dropped ";
  for (std::string line; std::getline(lines, line);) {
    // "[YYYY-MM-DD hh:mm:ss] ..."
    if (line.size() < 21 || line[0] != '[' || line[20] != ']') return 3;
    const std::string body = line.substr(20);
    long number = 0;
    std::string rest;
    if (body.starts_with("] full : INFO - lost ")) {
      std::istringstream fields(body.substr(21));
      if (!(fields >> number) || std::getline(fields, rest)) return 4;
      ++lost;
    } else if (body.starts_with(droppedHead)) {
      std::istringstream fields(body.substr(droppedHead.size()));
      if (!(fields >> number) || !std::getline(fields, rest) || number <= 0 ||
          rest != " lines that the log file did not take") {
        return 5;
      }
      counted += number;
    } else if (body != "] full : INFO - before the disk filled" &&
               body != "] full : INFO - after the disk had room again") {
      return 6;
    }
  }
  if (counted == 0) return 7;
  return lost + counted == 1000 ? 0 : 8;
}

// 0 when every check held, else the number of the failed one.
int logOnFullDisk(const fs::path& dir) {
  if (::unshare(CLONE_NEWNS) != 0) return 10;
  ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr);
  if (::mount("tmpfs", dir.c_str(), "tmpfs", 0, "size=64k") != 0) return 11;

  const fs::path log = dir / "logs" / "full.log";
  scrivane::LoggersConfig config;
  config.Appenders["full"] = {"file", {{"file", log.string()}}};
  config.Categories["full"] = {"info", {"full"}};
  scrivane::Configure(config);
  auto& logger = scrivane::GetLogger("full");
  logger.Info("before the disk filled");
  for (int i = 0; i < 500 && readAll(log).empty(); ++i) ::usleep(10'000);
  fill(dir / "filler");
  // Far more than the queue holds: none of these calls may block for good.
  for (int i = 0; i < 1000; ++i) logger.Info("lost", i);
  fs::remove(dir / "filler");
  logger.Info("after the disk had room again");
  logger.appenders.at(0)->Close();

  const std::string text = readAll(log);
  if (text.find("before the disk filled\n") == std::string::npos) return 1;
  if (!text.ends_with("INFO - after the disk had room again\n")) return 2;
  return lostLinesAreCounted(text);
}

// The death test's child runs the test from its start, so it has a
// directory of its own to take away.
[[noreturn]] void runOnFullDisk(const fs::path& dir) {
  const int status = logOnFullDisk(dir);
  ::umount2(dir.c_str(), MNT_DETACH);
  std::error_code error;
  fs::remove_all(dir, error);
  std::_Exit(status);
}

bool mayMount() {
  if (::geteuid() != 0) return false;
  const pid_t child = ::fork();
  if (child == 0) std::_Exit(::unshare(CLONE_NEWNS) == 0 ? 0 : 1);
  int status = 0;
  ::waitpid(child, &status, 0);
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

}  // namespace

TEST(FileAppenderFaults, FullDiskLosesLinesButNeverBlocks) {
  if (!mayMount()) {
    GTEST_SKIP() << "needs root and a mount namespace to mount a small tmpfs";
  }
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  std::string pattern = (fs::temp_directory_path() / "full-XXXXXX").string();
  const fs::path dir = ::mkdtemp(pattern.data());
  EXPECT_EXIT(runOnFullDisk(dir), ::testing::ExitedWithCode(0), "");
  fs::remove_all(dir);
}
