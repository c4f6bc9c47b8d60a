// Rotation by size with several processes of several threads on one path:
// one rotates at a time, the others follow, and no line is lost, torn or
// written twice; at most max_files rotated files remain.
#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <numeric>
#include <set>

#include "outputs/file/log_file.h"
#include "support/log_file.h"

namespace {

using namespace log_file_support;

constexpr long linesPerThread = 400;
constexpr int threads = 4;
constexpr uint64_t maxSize = 8192;
// Writers appending at the same moment each check the room for their own
// batch only, so a file may end beyond maxSize by the batches of the other
// two. A batch is what the writer gathered, under an eighth of maxSize,
// and one more take of its queue: ten lines of at most about 110 bytes.
constexpr uint64_t slack = 2 * (maxSize / 8 + 10 * 110);

struct Written {
  Numbered lines;
  std::set<std::string> names;  // every name left in the directory
};

Written rotateWithThreeWriters(const TempDir& dir, uint64_t maxFiles) {
  const fs::path path = dir / "app.log";
  std::vector<std::unique_ptr<Writer>> writers;
  for (const std::string tag : {"a", "b", "c"}) {
    writers.push_back(std::make_unique<Writer>(std::vector<std::string>{
        "path=" + path.string(), "tag=" + tag, "threads=" + std::to_string(threads),
        "count=" + std::to_string(linesPerThread), "max_size=" + std::to_string(maxSize),
        "max_files=" + std::to_string(maxFiles)}));
  }
  for (auto& writer : writers) EXPECT_TRUE(writer->succeeds());
  Written written;
  for (const auto& entry : fs::directory_iterator(dir.path())) {
    written.names.insert(entry.path().filename().string());
  }
  // Oldest first, so each thread's numbers come in the order it logged them.
  for (uint64_t n = maxFiles; n >= 1; --n) {
    const fs::path rotated = path.string() + "." + std::to_string(n);
    if (!fs::exists(rotated)) continue;
    EXPECT_LE(fs::file_size(rotated), maxSize + slack) << rotated;
    readNumbered(readFile(rotated), written.lines);
  }
  readNumbered(readFile(path), written.lines);
  return written;
}

std::set<std::string> rotatedNames(uint64_t count) {
  std::set<std::string> names{"app.log", "app.log.lock"};
  for (uint64_t n = 1; n <= count; ++n) names.insert("app.log." + std::to_string(n));
  return names;
}

TEST(SizeRotation, ThreeProcessesKeepEveryLineOnceAndWhole) {
  const TempDir dir;
  // Room for every rotated file, so every line can be counted.
  const Written written = rotateWithThreeWriters(dir, 200);
  EXPECT_EQ(written.lines.broken, std::vector<std::string>{});
  EXPECT_EQ(written.lines.numbers.size(), 3U * threads);
  std::vector<long> all(linesPerThread);
  std::iota(all.begin(), all.end(), 0);
  for (const auto& [tag, numbers] : written.lines.numbers) {
    EXPECT_EQ(numbers, all) << "tag " << tag;
  }
  // Many rotations, numbered from 1 without a gap.
  const uint64_t rotated = written.names.size() - 2;
  EXPECT_GT(rotated, 10U);
  EXPECT_EQ(written.names, rotatedNames(rotated));
}

TEST(SizeRotation, AtMostMaxFilesRemainAndOnlyTheOldestLinesGo) {
  const TempDir dir;
  constexpr uint64_t maxFiles = 3;
  const Written written = rotateWithThreeWriters(dir, maxFiles);
  EXPECT_EQ(written.names, rotatedNames(maxFiles));
  EXPECT_EQ(written.lines.broken, std::vector<std::string>{});
  // Each thread's newest lines, from some number to its last, without a gap.
  for (const auto& [tag, numbers] : written.lines.numbers) {
    ASSERT_FALSE(numbers.empty());
    std::vector<long> expected(static_cast<std::size_t>(linesPerThread - numbers.front()));
    std::iota(expected.begin(), expected.end(), numbers.front());
    EXPECT_EQ(numbers, expected) << "tag " << tag;
  }
}

// A lock file that another account could open would let it stall every
// writer: the appender writes on without rotating, and says so once.
TEST(SizeRotation, LockFileOthersMayOpenTurnsRotationOff) {
  const TempDir dir;
  const fs::path path = dir / "app.log";
  std::ofstream(path.string() + ".lock").close();
  fs::permissions(path.string() + ".lock", fs::perms::others_read, fs::perm_options::add);
  scrivane::detail::FileOptions options;
  options.path = path.string();
  options.maxSize = 100;
  const std::string said = captureStderr([&] {
    scrivane::detail::LogFile file(options);
    const scrivane::detail::LineBatch batch = lineOf(std::string(60, 'x'));
    for (int i = 0; i < 5; ++i) file.write(batch);
  });
  EXPECT_EQ(fs::file_size(path), 5U * 61);
  EXPECT_FALSE(fs::exists(path.string() + ".1"));
  EXPECT_EQ(std::count(said.begin(), said.end(), '\n'), 1) << said;
  EXPECT_NE(said.find("\"" + path.string() + "\" is not rotated: \"app.log.lock\""),
            std::string::npos)
      << said;
}

}  // namespace
