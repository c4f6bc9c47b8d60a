// A reload without downtime: the new task is launched while the old one
// serves on the held socket, the old one is ended once the new one is
// ready, and a new task that ends or is not ready in time leaves the old
// one serving and fails the reload with the reason.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/un.h>

#include <atomic>
#include <cstring>
#include <fstream>
#include <set>
#include <thread>

#include "support/echo_request.h"
#include "support/service.h"

using namespace testing_support;

namespace {

const fs::path service = SERVICE_EXE;

}  // namespace

// While the new task is not ready yet, the old one answers; once the
// reload returns, the new one does, the old one has ended, and no client
// was refused or left without an answer throughout.
TEST(OverlapReload, TheOldTaskServesUntilTheNewOneIsReady) {
  ServiceCopy copy(service);
  const fs::path socket = copy.dir() / "echo.sock";
  // A new task waits while this file exists, so the window lasts until the
  // test has looked inside it, however slow the machine.
  const fs::path hold = copy.dir() / "hold";
  const std::vector<std::string> options{"listen=unix:" + socket.string(), "ready-timeout=10000",
                                         "reload-overlap", "hold-if=" + hold.string(),
                                         "stop-after=5000"};
  std::vector<std::string> start{"echo"};
  start.insert(start.end(), options.begin(), options.end());
  ASSERT_TRUE(exitedWith(copy.master(start), 0));
  std::vector<std::string> reload{"-s", "reload"};
  reload.insert(reload.end(), options.begin(), options.end());
  std::atomic<bool> done{false};
  std::atomic<int> failed{0};
  std::set<std::string> answeredBy;
  std::thread client([&] {
    while (!done) {
      bool refused = false;
      const std::string answer = request("unix:" + socket.string(), "ping\n", &refused);
      if (refused || !answer.ends_with(": ping\n")) ++failed;
      answeredBy.insert(answererOf(answer));
    }
  });
  for (int i = 0; i < 3; ++i) {
    const std::string old = copy.statusFields()["task pid"];
    std::ofstream(hold).close();
    std::optional<int> reloaded;
    std::thread reloading([&] { reloaded = copy.master(reload); });
    // Inside the window: two tasks, and the old one answers.
    EXPECT_TRUE(waitUntil([&] { return copy.statusFields()["previous task pid"] == old; }));
    EXPECT_EQ(answererOf(request("unix:" + socket.string(), "x\n")), old);
    fs::remove(hold);
    reloading.join();
    EXPECT_TRUE(exitedWith(reloaded, 0));
    const auto after = copy.statusFields();
    EXPECT_NE(after.at("task pid"), old);
    EXPECT_EQ(after.count("previous task pid"), 0U);
    EXPECT_FALSE(isRunning(std::stoi(old)));
  }
  done = true;
  client.join();
  EXPECT_EQ(failed, 0);
  EXPECT_GE(answeredBy.size(), 4U);
  EXPECT_TRUE(exitedWith(copy.master({"-s", "quit"}), 0));
}

TEST(OverlapReload, ANewTaskThatFailsLeavesTheOldOneServing) {
  struct Case {
    std::string option;  // what the new task does once the file is there
    std::string line;    // the reload's line on standard error
  };
  const std::vector<Case> cases{
      {"fail-if", "the reload failed: the new task ended before it was ready: exit status 4\n"},
      {"unready-if", "the reload failed: the new task was not ready within 0.500s\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.option);
    ServiceCopy copy(service);
    const fs::path socket = copy.dir() / "echo.sock";
    const fs::path flag = copy.dir() / "flag";
    const std::vector<std::string> options{"listen=unix:" + socket.string(), "ready-timeout=500",
                                           "reload-overlap", "stop-after=2000",
                                           c.option + "=" + flag.string()};
    std::vector<std::string> start{"echo"};
    start.insert(start.end(), options.begin(), options.end());
    ASSERT_TRUE(exitedWith(copy.master(start), 0));
    const std::string old = copy.statusFields()["task pid"];
    writeFile(flag, "");
    std::vector<std::string> reload{"-s", "reload"};
    reload.insert(reload.end(), options.begin(), options.end());
    std::string err;
    EXPECT_TRUE(exitedWith(copy.master(reload, nullptr, &err), 1)) << err;
    EXPECT_EQ(err, c.line);
    EXPECT_EQ(answererOf(request("unix:" + socket.string(), "still there\n")), old);
    const auto fields = copy.statusFields();
    EXPECT_EQ(fields.at("task pid"), old);
    EXPECT_EQ(fields.at("ready"), "yes");
    fs::remove(flag);
    EXPECT_TRUE(exitedWith(copy.master({"-s", "quit"}), 0));
  }
}

TEST(OverlapReload, NeedsReadyTimeout) {
  ServiceCopy copy(service);
  std::string err;
  EXPECT_TRUE(exitedWith(copy.master({"live", "reload-overlap"}, nullptr, &err), 2));
  EXPECT_EQ(err, "cannot start the daemon: ReloadOverlap needs ReadyTimeout\n");
  EXPECT_TRUE(copy.processes().empty());
}
