// A log file renamed, removed or truncated under a steady writer: the
// writer follows its path, and no line is lost on the way or torn.
#include "support/log_file.h"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <numeric>
#include <set>
#include <stop_token>

#include "outputs/file/file_sink.h"

namespace {

using namespace log_file_support;
using scrivane::detail::makeFileAppender;

// Lines "s 0 ...", "s 1 ...", ... appended every `pause` until stopped.
class SteadyWriter {
 public:
  explicit SteadyWriter(const fs::path& path, std::chrono::microseconds pause = 200us)
      : appender_(makeFileAppender({"file", {{"file", path.string()}}})),
        thread_([this, pause](const std::stop_token& stop) {
          while (!stop.stop_requested()) {
            appender_->Append(numbered("s", written_));
            ++written_;
            std::this_thread::sleep_for(pause);
          }
        }) {}
  SteadyWriter(const SteadyWriter&) = delete;
  SteadyWriter& operator=(const SteadyWriter&) = delete;
  ~SteadyWriter() { stop(); }

  long written() const { return written_; }
  // Waits until `more` further lines have been handed over.
  bool logs(long more) {
    const long target = written_ + more;
    return pollUntil([&] { return written_ >= target; });
  }
  // Ends the writer and writes every line it handed over.
  long stop() {
    thread_.request_stop();
    if (thread_.joinable()) thread_.join();
    appender_->Close();
    return written_;
  }

 private:
  std::shared_ptr<scrivane::LoggerAppender> appender_;
  std::atomic<long> written_ = 0;
  std::jthread thread_;
};

bool hasLines(const fs::path& path) {
  std::error_code error;
  return fs::file_size(path, error) > 0 && !error;
}

std::vector<long> upTo(long count) {
  std::vector<long> numbers(static_cast<std::size_t>(count));
  std::iota(numbers.begin(), numbers.end(), 0);
  return numbers;
}

// The numbered lines of the files, read in the order given.
Numbered readAll(const std::vector<fs::path>& files) {
  Numbered lines;
  for (const auto& file : files) readNumbered(readFile(file), lines);
  return lines;
}

// The path is relative, and the working directory changes after it is
// opened: the file is reopened where it was.
TEST(LogFileFollow, RenamedFileKeepsItsLinesAndThePathGetsTheRest) {
  const TempDir dir;
  const fs::path path = dir / "app.log";
  const fs::path elsewhere = fs::current_path();
  fs::current_path(dir.path());
  SteadyWriter writer("app.log");
  fs::current_path(elsewhere);
  ASSERT_TRUE(writer.logs(100));
  ASSERT_TRUE(pollUntil([&] { return hasLines(path); }));
  fs::rename(path, dir / "app.log.old");
  const auto renamed = std::chrono::steady_clock::now();
  ASSERT_TRUE(pollUntil([&] { return hasLines(path); }, 5s)) << "the path was not followed";
  // Checked once a second, so noticed within about one.
  EXPECT_LT(std::chrono::steady_clock::now() - renamed, 3s);
  ASSERT_TRUE(writer.logs(100));
  const long written = writer.stop();

  const Numbered lines = readAll({dir / "app.log.old", path});
  EXPECT_EQ(lines.broken, std::vector<std::string>{});
  EXPECT_EQ(lines.numbers.at("s"), upTo(written));
}

TEST(LogFileFollow, RemovedFileIsMadeAgain) {
  const TempDir dir;
  const fs::path path = dir / "logs" / "app.log";
  SteadyWriter writer(path);
  ASSERT_TRUE(pollUntil([&] { return hasLines(path); }));
  fs::remove_all(dir / "logs");
  ASSERT_TRUE(pollUntil([&] { return hasLines(path); }, 5s)) << "the path was not made again";
  ASSERT_TRUE(writer.logs(100));
  const long written = writer.stop();

  // The lines before it noticed went into the removed file; the rest follow
  // here, in order.
  const Numbered lines = readAll({path});
  EXPECT_EQ(lines.broken, std::vector<std::string>{});
  const std::vector<long>& numbers = lines.numbers.at("s");
  ASSERT_FALSE(numbers.empty());
  EXPECT_GT(numbers.front(), 0);
  std::vector<long> expected(static_cast<std::size_t>(written - numbers.front()));
  std::iota(expected.begin(), expected.end(), numbers.front());
  EXPECT_EQ(numbers, expected);
}

TEST(LogFileFollow, FileTruncatedInPlaceGoesOnFromItsStartWithoutAHole) {
  const TempDir dir;
  const fs::path path = dir / "app.log";
  SteadyWriter writer(path);
  ASSERT_TRUE(pollUntil([&] { return fs::exists(path) && fs::file_size(path) > 4096; }));
  fs::resize_file(path, 0);
  ASSERT_TRUE(writer.logs(100));
  const long written = writer.stop();

  const std::string text = readFile(path);
  EXPECT_EQ(text.find('\0'), std::string::npos) << "a hole of NUL bytes";
  Numbered lines;
  readNumbered(text, lines);
  EXPECT_EQ(lines.broken, std::vector<std::string>{});
  const std::vector<long>& numbers = lines.numbers.at("s");
  ASSERT_FALSE(numbers.empty());
  EXPECT_EQ(numbers.back(), written - 1);
  EXPECT_EQ(static_cast<long>(numbers.size()), numbers.back() - numbers.front() + 1);
}

// logrotate with a configuration and a state file of the test's own.
class Logrotate : public testing::Test {
 protected:
  void SetUp() override {
    if (!found()) GTEST_SKIP() << "logrotate is not installed (Debian package logrotate)";
  }

