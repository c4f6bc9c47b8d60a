// scrivane::Flush: once it returns, every line logged before the call is
// in the file for another process to read, however long the queue and
// while other threads go on logging; while the writer cannot write, it
// does not return.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <future>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "scrivane/scrivane.h"
#include "support/files.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing_support::ExclusiveLock;
using testing_support::TempDir;

// The file as another process (cat) reads it.
std::string readByAnotherProcess(const fs::path& path) {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return "pipe failed";
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::dup2(fds[1], STDOUT_FILENO);
    ::execlp("cat", "cat", path.c_str(), nullptr);
    ::_exit(127);
  }
  ::close(fds[1]);
  std::string text;
  char chunk[65536];
  for (ssize_t n; (n = ::read(fds[0], chunk, sizeof chunk)) != 0;) {
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) break;
    text.append(chunk, static_cast<std::size_t>(n));
  }
  ::close(fds[0]);
  int status = 0;
  ::waitpid(pid, &status, 0);
  return text;
}

// The numbers of the lines "N" of `category` in `text`, in file order.
std::vector<int> numbersOf(const std::string& text, const std::string& category) {
  std::vector<int> numbers;
  std::istringstream in(text);
  const std::string head = "] " + category + " : INFO - ";
  for (std::string line; std::getline(in, line);) {
    const auto at = line.find(head);
    if (at != std::string::npos) numbers.push_back(std::stoi(line.substr(at + head.size())));
  }
  return numbers;
}

std::vector<int> upTo(int count) {
  std::vector<int> numbers(static_cast<std::size_t>(count));
  for (int i = 0; i < count; ++i) numbers[static_cast<std::size_t>(i)] = i;
  return numbers;
}

scrivane::Logger& configure(const std::string& name, const fs::path& path,
                            std::map<std::string, scrivane::Item, std::less<>> options) {
  options.emplace("file", path.string());
  scrivane::LoggersConfig config;
  config.Appenders[name] = {"file", std::move(options)};
  config.Categories[name] = {"info", {name}};
  config.Categories[name + ".noise"] = {"info", {name}};
  scrivane::Configure(config);
  return scrivane::GetLogger(name);
}

TEST(Flush, EveryLineBeforeItIsInTheFileForAnotherProcess) {
  struct Case {
    const char* name;
    int64_t queue;
    bool othersLog;
  };
  const Case cases[] = {
      {"queue1", 1, false},
      {"queue10", 10, false},
      {"queue8192", 8192, false},
      {"queue8192.busy", 8192, true},
  };
  constexpr int lines = 2000;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const TempDir dir;
    const std::string name = std::string("flush.") + c.name;
    auto& logger = configure(name, dir / "app.log", {{"queue", c.queue}});
    std::atomic<bool> stop = false;
    std::vector<std::jthread> others;
    if (c.othersLog) {
      for (int t = 0; t < 2; ++t) {
        others.emplace_back([&] {
          auto& noise = scrivane::GetLogger(name + ".noise");
          // Bounded, so the file stays small under any load.
          for (int i = 0; i < 20000 && !stop.load(); ++i) noise.Info(i);
        });
      }
    }
    for (int round = 0; round < 4; ++round) {
      for (int i = 0; i < lines / 4; ++i) logger.Info(round * (lines / 4) + i);
      scrivane::Flush();
      EXPECT_EQ(numbersOf(readByAnotherProcess(dir / "app.log"), name),
                upTo((round + 1) * lines / 4));
    }
    stop = true;
    others.clear();
    logger.appenders[0]->Close();
  }
}

TEST(Flush, WaitsForAWriterThatCannotWriteYet) {
  const TempDir dir;
  // Rotating, the writer takes a shared lock on app.log.lock around each
  // write: while this test holds it exclusively, nothing is written.
  ExclusiveLock lock(dir / "app.log.lock");
  ASSERT_TRUE(lock.held());
  auto& logger =
      configure("flush.stalled", dir / "app.log", {{"queue", 8192}, {"max_size", 1 << 30}});
  for (int i = 0; i < 100; ++i) logger.Info(i);
  auto flushed = std::async(std::launch::async, [] { scrivane::Flush(); });
  // Returning now would be a fault; a late look would only miss it.
  EXPECT_EQ(flushed.wait_for(300ms), std::future_status::timeout);
  ASSERT_TRUE(lock.release());
  EXPECT_EQ(flushed.wait_for(20s), std::future_status::ready);
  EXPECT_EQ(numbersOf(readByAnotherProcess(dir / "app.log"), "flush.stalled"), upTo(100));
  logger.appenders[0]->Close();
}

}  // namespace
