// The service-manager notifications against datagram sockets this test
// binds, as a service manager would, at a path and at an abstract name.
#include "roles/notify.h"

#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <optional>
#include <random>
#include <string>
#include <thread>
#include <vector>

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// A bound datagram socket that the test reads without waiting: a unix
// datagram is queued at the receiver before sendto returns.
class Receiver {
 public:
  // `name` is a path, or an abstract name when it starts with "@".
  explicit Receiver(const std::string& name, int type = SOCK_DGRAM) {
    fd_ = ::socket(AF_UNIX, type | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    socklen_t length = 0;
    if (name.starts_with('@')) {
      std::memcpy(address.sun_path + 1, name.data() + 1, name.size() - 1);
      length = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + name.size());
    } else {
      std::memcpy(address.sun_path, name.data(), name.size());
      length = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + name.size() + 1);
    }
    bound_ = ::bind(fd_, reinterpret_cast<const sockaddr*>(&address), length) == 0;
    if (type == SOCK_STREAM) ::listen(fd_, 1);
  }
  Receiver(const Receiver&) = delete;
  Receiver& operator=(const Receiver&) = delete;
  ~Receiver() { close(); }

  bool bound() const { return bound_; }
  int fd() const { return fd_; }
  void close() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }

  // Every datagram waiting now, in the order sent.
  std::vector<std::string> received() {
    std::vector<std::string> messages;
    char buffer[512];
    for (;;) {
      const ssize_t n = ::recv(fd_, buffer, sizeof buffer, MSG_DONTWAIT);
      if (n < 0) return messages;
      messages.emplace_back(buffer, static_cast<std::size_t>(n));
    }
  }

 private:
  int fd_ = -1;
  bool bound_ = false;
};

// Works in another directory for its life.
class WorkingDirectory {
 public:
  explicit WorkingDirectory(const fs::path& dir) : previous_(fs::current_path()) {
    fs::current_path(dir);
  }
  WorkingDirectory(const WorkingDirectory&) = delete;
  WorkingDirectory& operator=(const WorkingDirectory&) = delete;
  ~WorkingDirectory() { fs::current_path(previous_); }

 private:
  fs::path previous_;
};

std::string uniqueName(const std::string& stem) {
  static std::mt19937_64 random{std::random_device{}()};
  return stem + "-" + std::to_string(::getpid()) + "-" + std::to_string(random());
}

constexpr std::size_t addressCapacity = sizeof(sockaddr_un{}.sun_path);

// The longest names an address holds: a path with its NUL, an abstract
// name ("@" standing for its leading NUL) filling the whole address.
std::string longestPathIn(const fs::path& dir) {
  const std::size_t used = dir.string().size() + 1;
  return (dir / std::string(addressCapacity - 1 - used, 'p')).string();
}
std::string longestAbstractName() {
  const std::string name = uniqueName("@pelorant-notify-test");
  return name + std::string(addressCapacity - name.size(), 'a');
}

class NotifyTest : public testing::Test {
 protected:
  NotifyTest() {
    std::string pattern = (fs::temp_directory_path() / "notify-XXXXXX").string();
    dir_ = ::mkdtemp(pattern.data());
    if (const char* value = std::getenv("NOTIFY_SOCKET")) saved_ = value;
  }
  ~NotifyTest() override {
    if (saved_) {
      ::setenv("NOTIFY_SOCKET", saved_->c_str(), 1);
    } else {
      ::unsetenv("NOTIFY_SOCKET");
    }
    std::error_code error;
    fs::remove_all(dir_, error);
  }
  void SetUp() override {
    if (dir_.string().size() + 3 > addressCapacity) {
      GTEST_SKIP() << "the temporary directory's path is too long for a socket: " << dir_;
    }
  }
  void setSocket(const std::optional<std::string>& value) {
    if (value) {
      ::setenv("NOTIFY_SOCKET", value->c_str(), 1);
    } else {
      ::unsetenv("NOTIFY_SOCKET");
    }
  }
  static void sendEveryKind() {
    pelorant::detail::notifyReady();
    pelorant::detail::notifyReloading();
    pelorant::detail::notifyReady();
    pelorant::detail::notifyStopping();
  }

  fs::path dir_;
  std::optional<std::string> saved_;
};

