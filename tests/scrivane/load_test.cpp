// Many threads logging at once: every line arrives whole, once, and in
// each thread's call order, through a file appender and through the console.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <thread>

#include "scrivane/scrivane.h"
#include "support/sanitizers.h"

namespace fs = std::filesystem;

namespace {

// Also the bound for the thread numbers read back from the text, which run from 0 to 7.
constexpr int threads = 8;
// A sanitizer makes each call many times dearer; a fifth of the lines still
// crosses every hand-over of the queue thousands of times.
constexpr long linesPerThread =
    testing_support::addressSanitizer || testing_support::threadSanitizer ? 20'000 : 100'000;

// Returns only after every call has returned, because the jthreads join when the vector is
// destroyed. The callers rely on this before they close the appender or put standard output back.
// The number t is captured by value, since the loop goes on changing it.
void logFromThreads(scrivane::Logger& log) {
  std::vector<std::jthread> workers;
  for (int t = 0; t < threads; ++t) {
    workers.emplace_back([&log, t] {
      for (long i = 0; i < linesPerThread; ++i) log.Info("t", t, i, "payload-of-some-length");
    });
  }
}

// Checks that the text holds each thread's lines, whole and in order.
void expectEveryLineInOrder(const std::string& text, const std::string& category,
                            const std::string& colour) {
  const std::string head = colour + "[";
  const std::string middle = "] " + category + " : INFO - t ";
  // next[t] is the number thread t's next line must carry. After 0 and 1 it holds 2, so a second 1
  // (a duplicate) or a 3 (a gap) fails at once, while lines of different threads may mix freely.
  std::vector<long> next(threads, 0);
  long lines = 0;
  std::size_t at = 0;
  // A coloured line ends with its reset, then the newline.
  const std::string tail = colour.empty() ? "\n" : "\x1b[0m\n";
  while (at < text.size()) {
    const auto end = text.find(tail, at);
    ASSERT_NE(end, std::string::npos) << "a torn last line";
    const std::string_view line(text.data() + at, end - at);
    at = end + tail.size();
    ASSERT_TRUE(line.starts_with(head)) << line;
    const auto m = line.find(middle);
    ASSERT_NE(m, std::string_view::npos) << line;
    int thread = -1;
    long seq = -1;
    char payload[32] = {};
    // sscanf needs a terminated string, which a view into the text is not, hence the copy. %31s
    // leaves room for the terminator in the 32 bytes.
    ASSERT_EQ(std::sscanf(std::string(line.substr(m + middle.size())).c_str(), "%d %ld %31s",
                          &thread, &seq, payload),
              3)
        << line;
    // The range is checked before the number indexes next.
    ASSERT_GE(thread, 0);
    ASSERT_LT(thread, threads);
    ASSERT_EQ(seq, next[thread]) << "thread " << thread << " out of order or lost a line";
    ASSERT_STREQ(payload, "payload-of-some-length");
    ++next[thread];
    ++lines;
  }
  // Lines missing at the end of a thread's run break no sequence; only the total shows them: 8 *
  // 100000 = 800000 in a plain build.
  EXPECT_EQ(lines, threads * linesPerThread);
}

class LoadTest : public ::testing::Test {
 protected:
  // mkdtemp writes the final name over the X's, so it needs a string it may change.
  void SetUp() override {
    std::string pattern = (fs::temp_directory_path() / "load-XXXXXX").string();
    dir = ::mkdtemp(pattern.data());
  }
  void TearDown() override { fs::remove_all(dir); }
  fs::path dir;
};

std::string readAll(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

}  // namespace

TEST_F(LoadTest, EightThreadsThroughOneFileAppender) {
  const fs::path log = dir / "load.log";
  scrivane::LoggersConfig config;
  config.Appenders["load.file"] = {"file", {{"file", log.string()}}};
  config.Categories["load.file"] = {"info", {"load.file"}};
  scrivane::Configure(config);
  auto& logger = scrivane::GetLogger("load.file");
  logFromThreads(logger);
  logger.appenders.at(0)->Close();  // writes what still waits
  expectEveryLineInOrder(readAll(log), "load.file", "");
}

TEST_F(LoadTest, EightThreadsThroughTheConsoleIntoAFile) {
  const fs::path out = dir / "console.out";
  scrivane::LoggersConfig config;
  config.Appenders["load.console"] = {"console", {}};
  config.Categories["load.console"] = {"info", {"load.console"}};
  scrivane::Configure(config);
  // Nothing is closed in this test: standard output is put back as soon as the threads have
  // joined, so a line written later than its call would miss the file and fail the count.
  const int saved = ::dup(STDOUT_FILENO);
  const int file = ::open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  ::dup2(file, STDOUT_FILENO);
  ::close(file);
  logFromThreads(scrivane::GetLogger("load.console"));
  ::dup2(saved, STDOUT_FILENO);
  ::close(saved);
  expectEveryLineInOrder(readAll(out), "load.console", "\x1b[1;32m");
}

// Two processes of eight threads each append to one file: the file holds
// every line of every thread, whole and in that thread's order.
TEST_F(LoadTest, TwoProcessesOfEightThreadsOnOneFile) {
  const fs::path log = dir / "shared.log";
  std::vector<pid_t> writers;
  for (const char* tag : {"a", "b"}) {
    const std::vector<std::string> args{
        FILE_WRITER, "path=" + log.string(), std::string("tag=") + tag,
        "threads=" + std::to_string(threads), "count=" + std::to_string(linesPerThread)};
    // These pointers lead into args, which therefore has to outlive the spawn call.
    std::vector<char*> argv;
    for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    // The writers start with an empty environment, so no variable set for this test run reaches
    // them.
    char* envp[] = {nullptr};
    pid_t pid = 0;
    ASSERT_EQ(::posix_spawn(&pid, FILE_WRITER, nullptr, nullptr, argv.data(), envp), 0);
    writers.push_back(pid);
  }
  // Waiting begins only after both writers have started, so that they can append at the same time.
  for (pid_t pid : writers) {
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  }
  std::map<std::string, long> next;
  long lines = 0;
  std::istringstream text(readAll(log));
  const std::string middle = "] writer : INFO - ";
  for (std::string line; std::getline(text, line);) {
    const auto m = line.find(middle);
    ASSERT_NE(m, std::string::npos) << line;
    std::istringstream fields(line.substr(m + middle.size()));
    std::string tag, payload;
    long seq = -1;
    fields >> tag >> seq >> payload;
    // A tag not seen before starts at 0 in the map, so its first line must carry 0.
    ASSERT_EQ(seq, next[tag]) << "line lost or out of order for " << tag;
    // The length follows from the number: 0 gives one letter, 60 gives 61, and 61 gives one again.
    // Neighbouring lines thus differ in length, and a piece of another line shows up as a
    // mismatch.
    ASSERT_EQ(payload, std::string(static_cast<std::size_t>(seq % 61 + 1), tag[0])) << line;
    ++next[tag];
    ++lines;
  }
  // Each thread of each process writes under a tag of its own, 16 in all.
  EXPECT_EQ(next.size(), 2U * threads);
  EXPECT_EQ(lines, 2 * threads * linesPerThread);
}