  static bool found() {
    for (const char* candidate : {"/usr/sbin/logrotate", "/sbin/logrotate", "/usr/bin/logrotate"}) {
      if (::access(candidate, X_OK) == 0) {
        program() = candidate;
        return true;
      }
    }
    return false;
  }
  static std::string& program() {
    static std::string path;
    return path;
  }

  void configure(const std::string& mode) const {
    std::ofstream(dir / "logrotate.conf")
        << path.string() << " {\n  rotate 5\n  " << mode << "\n  missingok\n}\n";
  }

  bool rotate() const {
    const std::string state = (dir / "state").string();
    const std::string conf = (dir / "logrotate.conf").string();
    const pid_t child = ::fork();
    if (child == 0) {
      ::execl(program().c_str(), "logrotate", "-s", state.c_str(), "-f", conf.c_str(),
              static_cast<char*>(nullptr));
      std::_Exit(127);
    }
    int status = 0;
    const bool ended = pollUntil([&] { return ::waitpid(child, &status, WNOHANG) == child; }, 20s);
    if (!ended) {
      ::kill(child, SIGKILL);
      ::waitpid(child, nullptr, 0);
    }
    return ended && WIFEXITED(status) && WEXITSTATUS(status) == 0;
  }

  const TempDir dir;
  const fs::path path = dir / "app.log";
};

TEST_F(Logrotate, CreateModeLosesAndRepeatsNothing) {
  configure("create");
  SteadyWriter writer(path);
  for (int round = 0; round < 2; ++round) {
    ASSERT_TRUE(pollUntil([&] { return hasLines(path); }, 5s)) << "round " << round;
    ASSERT_TRUE(writer.logs(50));
    ASSERT_TRUE(rotate());
  }
  ASSERT_TRUE(pollUntil([&] { return hasLines(path); }, 5s)) << "the path was not followed";
  ASSERT_TRUE(writer.logs(50));
  const long written = writer.stop();

  const Numbered lines = readAll({dir / "app.log.2", dir / "app.log.1", path});
  EXPECT_EQ(lines.broken, std::vector<std::string>{});
  EXPECT_EQ(lines.numbers.at("s"), upTo(written));
}

// logrotate copies the file, then truncates it: what is appended between the
// two is lost by its design. What the writer guarantees is that the file
// goes on at its start, without a hole, in whole lines, and that nothing is
// written twice.
TEST_F(Logrotate, CopytruncateModeRepeatsNothingAndLeavesNoHole) {
  configure("copytruncate");
  SteadyWriter writer(path);
  for (int round = 0; round < 2; ++round) {
    ASSERT_TRUE(pollUntil([&] { return hasLines(path); }, 5s)) << "round " << round;
    ASSERT_TRUE(writer.logs(50));
    ASSERT_TRUE(rotate());
  }
  ASSERT_TRUE(writer.logs(50));
  const long written = writer.stop();

  const std::string live = readFile(path);
  EXPECT_EQ(live.find('\0'), std::string::npos) << "a hole of NUL bytes";
  Numbered lines;
  for (const auto& copy : {dir / "app.log.2", dir / "app.log.1"}) {
    readNumbered(readFile(copy), lines);
  }
  // Only a copy's last line can be cut, by a copy that read it half written.
  EXPECT_LE(lines.broken.size(), 2U);
  const std::size_t brokenInCopies = lines.broken.size();
  readNumbered(live, lines);
  EXPECT_EQ(lines.broken.size(), brokenInCopies) << "a line of the live file is torn";
  const std::vector<long>& numbers = lines.numbers.at("s");
  EXPECT_TRUE(std::is_sorted(numbers.begin(), numbers.end()));
  EXPECT_EQ(std::set<long>(numbers.begin(), numbers.end()).size(), numbers.size())
      << "a line written twice";
  EXPECT_EQ(numbers.back(), written - 1);
  const long lost = written - static_cast<long>(numbers.size());
  RecordProperty("lines_lost_between_copy_and_truncate", std::to_string(lost));
  std::cout << "copytruncate: " << lost << " of " << written
            << " lines lost between logrotate's copy and its truncate\n";
}

}  // namespace