TEST_F(NotifyTest, EachMessageIsOneDatagramOfExactlyItsBytesAtAPathAndAnAbstractName) {
  const std::vector<std::string> expected{"READY=1", "RELOADING=1", "READY=1", "STOPPING=1"};
  for (const std::string& name : {(dir_ / "notify.sock").string(), longestPathIn(dir_),
                                  uniqueName("@pelorant-notify-test"), longestAbstractName()}) {
    SCOPED_TRACE(name);
    Receiver manager(name);
    ASSERT_TRUE(manager.bound()) << std::strerror(errno);
    setSocket(name);
    sendEveryKind();
    EXPECT_EQ(manager.received(), expected);
  }
}

TEST_F(NotifyTest, NothingIsSentWithoutAVariableOrToANameThatIsNoLocalSocket) {
  // Receivers at the names that a careless reading of each value would
  // reach: the relative path from the working directory, a path or an
  // abstract name cut to fit the address, the abstract name padded with
  // NULs to the whole address.
  const WorkingDirectory inDir(dir_);
  const std::string relative = "notify.sock";
  Receiver atRelative(relative);
  const std::string longestPath = longestPathIn(dir_);
  Receiver atLongestPath(longestPath);
  const std::string longestAbstract = longestAbstractName();
  Receiver atCutAbstract(longestAbstract);
  const std::string paddedName = uniqueName("pelorant-notify-test");
  Receiver atPaddedAbstract("@" + paddedName +
                            std::string(addressCapacity - 1 - paddedName.size(), '\0'));
  Receiver stream((dir_ / "stream.sock").string(), SOCK_STREAM);
  for (const Receiver* r :
       {&atRelative, &atLongestPath, &atCutAbstract, &atPaddedAbstract, &stream}) {
    ASSERT_TRUE(r->bound()) << std::strerror(errno);
  }

  struct Case {
    const char* what;
    std::optional<std::string> value;
  };
  const std::vector<Case> cases{
      {"unset", std::nullopt},
      {"empty", ""},
      {"relative path", relative},
      {"path one byte too long", longestPath + "p"},
      {"abstract name one byte too long", longestAbstract + "a"},
      {"no abstract name", "@"},
      {"another address family", "vsock:2:1234"},
      {"nothing bound there", (dir_ / "missing.sock").string()},
      {"a stream socket", (dir_ / "stream.sock").string()},
      {"a directory", dir_.string()},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    setSocket(c.value);
    sendEveryKind();
    for (Receiver* r : {&atRelative, &atLongestPath, &atCutAbstract, &atPaddedAbstract}) {
      EXPECT_TRUE(r->received().empty());
    }
  }
  // The padded name is not the name sent: only the exact one reaches it.
  setSocket("@" + paddedName);
  sendEveryKind();
  EXPECT_TRUE(atPaddedAbstract.received().empty());
}

TEST_F(NotifyTest, AManagerThatDoesNotReadNeverBlocksTheSender) {
  const std::string name = (dir_ / "notify.sock").string();
  Receiver manager(name);
  ASSERT_TRUE(manager.bound());
  // Fill the manager's queue until it refuses more: until a new socket's
  // first datagram is refused, as one socket alone may first reach the
  // limit of what it may have in flight.
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::memcpy(address.sun_path, name.c_str(), name.size() + 1);
  std::size_t queued = 0;
  for (std::size_t sent = 1; sent > 0;) {
    const int filler = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    ASSERT_GE(filler, 0);
    for (sent = 0; ::sendto(filler, "X", 1, 0, reinterpret_cast<const sockaddr*>(&address),
                            sizeof address) == 1;) {
      ++sent;
    }
    const int error = errno;
    ::close(filler);
    ASSERT_EQ(error, EAGAIN) << std::strerror(error);
    queued += sent;
  }
  ASSERT_GT(queued, 0u);

  setSocket(name);
  std::atomic<bool> done = false;
  std::thread sender([&] {
    sendEveryKind();
    done = true;
  });
  const auto deadline = std::chrono::steady_clock::now() + 2s;
  while (!done && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(1ms);
  const bool returned = done;
  // A blocked sender wakes when the socket it waits on goes away.
  if (!returned) manager.close();
  sender.join();
  EXPECT_TRUE(returned) << "a notification blocked on a full queue";
  EXPECT_EQ(manager.received().size(), queued);
}

}  // namespace
