// Readiness through the tasks' notify socket: what a notification says,
// a start and a reload that wait for READY=1 from pelorant's call and from
// the real systemd-notify, a task that is never ready or ends before, the
// service manager told only once the task is ready, and messages from
// outside the task ignored and counted.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/un.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "roles/notify_message.h"
#include "support/notify_receiver.h"
#include "support/service.h"

using namespace testing_support;
namespace pd = pelorant::detail;

namespace {

const fs::path service = SERVICE_EXE;

std::string notifySocketOf(pid_t task) {
  for (const auto& entry : environOf(task)) {
    if (entry.starts_with("NOTIFY_SOCKET=")) return entry.substr(14);
  }
  return "";
}

bool sendTo(const std::string& path, const std::string& message) {
  const int fd = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::memcpy(address.sun_path, path.c_str(), std::min(path.size() + 1, sizeof address.sun_path));
  const bool sent = ::sendto(fd, message.data(), message.size(), 0,
                             reinterpret_cast<const sockaddr*>(&address), sizeof address) >= 0;
  ::close(fd);
  return sent;
}

}  // namespace

TEST(NotifyMessage, ReadsTheProtocolsLines) {
  struct Case {
    std::string datagram;
    pd::NotifyMessage expected;
  };
  const std::vector<Case> cases{
      {"READY=1", {.ready = true}},
      {"READY=1\nSTATUS=serving 3 clients", {.ready = true, .status = "serving 3 clients"}},
      {"RELOADING=1\nMONOTONIC_USEC=1234\n", {.reloading = true, .monotonicUsec = 1234}},
      {"STOPPING=1", {.stopping = true}},
      {"WATCHDOG=1\nEXTEND_TIMEOUT_USEC=5000000", {.watchdog = true, .extendTimeoutUsec = 5000000}},
      // What is not "KEY=value", or not known, or not a number, is passed over.
      {"READY=0\nBARRIER=1\nnonsense\nEXTEND_TIMEOUT_USEC=-1\nMONOTONIC_USEC=", {}},
      // A status that would rewrite a terminal's line is kept printable.
      {"STATUS=up\x1b[2K\tforged", {.status = "up?[2K?forged"}},
      {"STATUS=" + std::string(300, 'x'), {.status = std::string(pd::statusTextLimit, 'x')}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.datagram);
    EXPECT_EQ(pd::parseNotifyMessage(c.datagram), c.expected);
  }
}

// A start waits for READY=1 from the task, sent by pelorant's call or by
// the real systemd-notify in a shell task, or fails with one line and
// leaves nothing running.
TEST(Readiness, AStartWaitsForTheFirstTaskToBeReady) {
  struct Case {
    std::vector<std::string> arguments;
    int status;
    std::string error;       // the start's line on standard error, when it fails
    std::string taskStatus;  // -s status's "task status", when it starts
  };
  const std::vector<Case> cases{
      {{"ready", "ready-timeout=10000"}, 0, "", "serving"},
      {{"shell-ready", "pass=PATH", "ready-timeout=10000"}, 0, "", "ready by systemd-notify"},
      {{"live", "ready-timeout=500"}, 1, "the task was not ready within 0.500s\n", ""},
      {{"exit", "ready-timeout=10000"},
       1,
       "the task ended before it was ready: exit status 3\n",
       ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.arguments[0]);
    ServiceCopy copy(service);
    std::string out;
    std::string err;
    EXPECT_TRUE(exitedWith(copy.master(c.arguments, &out, &err), c.status)) << out << err;
    EXPECT_EQ(err, c.error);
    if (c.status != 0) {
      // The failed start took its daemon and task with it.
      EXPECT_TRUE(waitUntil([&] { return copy.processes().empty(); })) << out;
      continue;
    }
    auto fields = copy.statusFields();
    EXPECT_EQ(fields["ready"], "yes");
    EXPECT_EQ(fields["task status"], c.taskStatus);
    EXPECT_EQ(fields.count("notifications ignored"), 0U);
    EXPECT_TRUE(exitedWith(copy.master({"-s", "quit"}), 0));
  }
}

TEST(Readiness, AReloadReturnsOnceTheNewTaskIsReady) {
  ServiceCopy copy(service);
  ASSERT_TRUE(exitedWith(copy.master({"ready-later", "ready-timeout=10000"}), 0));
  const auto before = copy.statusFields();
  ASSERT_EQ(before.at("ready"), "yes");
  ASSERT_TRUE(exitedWith(copy.master({"-s", "reload"}), 0));
  auto after = copy.statusFields();
  EXPECT_NE(after["task pid"], before.at("task pid"));
  EXPECT_EQ(after["ready"], "yes");
  EXPECT_EQ(after["task status"], "serving");
  EXPECT_TRUE(exitedWith(copy.master({"-s", "quit"}), 0));
}

// The daemon's own manager hears READY=1 only once the task is ready, and
// the record says so by then.
TEST(Readiness, TheServiceManagerHearsReadyOnceTheTaskIsReady) {
  ServiceCopy copy(service);
  NotifyReceiver manager((copy.dir() / "manager.sock").string());
  ASSERT_TRUE(manager.bound()) << std::strerror(errno);
  auto daemon = foregroundDaemon(copy, "ready-later;ready-timeout=10000",
                                 {.env = {"NOTIFY_SOCKET=" + manager.name()}});
  ASSERT_TRUE(manager.awaitMessages({"READY=1"})) << daemon->out;
  EXPECT_EQ(copy.statusFields()["ready"], "yes");
  ::kill(daemon->pid(), SIGTERM);
  EXPECT_TRUE(exitedWith(daemon->finish(), 0));
}

