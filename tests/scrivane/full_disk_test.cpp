// A file appender on a full disk: logging goes on without blocking, and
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
  return 0;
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
