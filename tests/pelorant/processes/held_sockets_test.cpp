// The sockets a daemon holds for its tasks: passed as socket activation
// passes them, answered by every task, open across relaunches so that no
// client is refused, and a start that fails with the reason when an
// address cannot be held.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <set>
#include <thread>

#include "support/echo_request.h"
#include "support/service.h"

using namespace testing_support;

namespace {

const fs::path service = SERVICE_EXE;

// A TCP socket of the test's on a free port of the loopback address; the
// port while it is open.
struct LoopbackPort {
  LoopbackPort() {
    fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address);
    socklen_t length = sizeof address;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
    port = ntohs(address.sin_port);
  }
  ~LoopbackPort() { ::close(fd); }
  int fd = -1;
  int port = 0;
};

std::string unixAddress(const ServiceCopy& copy) {
  return "unix:" + (copy.dir() / "echo.sock").string();
}

}  // namespace

TEST(HeldSockets, ATaskFindsThemAsSocketActivationPassesThem) {
  for (const std::string kind : {"unix", "tcp"}) {
    SCOPED_TRACE(kind);
    ServiceCopy copy(service);
    std::optional<LoopbackPort> free;
    std::string address = unixAddress(copy);
    if (kind == "tcp") {
      free.emplace();
      address = "tcp:127.0.0.1:" + std::to_string(free->port);
      ::close(std::exchange(free->fd, -1));
    }
    std::string out;
    std::string err;
    ASSERT_TRUE(exitedWith(copy.master({"echo", "listen=" + address}, &out, &err), 0)) << err;
    const pid_t task = copy.waitForTask(copy.recordedPid());
    ASSERT_NE(task, 0);
    EXPECT_EQ(request(address, "hello\n"), std::to_string(task) + ": hello\n");
    const auto environment = environOf(task);
    std::string name = address;
    std::ranges::replace(name, ':', '_');
    for (const std::string& entry :
         {std::string("LISTEN_FDS=1"), "LISTEN_PID=" + std::to_string(task),
          "LISTEN_FDNAMES=" + name}) {
      EXPECT_NE(std::ranges::find(environment, entry), environment.end()) << entry;
    }
    // Descriptor 3 and nothing above the standard streams besides.
    EXPECT_EQ(descriptorsOf(task), (std::set<int>{0, 1, 2, 3}));
    EXPECT_TRUE(exitedWith(copy.master({"-s", "quit"}), 0));
  }
}

// While tasks are relaunched, clients keep connecting: each waits in the
// backlog for the next task, and none is refused.
TEST(HeldSockets, NoClientIsRefusedAcrossRelaunches) {
  ServiceCopy copy(service);
  const std::string address = unixAddress(copy);
  ASSERT_TRUE(exitedWith(copy.master({"echo", "listen=" + address}), 0));
  std::atomic<bool> done{false};
  std::atomic<int> refused{0};
  std::atomic<int> unanswered{0};
  std::set<std::string> answeredBy;
  std::thread client([&] {
    while (!done) {
      bool wasRefused = false;
      const std::string answer = request(address, "ping\n", &wasRefused);
      if (wasRefused) ++refused;
      if (!wasRefused && !answer.ends_with(": ping\n")) ++unanswered;
      if (!answer.empty()) answeredBy.insert(answer.substr(0, answer.find(':')));
    }
  });
  for (int i = 0; i < 5; ++i) EXPECT_TRUE(exitedWith(copy.master({"-s", "reload"}), 0));
  done = true;
  client.join();
  EXPECT_EQ(refused, 0);
  EXPECT_EQ(unanswered, 0);
  EXPECT_GE(answeredBy.size(), 2U);
  EXPECT_TRUE(exitedWith(copy.master({"-s", "quit"}), 0));
}

TEST(HeldSockets, AnAddressThatCannotBeHeldFailsTheStartWithTheReason) {
  const LoopbackPort taken;
  ::listen(taken.fd, 1);
  struct Case {
    std::string address;  // "DIR" stands for the copy's directory
    std::string reason;   // what the line says after the address
  };
  const std::vector<Case> cases{
      {"tcp:127.0.0.1:" + std::to_string(taken.port), "Address already in use"},
      {"unix:DIR/file", "it is a regular file, not a socket"},
      {"unix:DIR/open/echo.sock", "is writable by other accounts and not sticky"},
      {"unix:DIR/missing/echo.sock", "No such file or directory"},
      {"udp:127.0.0.1:53", "the address is neither tcp:HOST:PORT nor unix:PATH"},
      {"tcp:127.0.0.1", "it names no port (tcp:HOST:PORT)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.address);
    ServiceCopy copy(service);
    std::string address = c.address;
    if (const auto at = address.find("DIR"); at != std::string::npos) {
      address.replace(at, 3, copy.dir().string());
    }
    writeFile(copy.dir() / "file", "x");
    fs::create_directory(copy.dir() / "open");
    ::chmod((copy.dir() / "open").c_str(), 0777);
    std::string err;
    EXPECT_TRUE(exitedWith(copy.master({"echo", "listen=" + address}, nullptr, &err), 1)) << err;
    EXPECT_TRUE(err.starts_with("cannot start the daemon: cannot listen on " + address + ": "))
        << err;
    EXPECT_NE(err.find(c.reason), std::string::npos) << err;
    EXPECT_TRUE(waitUntil([&] { return copy.processes().empty(); }));
  }
}