// A process outside the task that finds the socket (here the test, as
// root) is not believed: its READY=1 and STATUS= change nothing, and it is
// counted.
TEST(Readiness, MessagesFromOutsideTheTaskAreIgnoredAndCounted) {
  ServiceCopy copy(service);
  auto daemon = foregroundDaemon(copy, "live;notify-socket");
  const pid_t task = copy.waitForTask(daemon->pid());
  ASSERT_NE(task, 0) << daemon->out;
  const std::string socket = notifySocketOf(task);
  ASSERT_FALSE(socket.empty());
  ASSERT_TRUE(sendTo(socket, "READY=1\nSTATUS=forged"));
  ASSERT_TRUE(sendTo(socket, "READY=1"));
  std::map<std::string, std::string> fields;
  EXPECT_TRUE(waitUntil([&] {
    fields = copy.statusFields();
    return fields["notifications ignored"] == "2";
  })) << daemon->out;
  EXPECT_EQ(fields["ready"], "no");
  EXPECT_EQ(fields.count("task status"), 0U);
  const std::string line = "ignored a notification from process " + std::to_string(::getpid());
  EXPECT_TRUE(daemon->readUntil(
      [&](const std::string& out) { return out.find(line) != std::string::npos; }, 5000ms))
      << daemon->out;
  ::kill(daemon->pid(), SIGTERM);
  EXPECT_TRUE(exitedWith(daemon->finish(), 0));
  // The socket and its directory go with the daemon.
  EXPECT_FALSE(fs::exists(fs::path(socket).parent_path()));
}

// A task that stops sending WATCHDOG=1 gets SIGABRT, SIGKILL after the stop
// deadline when it takes no SIGABRT, and is relaunched; its end says why.
TEST(Watchdog, ASilentTaskIsEndedAndRelaunched) {
  struct Case {
    std::string arguments;
    std::string end;  // -s status's "last task end"
  };
  const std::vector<Case> cases{
      {"stop-pinging;watchdog=400;stop-after=5000",
       "killed by signal 6 (SIGABRT) (watchdog timeout)"},
      {"stop-pinging-ignore-abrt;watchdog=400;stop-after=300",
       "killed by signal 9 (SIGKILL) (watchdog timeout)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.arguments);
    ServiceCopy copy(service);
    auto daemon = foregroundDaemon(copy, c.arguments);
    const pid_t first = copy.waitForTask(daemon->pid());
    ASSERT_NE(first, 0) << daemon->out;
    const std::string line = "task " + std::to_string(first) + " ended: ";
    ASSERT_TRUE(daemon->readUntil(
        [&](const std::string& out) { return out.find(line) != std::string::npos; }, 15000ms))
        << daemon->out;
    EXPECT_NE(daemon->out.find("sending SIGABRT (watchdog timeout)"), std::string::npos)
        << daemon->out;
    EXPECT_NE(copy.waitForTask(daemon->pid(), first), 0) << daemon->out;
    std::map<std::string, std::string> fields;
    EXPECT_TRUE(waitUntil([&] {
      fields = copy.statusFields();
      return fields["last task pid"] == std::to_string(first);
    }));
    EXPECT_EQ(fields["last task end"], c.end);
    ::kill(daemon->pid(), SIGTERM);
    EXPECT_TRUE(exitedWith(daemon->finish(), 0));
  }
}

// A task that pings runs on, and finds the variables a task of systemd's
// WatchdogSec= finds, its own pid in WATCHDOG_PID.
TEST(Watchdog, ATaskThatPingsRunsOnWithTheVariables) {
  ServiceCopy copy(service);
  auto daemon = foregroundDaemon(copy, "ping;watchdog=1500");
  const pid_t task = copy.waitForTask(daemon->pid());
  ASSERT_NE(task, 0) << daemon->out;
  const auto environment = environOf(task);
  EXPECT_NE(std::ranges::find(environment, "WATCHDOG_USEC=1500000"), environment.end());
  EXPECT_NE(std::ranges::find(environment, "WATCHDOG_PID=" + std::to_string(task)),
            environment.end());
  std::this_thread::sleep_for(3000ms);
  EXPECT_TRUE(isRunning(task)) << daemon->out;
  ::kill(daemon->pid(), SIGTERM);
  EXPECT_TRUE(exitedWith(daemon->finish(), 0));
  EXPECT_EQ(daemon->out.find("watchdog timeout"), std::string::npos) << daemon->out;
}

// The designed reload with ReadyTimeout: a new task that ends first, or is
// not ready in time, fails the reload at once with why.
TEST(Readiness, AReloadWhoseNewTaskFailsSaysWhy) {
  struct Case {
    std::string option;
    std::string line;
  };
  const std::vector<Case> cases{
      {"fail-if", "the reload failed: the new task ended before it was ready: exit status 4\n"},
      {"unready-if", "the reload failed: the new task was not ready within 0.500s\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.option);
    ServiceCopy copy(service);
    const fs::path flag = copy.dir() / "flag";
    const std::vector<std::string> options{"ready-timeout=500", "stop-after=2000",
                                           c.option + "=" + flag.string()};
    std::vector<std::string> start{"ready"};
    start.insert(start.end(), options.begin(), options.end());
    ASSERT_TRUE(exitedWith(copy.master(start), 0));
    writeFile(flag, "");
    std::vector<std::string> reload{"-s", "reload"};
    reload.insert(reload.end(), options.begin(), options.end());
    std::string err;
    EXPECT_TRUE(exitedWith(copy.master(reload, nullptr, &err), 1)) << err;
    EXPECT_EQ(err, c.line);
    fs::remove(flag);
    EXPECT_TRUE(exitedWith(copy.master({"-s", "quit"}), 0));
  }
}
