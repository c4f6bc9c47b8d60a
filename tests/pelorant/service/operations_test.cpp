// Operating a service: -s status in each state, commands that return once
// they have taken effect, the daemon's line for each task end, and the stop
// deadline. Every wait is bounded.
#include <gtest/gtest.h>

#include <map>
#include <regex>

#include "support/service.h"

using namespace testing_support;

namespace {

const fs::path demo = DEMO_EXE;
const fs::path service = SERVICE_EXE;
using Clock = std::chrono::steady_clock;

const std::vector<std::string> statusKeys{
    "status",           "daemon pid",     "daemon uptime", "task pid",
    "task uptime",      "tasks launched", "last task pid", "last task end",
    "last task end at", "last task ran",  "stop timeout",
};

struct Status {
  std::optional<int> exit;
  std::map<std::string, std::string> field;
  std::vector<std::string> keys;  // in their order
};

Status statusOf(ServiceCopy& copy) {
  std::string out;
  Status status;
  status.exit = copy.master({"-s", "status"}, &out);
  std::istringstream lines(out);
  for (std::string line; std::getline(lines, line);) {
    const auto colon = line.find(": ");
    if (colon == std::string::npos) {
      ADD_FAILURE() << "not a \"key: value\" line: " << line;
      continue;
    }
    status.keys.push_back(line.substr(0, colon));
    status.field[line.substr(0, colon)] = line.substr(colon + 2);
  }
  return status;
}

// The daemon publishes its record just after a launch, a moment after the
// task shows in /proc.
Status statusOnceLaunched(ServiceCopy& copy, int launches) {
  Status status;
  waitUntil([&] {
    status = statusOf(copy);
    return status.field["tasks launched"] == std::to_string(launches);
  });
  return status;
}

// "12.345s" as seconds.
double seconds(const std::string& text) {
  std::smatch match;
  static const std::regex form(R"((\d+)\.(\d{3})s)");
  if (!std::regex_match(text, match, form)) {
    ADD_FAILURE() << "not a duration: " << text;
    return -1;
  }
  return std::stod(match[1].str() + "." + match[2].str());
}

double secondsSince(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

bool isTimeStamp(const std::string& text) {
  return std::regex_match(text, std::regex(R"(\d{4}-\d\d-\d\d \d\d:\d\d:\d\d)"));
}

// The daemon's lines that tell how a task ended: level, pid, how, seconds.
struct EndLine {
  std::string level;
  pid_t pid;
  std::string how;
  double ran;
};
std::vector<EndLine> endLines(const std::string& output) {
  static const std::regex line(
      R"(daemon : (\w+) - task (\d+) ended: (.*) after (\d+\.\d{3})s\x1b\[0m\n)");
  std::vector<EndLine> lines;
  for (std::sregex_iterator it(output.begin(), output.end(), line), end; it != end; ++it) {
    lines.push_back({(*it)[1], std::stoi((*it)[2]), (*it)[3], std::stod((*it)[4])});
  }
  return lines;
}

}  // namespace

// Each state with its exit status, each field checked against /proc and
// against what was done to the task.
TEST(Status, EachStateOfADaemon) {
  ServiceCopy copy(demo);
  Status status = statusOf(copy);
  EXPECT_TRUE(exitedWith(status.exit, 3));
  EXPECT_EQ(status.keys, std::vector<std::string>{"status"});
  EXPECT_EQ(status.field["status"], "not running");

  const auto started = Clock::now();
  ASSERT_TRUE(exitedWith(copy.master({}), 0));
  const pid_t daemon = copy.recordedPid();
  pid_t task = copy.waitForTask(daemon);
  ASSERT_NE(task, 0);
  status = statusOnceLaunched(copy, 1);
  EXPECT_TRUE(exitedWith(status.exit, 0));
  EXPECT_EQ(status.keys, statusKeys);
  EXPECT_EQ(status.field["status"], "running");
  EXPECT_EQ(status.field["daemon pid"], std::to_string(daemon));
  // /proc counts in clock ticks: allow one.
  EXPECT_LE(seconds(status.field["daemon uptime"]), secondsSince(started) + 0.011);
  EXPECT_LE(seconds(status.field["task uptime"]), seconds(status.field["daemon uptime"]) + 0.011);
  EXPECT_EQ(status.field["task pid"], std::to_string(task));
  EXPECT_EQ(childrenOf(daemon), std::vector<pid_t>{task});
  EXPECT_EQ(status.field["tasks launched"], "1");
  for (const auto& key :
       {"last task pid", "last task end", "last task end at", "last task ran", "stop timeout"}) {
    EXPECT_EQ(status.field[key], "none") << key;
  }

  // Killed from outside, then ended for a reload.
  ::kill(task, SIGKILL);
  const pid_t second = copy.waitForTask(daemon, task);
  ASSERT_NE(second, 0);
  status = statusOnceLaunched(copy, 2);
  EXPECT_EQ(status.field["tasks launched"], "2");
  EXPECT_EQ(status.field["task pid"], std::to_string(second));
  EXPECT_EQ(status.field["last task pid"], std::to_string(task));
  EXPECT_EQ(status.field["last task end"], "killed by signal 9 (SIGKILL)");
  EXPECT_TRUE(isTimeStamp(status.field["last task end at"])) << status.field["last task end at"];
  EXPECT_GE(seconds(status.field["last task ran"]), 0.0);
  EXPECT_LE(seconds(status.field["last task ran"]), secondsSince(started));
  ASSERT_TRUE(exitedWith(copy.master({"-s", "reload"}), 0));
  status = statusOf(copy);
  EXPECT_EQ(status.field["tasks launched"], "3");
  EXPECT_EQ(status.field["last task pid"], std::to_string(second));
  EXPECT_EQ(status.field["last task end"], "killed by signal 15 (SIGTERM)");
  task = std::stoi(status.field["task pid"]);
  EXPECT_EQ(childrenOf(daemon), std::vector<pid_t>{task});

  // Stopped by a quit: the PID file stays, and the record says so.
  ASSERT_TRUE(exitedWith(copy.master({"-s", "quit"}), 0));
  EXPECT_TRUE(exitedWith(reap(daemon), 0));
  status = statusOf(copy);
  EXPECT_TRUE(exitedWith(status.exit, 3));
  EXPECT_EQ(status.keys, statusKeys);
  EXPECT_EQ(status.field["status"], "stopped");
  EXPECT_EQ(status.field["daemon pid"], std::to_string(daemon));
  EXPECT_EQ(status.field["daemon uptime"], "none");
  EXPECT_EQ(status.field["task pid"], "none");
  EXPECT_EQ(status.field["tasks launched"], "3");
  EXPECT_EQ(status.field["last task pid"], std::to_string(task));

  // Died without stopping: the PID file names a daemon that is gone.
  ASSERT_TRUE(exitedWith(copy.master({}), 0));
  const pid_t next = copy.recordedPid();
  ASSERT_NE(copy.waitForTask(next), 0);
  ASSERT_EQ(statusOnceLaunched(copy, 1).field["daemon pid"], std::to_string(next));
  ::kill(next, SIGKILL);
  ASSERT_TRUE(reap(next).has_value());
  status = statusOf(copy);
  EXPECT_TRUE(exitedWith(status.exit, 1));
  EXPECT_EQ(status.field["status"], "dead");
  EXPECT_EQ(status.field["daemon pid"], std::to_string(next));
  EXPECT_EQ(status.field["tasks launched"], "1");
  EXPECT_EQ(status.field["stop timeout"], "none");
}

// A status file that another account planted or that holds anything but a
// record of this daemon: status neither blocks nor trusts it, the commands
// still work, and the daemon's next record replaces it (never what a link
// there points to).
TEST(Status, HostileStatusFiles) {
  struct Case {
    std::string what;
    std::function<void(const fs::path& status, const fs::path& victim, pid_t daemon)> plant;
  };
  const auto record = [](pid_t daemon) {
    return "daemon " + std::to_string(daemon) + "\nstate running\nlaunches 99\ntask 1\n";
  };
  const std::vector<Case> cases{
      {"a link to a record",
       [&](auto& s, auto& v, pid_t d) {
         writeFile(v, record(d));
         fs::create_symlink(v, s);
       }},
      {"a FIFO", [](auto& s, auto&, pid_t) { ASSERT_EQ(::mkfifo(s.c_str(), 0644), 0); }},
      {"garbage", [](auto& s, auto&, pid_t) { writeFile(s, "\x01\xff garbage\n"); }},
      {"a huge file",
       [&](auto& s, auto&, pid_t d) { writeFile(s, record(d) + std::string(1 << 20, '\n')); }},
      {"another daemon's record", [&](auto& s, auto&, pid_t) { writeFile(s, record(1)); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    ServiceCopy copy(demo);
    ASSERT_TRUE(exitedWith(copy.master({}), 0));
    const pid_t daemon = copy.recordedPid();
    const pid_t task = copy.waitForTask(daemon);
    // Planted after the daemon's own record of its launch, which would replace it.
    ASSERT_EQ(statusOnceLaunched(copy, 1).field["task pid"], std::to_string(task));
    const fs::path statusFile = copy.dir() / "demo.status";
    const fs::path victim = copy.dir() / "victim";
    fs::remove(statusFile);
    c.plant(statusFile, victim, daemon);
    const std::string planted = readFile(victim);

    Status status = statusOf(copy);
    EXPECT_TRUE(exitedWith(status.exit, 0));
    EXPECT_EQ(status.field["status"], "running");
    EXPECT_EQ(status.field["daemon pid"], std::to_string(daemon));
    EXPECT_EQ(status.field["task pid"], "unknown");
    EXPECT_EQ(status.field["tasks launched"], "unknown");

    ASSERT_TRUE(exitedWith(copy.master({"-s", "reload"}), 0));
    EXPECT_NE(copy.waitForTask(daemon, task), 0);
    status = statusOf(copy);
    EXPECT_EQ(status.field["tasks launched"], "2");
    EXPECT_EQ(fs::symlink_status(statusFile).type(), fs::file_type::regular);
    EXPECT_EQ(readFile(victim), planted);
    ASSERT_TRUE(exitedWith(copy.master({"-s", "quit"}), 0));
    EXPECT_TRUE(exitedWith(reap(daemon), 0));
  }
}

// A daemon that cannot publish its status file (here a directory lies in
// the way; a daemon that may not write its directory is the same) says so
// once, and its reloads and quits still return once they have taken effect.
TEST(Status, DaemonThatCannotPublishStillReloads) {
  ServiceCopy copy(demo);
  const fs::path statusFile = copy.dir() / "demo.status";
  fs::create_directory(statusFile);
  auto daemon = foregroundDaemon(copy);
  ASSERT_TRUE(waitUntil([&] { return childrenOf(daemon->pid()).size() == 1; }));
  pid_t task = childrenOf(daemon->pid())[0];
  for (int round = 0; round < 3; ++round) {
    SCOPED_TRACE(round);
    ASSERT_TRUE(exitedWith(copy.master({"-s", "reload"}), 0));
    const auto children = childrenOf(daemon->pid());
    ASSERT_EQ(children.size(), 1U);
    EXPECT_NE(children[0], task);
    task = children[0];
  }
  Status status = statusOf(copy);
  EXPECT_TRUE(exitedWith(status.exit, 0));
  EXPECT_EQ(status.field["tasks launched"], "unknown");
  EXPECT_TRUE(exitedWith(copy.master({"-s", "quit"}), 0));
  EXPECT_TRUE(exitedWith(daemon->finish(), 0));
  EXPECT_EQ(countOf(daemon->out, "daemon : WARN - cannot publish the status file " +
                                     statusFile.string() + ": Is a directory\x1b[0m\n"),
            1)
      << daemon->out;
}

// A quit returns once the daemon has ended, so a start right after it
// always launches exactly one new daemon.
TEST(Commands, QuitThenStartLeavesOneNewDaemon) {
  ServiceCopy copy(demo);
  ASSERT_TRUE(exitedWith(copy.master({}), 0));
  pid_t daemon = copy.recordedPid();
  for (int round = 0; round < 50; ++round) {
    SCOPED_TRACE(round);
    std::string out;
    ASSERT_TRUE(exitedWith(copy.master({"-s", "quit"}), 0));
    ASSERT_FALSE(isRunning(daemon));
    ASSERT_TRUE(exitedWith(copy.master({}, &out), 0));
    ASSERT_EQ(out, "");
    const pid_t next = copy.recordedPid();
    ASSERT_NE(next, daemon);
    ASSERT_TRUE(isRunning(next));
    std::vector<pid_t> daemons;
    for (pid_t pid : copy.processes()) {
      if (statusField(pid, "PPid") != std::to_string(next)) daemons.push_back(pid);
    }
    ASSERT_EQ(daemons, std::vector<pid_t>{next});
    daemon = next;
  }
}

// A reload returns once the new task runs: right then the daemon's one
// child is a new process that has executed the task role.
TEST(Commands, ReloadReturnsOnceTheNewTaskRuns) {
  ServiceCopy copy(service);
  ASSERT_TRUE(exitedWith(copy.master({"live"}), 0));
  const pid_t daemon = copy.recordedPid();
  pid_t task = copy.waitForTask(daemon);
  for (int round = 0; round < 5; ++round) {
    SCOPED_TRACE(round);
    std::string out;
    ASSERT_TRUE(exitedWith(copy.master({"-s", "reload"}, &out), 0));
    EXPECT_NE(out.find("Send signal: " + std::to_string(daemon) + " hangup"), std::string::npos);
    const auto children = childrenOf(daemon);
    ASSERT_EQ(children.size(), 1U);
    EXPECT_NE(children[0], task);
    EXPECT_EQ(environOf(children[0]), copy.taskMarks());
    task = children[0];
  }
}

// A launch that the record shows a moment late, once the reload's signal
// has been sent, is not that reload's effect. The moment is made long here:
// the daemon is stopped and its record put back to how it was before its
// launch, then restored, as the daemon would publish it.
TEST(Commands, ReloadIsNotAnsweredByALaunchFromBeforeIt) {
  ServiceCopy copy(service);
  auto daemon = foregroundDaemon(copy, "live");
  ASSERT_TRUE(daemon->readUntilContains("alive"));
  const pid_t pid = daemon->pid();
  const pid_t task = childrenOf(pid).at(0);
  const fs::path record = fs::path(copy.pidFile()).replace_extension(".status");
  ASSERT_TRUE(waitUntil([&] {
    return readFile(record).find("task " + std::to_string(task) + "\n") != std::string::npos;
  }));
  const std::string launched = readFile(record);
  ASSERT_EQ(::kill(pid, SIGSTOP), 0);
  ASSERT_TRUE(waitUntil([&] { return isStopped(pid); }));
  const auto publish = [&](const std::string& text) {
    writeFile(copy.dir() / "record.new", text);
    fs::rename(copy.dir() / "record.new", record);
  };
  publish("daemon " + std::to_string(pid) + "\nstate running\nlaunches 0\ntask 0\n");

  Child reload({copy.exe().string(), "-s", "reload"}, SpawnOptions{.env = {"PATH=/usr/bin:/bin"}});
  ASSERT_TRUE(waitUntil([&] { return (signalMask(pid, "ShdPnd") & bitOf(SIGHUP)) != 0; }));
  publish(launched);
  EXPECT_FALSE(reload.finish(500ms).has_value()) << reload.out << reload.err;

  ::kill(pid, SIGCONT);
  EXPECT_TRUE(exitedWith(reload.finish(), 0)) << reload.err;
  const auto children = childrenOf(pid);
  ASSERT_EQ(children.size(), 1U);
  EXPECT_NE(children[0], task);
  ::kill(pid, SIGTERM);
  EXPECT_TRUE(exitedWith(daemon->finish(), 0));
}

// One line for each end of a task: Warn when it ended by itself, Info when
// the daemon ended it, with its pid, how it ended and how long it ran. A
// relaunch that the pace holds back says so once.
TEST(TaskEnds, EachEndIsLoggedWithHowAndHowLong) {
  struct Case {
    std::string mode;
    std::function<void(Child& daemon, pid_t task)> end;
    std::string level;
    std::string how;
  };
  const std::vector<Case> cases{
      {"exit", [](Child&, pid_t) {}, "WARN", "exit status 3"},
      {"crash", [](Child&, pid_t) {}, "WARN", "killed by signal 6 (SIGABRT)"},
      {"live", [](Child&, pid_t task) { ::kill(task, SIGKILL); }, "WARN",
       "killed by signal 9 (SIGKILL)"},
      {"live", [](Child& d, pid_t) { ::kill(d.pid(), SIGHUP); }, "INFO",
       "killed by signal 15 (SIGTERM)"},
      {"return", [](Child& d, pid_t) { ::kill(d.pid(), SIGTERM); }, "INFO", "exit status 0"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.mode + " " + c.how);
    ServiceCopy copy(service);
    const auto started = Clock::now();
    auto daemon = foregroundDaemon(copy, c.mode);
    // A task that ends at once may be gone before it can be seen.
    pid_t task = 0;
    if (c.mode == "live" || c.mode == "return") {
      ASSERT_TRUE(daemon->readUntilContains(c.mode == "live" ? "alive" : "daemon task is started"));
      task = childrenOf(daemon->pid()).at(0);
    }
    c.end(*daemon, task);
    ASSERT_TRUE(daemon->readUntil([](const std::string& o) { return !endLines(o).empty(); }));
    const EndLine line = endLines(daemon->out)[0];
    EXPECT_EQ(line.level, c.level);
    if (task != 0) {
      EXPECT_EQ(line.pid, task);
    }
    EXPECT_EQ(line.how, c.how);
    EXPECT_GE(line.ran, 0.0);
    EXPECT_LE(line.ran, secondsSince(started));
    // The status tells the same end.
    EXPECT_EQ(statusOf(copy).field["last task end"], c.how);
    if (c.level == "WARN" && line.ran < 0.9) {
      // Held back once before the second launch, and only once. (A task
      // that a loaded machine let live a second is not held back.)
      ASSERT_TRUE(daemon->readUntil(
          [](const std::string& o) { return countOf(o, "Starting new task") == 2; }));
      // The second task may have ended and been held back too by now.
      const auto first = daemon->out.find("Starting new task");
      const std::string beforeSecond =
          daemon->out.substr(0, daemon->out.find("Starting new task", first + 1));
      EXPECT_EQ(countOf(beforeSecond, "INFO - next task held back for "), 1) << daemon->out;
      EXPECT_TRUE(std::regex_search(
          daemon->out,
          std::regex(
              R"(next task held back for \d+ ms, to launch at most one task a second\x1b\[0m\n)")));
    } else if (c.level == "INFO") {
      EXPECT_EQ(countOf(daemon->out, "held back"), 0);
    }
    ::kill(daemon->pid(), SIGTERM);
    EXPECT_TRUE(exitedWith(daemon->finish(), 0));
  }
}

// With a stop deadline, a task that ignores SIGTERM is killed that long after
// it, for a reload and for a quit; a task that ends in time is not.
TEST(StopDeadline, KillsATaskThatOutlivesIt) {
  ServiceCopy copy(service);
  auto daemon = foregroundDaemon(copy, "ignore-term;stop-after=300");
  ASSERT_TRUE(daemon->readUntilContains("alive"));
  const pid_t task = childrenOf(daemon->pid()).at(0);
  const auto reloadAt = Clock::now();
  ::kill(daemon->pid(), SIGHUP);
  ASSERT_TRUE(
      daemon->readUntil([](const std::string& o) { return countOf(o, "Starting new task") == 2; }));
  EXPECT_GE(secondsSince(reloadAt), 0.3);
  // Well before the 5.3 s after which the master gives up.
  EXPECT_LT(secondsSince(reloadAt), 4.0);
  EXPECT_NE(daemon->out.find("daemon : WARN - task " + std::to_string(task) +
                             " has not ended 0.300s after SIGTERM: sending SIGKILL\x1b[0m\n"),
            std::string::npos)
      << daemon->out;
  const auto ends = endLines(daemon->out);
  ASSERT_EQ(ends.size(), 1U);
  EXPECT_EQ(ends[0].level, "INFO");
  EXPECT_EQ(ends[0].how, "killed by signal 9 (SIGKILL)");
  ::kill(daemon->pid(), SIGTERM);
  EXPECT_TRUE(exitedWith(daemon->finish(), 0));

  // A quit through the master waits for that, then returns.
  ASSERT_TRUE(exitedWith(copy.master({"ignore-term", "stop-after=300"}), 0));
  const pid_t background = copy.recordedPid();
  const pid_t backgroundTask = copy.waitForTask(background);
  ASSERT_NE(backgroundTask, 0);
  ASSERT_TRUE(waitUntil([&] { return ignoresSignal(backgroundTask, SIGTERM); }));
  EXPECT_EQ(statusOf(copy).field["stop timeout"], "0.300s");
  const auto quitAt = Clock::now();
  EXPECT_TRUE(exitedWith(copy.master({"-s", "quit"}), 0));
  EXPECT_GE(secondsSince(quitAt), 0.3);
  EXPECT_LT(secondsSince(quitAt), 4.0);
  EXPECT_TRUE(exitedWith(reap(background), 0));
}

TEST(StopDeadline, SparesATaskThatEndsInTime) {
  ServiceCopy copy(service);
  auto daemon = foregroundDaemon(copy, "linger;stop-after=1000");
  ASSERT_TRUE(daemon->readUntilContains("lingering"));
  ::kill(daemon->pid(), SIGHUP);
  ASSERT_TRUE(
      daemon->readUntil([](const std::string& o) { return countOf(o, "Starting new task") == 2; }));
  const auto ends = endLines(daemon->out);
  ASSERT_EQ(ends.size(), 1U);
  EXPECT_EQ(ends[0].how, "exit status 0");
  ::kill(daemon->pid(), SIGTERM);
  EXPECT_TRUE(exitedWith(daemon->finish(), 0));
  EXPECT_EQ(daemon->out.find("SIGKILL"), std::string::npos) << daemon->out;
}

// A daemon that does not end within the quit's bound (here: stopped, with a
// deadline of 1 ms, so the bound is 5.001 s): the master says so and exits
// with status 1.
TEST(Commands, QuitThatTakesTooLongSaysSo) {
  ServiceCopy copy(service);
  ASSERT_TRUE(exitedWith(copy.master({"live", "stop-after=1"}), 0));
  const pid_t daemon = copy.recordedPid();
  ASSERT_NE(copy.waitForTask(daemon), 0);
  ::kill(daemon, SIGSTOP);
  ASSERT_TRUE(waitUntil([&] { return isStopped(daemon); }));
  std::string out, err;
  const auto quitAt = Clock::now();
  EXPECT_TRUE(exitedWith(copy.master({"-s", "quit"}, &out, &err), 1));
  EXPECT_GE(secondsSince(quitAt), 5.0);
  EXPECT_NE(out.find("Send signal: " + std::to_string(daemon) + " terminated"), std::string::npos);
  EXPECT_EQ(err,
            "the daemon (pid " + std::to_string(daemon) + ") is still stopping after 5.001s\n");
  ::kill(daemon, SIGCONT);
  EXPECT_TRUE(exitedWith(reap(daemon), 0));
}
