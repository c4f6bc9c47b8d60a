// The example service with its file appender: the lines of master, daemon
// and tasks land in one log file, across reloads and the quit; a
// configuration file beside the executable replaces the one in code.
#include <gtest/gtest.h>
#include <signal.h>

#include <cstdlib>
#include <fstream>
#include <string_view>

#include "hostile_paths/status_record.h"
#include "support/service.h"

using namespace testing_support;
namespace pd = pelorant::detail;

namespace {

// Runs the example's master in its directory (where its log lands), which
// must end with status 0.
void runMaster(const ServiceCopy& copy, const std::vector<std::string>& arguments) {
  std::vector<std::string> argv{copy.exe().string()};
  argv.insert(argv.end(), arguments.begin(), arguments.end());
  Child child(argv, SpawnOptions{.env = {"TZ=UTC"}, .cwd = copy.dir()});
  EXPECT_TRUE(exitedWith(child.finish(), 0));
}

// Starts the service and waits for its first heartbeat in `log`; the
// daemon's pid, or 0.
pid_t startAndAwaitHeartbeat(ServiceCopy& copy, const fs::path& log, std::string& beat) {
  runMaster(copy, {});
  const pid_t daemon = copy.waitForDaemon();
  if (daemon == 0) return 0;
  beat = "task : DEBUG - task running: " + std::to_string(daemon) + "\n";
  return waitUntil([&] { return countOf(readFile(log), beat) >= 1; }, 5000ms) ? daemon : 0;
}

// A file that every role finds broken.
constexpr std::string_view brokenConfiguration =
    "{\"categories\": {\"default\": {\"level\": \"loud\"}}}";

// Starts the service from its directory; its daemon once the task runs, or 0.
pid_t startInItsDirectory(ServiceCopy& copy, const SpawnOptions& inDir) {
  if (!exitedWith(copy.master({}, nullptr, nullptr, inDir), 0)) return 0;
  const pid_t daemon = copy.waitForDaemon();
  return daemon != 0 && copy.waitForTask(daemon) != 0 ? daemon : 0;
}

// True once a hangup sent to the process waits for it to be taken.
bool hangupPending(pid_t pid) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(status, line);) {
    if (line.starts_with("ShdPnd:")) return (std::stoull(line.substr(7), nullptr, 16) & 1U) != 0;
  }
  return false;
}

}  // namespace

TEST(FileService, ReloadAndQuitWithItsLogFile) {
  ServiceCopy copy(FILE_SERVICE_EXE);
  const fs::path log = copy.dir() / "logs" / "file_service.log";
  const auto master = [&](const std::vector<std::string>& arguments) {
    runMaster(copy, arguments);
  };
  std::string beat;
  const pid_t daemon = startAndAwaitHeartbeat(copy, log, beat);
  ASSERT_NE(daemon, 0);

  for (int reload = 1; reload <= 2; ++reload) {
    master({"-s", "reload"});
    ASSERT_TRUE(waitUntil([&] {
      return countOf(readFile(log), "daemon : DEBUG - Starting new task\n") == reload + 1;
    }));
    EXPECT_TRUE(isRunning(daemon));  // its writer thread did not take the SIGHUP
  }
  const int beats = countOf(readFile(log), beat);
  ASSERT_TRUE(waitUntil([&] { return countOf(readFile(log), beat) > beats; }));

  master({"-s", "quit"});
  EXPECT_TRUE(exitedWith(reap(daemon), 0));
  const std::string text = readFile(log);
  EXPECT_EQ(countOf(text, "daemon : DEBUG - Send signal: " + std::to_string(daemon) + " hangup\n"),
            2);
  EXPECT_EQ(
      countOf(text, "daemon : DEBUG - Send signal: " + std::to_string(daemon) + " terminated\n"),
      1);
  // The daemon's last line; the master, another process, may write its own
  // line about the quit after it.
  const std::string stopped = "daemon : DEBUG - daemon is stopped, exit now\n";
  EXPECT_EQ(countOf(text, stopped), 1) << text;
  EXPECT_GT(text.find(stopped), text.rfind("daemon : DEBUG - Starting new task\n")) << text;
  EXPECT_EQ(text.find('\x1b'), std::string::npos);  // no colour in the file
}

// An outside rotation renames the log: the task and the daemon, which
// keep writing for hours, each go on in a new file at the path.
TEST(FileService, DaemonAndTaskFollowARenamedLogFile) {
  ServiceCopy copy(FILE_SERVICE_EXE);
  const fs::path log = copy.dir() / "logs" / "file_service.log";
  const fs::path rotated = copy.dir() / "logs" / "file_service.log.1";
  const auto master = [&](const std::vector<std::string>& arguments) {
    runMaster(copy, arguments);
  };
  std::string beat;
  const pid_t daemon = startAndAwaitHeartbeat(copy, log, beat);
  ASSERT_NE(daemon, 0);
  fs::rename(log, rotated);
  ASSERT_TRUE(waitUntil([&] { return countOf(readFile(log), beat) >= 1; }, 5000ms))
      << "the task did not follow the path";

  master({"-s", "reload"});
  const std::string started = "daemon : DEBUG - Starting new task\n";
  ASSERT_TRUE(waitUntil([&] { return countOf(readFile(log), started) == 1; }))
      << "the daemon did not follow the path";
  master({"-s", "quit"});
  EXPECT_TRUE(exitedWith(reap(daemon), 0));
  EXPECT_EQ(countOf(readFile(log), "daemon : DEBUG - daemon is stopped, exit now\n"), 1);
  EXPECT_EQ(countOf(readFile(rotated), started), 1);  // the first task's start
}

TEST(FileService, ReadsItsConfigurationFileBesideTheExecutable) {
  ServiceCopy copy(FILE_SERVICE_EXE);
  writeFile(copy.dir() / "file_service.json", R"({
    "appenders": {"f": {"type": "file", "options": {"file": "logs/from_json.log"}}},
    "categories": {"default": {"level": "debug", "appenders": ["f"]}}
  })");
  const SpawnOptions inDir{.env = {"TZ=UTC"}, .cwd = copy.dir()};
  Child start({copy.exe().string()}, inDir);
  EXPECT_TRUE(exitedWith(start.finish(), 0));
  const pid_t daemon = copy.waitForDaemon();
  ASSERT_NE(daemon, 0);
  const fs::path log = copy.dir() / "logs" / "from_json.log";
  const std::string beat = "task : DEBUG - task running: " + std::to_string(daemon) + "\n";
  EXPECT_TRUE(waitUntil([&] { return countOf(readFile(log), beat) >= 1; }, 5000ms));
  Child quit({copy.exe().string(), "-s", "quit"}, inDir);
  EXPECT_TRUE(exitedWith(quit.finish(), 0));
  EXPECT_TRUE(exitedWith(reap(daemon), 0));
  EXPECT_FALSE(fs::exists(copy.dir() / "logs" / "file_service.log"));
}

TEST(FileService, ABadConfigurationFileIsReportedAndNothingStarts) {
  ServiceCopy copy(FILE_SERVICE_EXE);
  const fs::path config = copy.dir() / "file_service.json";
  writeFile(config, "{\n  \"categories\": {\n    \"default\": {\"level\": \"loud\"}\n  }\n}\n");
  std::string out;
  std::string err;
  EXPECT_TRUE(exitedWith(
      copy.master({}, &out, &err, SpawnOptions{.env = {"TZ=UTC"}, .cwd = copy.dir()}), 2));
  EXPECT_EQ(err, "file_service: " + config.string() +
                     ": categories.default.level: unknown level \"loud\"; "
                     "the levels are off, error, warn, info, debug, trace\n");
  EXPECT_EQ(out, "");
  EXPECT_FALSE(fs::exists(copy.pidFile()));
  EXPECT_FALSE(fs::exists(copy.dir() / "logs"));
}

// Whether the daemon's task has read the configuration file (its first
// heartbeat is logged): a file broken before then, while the task still
// starts, as under a sanitizer on a loaded machine, fails that task too.
bool taskHasReadItsConfiguration(const ServiceCopy& copy, pid_t daemon) {
  const std::string beat = "task : DEBUG - task running: " + std::to_string(daemon) + "\n";
  return waitUntil(
      [&] { return countOf(readFile(copy.dir() / "logs" / "file_service.log"), beat) >= 1; });
}

// A file broken while the daemon runs keeps no command from acting on it,
// while a start still refuses it.
TEST(FileService, ABrokenConfigurationFileKeepsNoCommandFromTheRunningDaemon) {
  ServiceCopy copy(FILE_SERVICE_EXE);
  const SpawnOptions inDir{.env = {"TZ=UTC"}, .cwd = copy.dir()};
  const pid_t daemon = startInItsDirectory(copy, inDir);
  ASSERT_NE(daemon, 0);
  ASSERT_TRUE(taskHasReadItsConfiguration(copy, daemon));
  const fs::path config = copy.dir() / "file_service.json";
  writeFile(config, brokenConfiguration);
  const std::string problem = "file_service: " + config.string() +
                              ": categories.default.level: unknown level \"loud\"; "
                              "the levels are off, error, warn, info, debug, trace\n";

  const struct {
    std::vector<std::string> arguments;
    std::string output;  // a line the command prints
  } commands[] = {
      {{"-s", "status"}, "status: running\n"},
      {{"-s", "reload"}, ""},
      {{"-s", "quit"}, ""},
  };
  for (const auto& command : commands) {
    std::string out;
    std::string err;
    EXPECT_TRUE(exitedWith(copy.master(command.arguments, &out, &err, inDir), 0))
        << command.arguments[1];
    EXPECT_EQ(err, problem) << command.arguments[1];
    EXPECT_NE(out.find(command.output), std::string::npos) << out;
  }
  EXPECT_TRUE(exitedWith(reap(daemon), 0));

  std::string err;
  EXPECT_TRUE(exitedWith(copy.master({}, nullptr, &err, inDir), 2));
  EXPECT_EQ(err, problem);
  // A start that had launched a daemon would have waited for its record.
  EXPECT_EQ(copy.recordedPid(), daemon);
}

// A reload is done once the daemon has launched a task after it, though
// that task has ended by the time the master looks: here it finds the file
// broken and exits at once, and the daemon, stopped before its next launch,
// launches nothing more while the master waits.
TEST(FileService, AReloadIsDoneOnceItsTaskIsLaunchedThoughThatTaskEndedAtOnce) {
  ServiceCopy copy(FILE_SERVICE_EXE);
  const SpawnOptions inDir{.env = {"TZ=UTC"}, .cwd = copy.dir()};
  const pid_t daemon = startInItsDirectory(copy, inDir);
  ASSERT_NE(daemon, 0);
  ASSERT_TRUE(taskHasReadItsConfiguration(copy, daemon));
  writeFile(copy.dir() / "file_service.json", brokenConfiguration);
  const std::string record = fs::path(copy.pidFile()).replace_extension(".status").string();
  const auto before = pd::readStatusRecord(record);
  ASSERT_TRUE(before);

  // The master signals a stopped daemon and is stopped itself until the
  // task of that reload has come and gone.
  ASSERT_EQ(::kill(daemon, SIGSTOP), 0);
  Child master({copy.exe().string(), "-s", "reload"}, inDir);
  const bool signalled = waitUntil([&] { return hangupPending(daemon); });
  ::kill(master.pid(), SIGSTOP);
  ::kill(daemon, SIGCONT);
  ASSERT_TRUE(signalled);
  // Stopped while it holds back its next launch, with time to spare: a task
  // that took its pace's second to fail is followed at once by the next,
  // and a daemon stopped inside that launch leaves a child the master
  // cannot yet tell for a task and a record that changes no more.
  std::optional<pd::StatusRecord> ended;
  const bool relaunched = waitUntil(
      [&] {
        ended = pd::readStatusRecord(record);
        const auto now = std::chrono::duration_cast<std::chrono::milliseconds>(
            std::chrono::system_clock::now().time_since_epoch());
        return ended && ended->reloads > before->reloads && ended->task == 0 &&
               ended->nextLaunchAtUnixMs.value_or(0) > now.count() + 300;
      },
      30'000ms);
  ::kill(daemon, SIGSTOP);
  ::kill(master.pid(), SIGCONT);
  ASSERT_TRUE(relaunched);
  EXPECT_TRUE(exitedWith(master.finish(3000ms), 0)) << master.err;
  ::kill(daemon, SIGCONT);
  EXPECT_TRUE(exitedWith(copy.master({"-s", "quit"}, nullptr, nullptr, inDir), 0));
  EXPECT_TRUE(exitedWith(reap(daemon), 0));
}

TEST(FileService, AnUnreadableConfigurationFileIsReported) {
  if (std::system("setpriv --reuid=65534 --regid=65534 --clear-groups true >/dev/null 2>&1") != 0) {
    GTEST_SKIP() << "cannot run as an unprivileged user here (setpriv)";
  }
  ServiceCopy copy(FILE_SERVICE_EXE);
  fs::permissions(copy.dir(), fs::perms(0755));  // others may enter, not write
  const fs::path config = copy.dir() / "file_service.json";
  writeFile(config, "{}");
  fs::permissions(config, fs::perms::owner_read | fs::perms::owner_write);
  Child master(
      {"/usr/bin/setpriv", "--reuid=65534", "--regid=65534", "--clear-groups", copy.exe().string()},
      SpawnOptions{.env = {"TZ=UTC"}});
  EXPECT_TRUE(exitedWith(master.finish(), 2));
  EXPECT_EQ(master.err, "file_service: " + config.string() + ": cannot open: Permission denied\n");
  EXPECT_FALSE(fs::exists(copy.pidFile()));
}

// The service copied into a sticky directory open to all: another account
// writes the configuration beside it, naming a log file in a directory only
// root may enter. Root's master refuses that file and starts nothing, so
// nothing is made there.
TEST(FileService, AConfigurationAnotherAccountPlantedIsRefused) {
  if (std::system("setpriv --reuid=65534 --regid=65534 --clear-groups true >/dev/null 2>&1") != 0) {
    GTEST_SKIP() << "cannot run as an unprivileged user here (setpriv)";
  }
  ServiceCopy copy(FILE_SERVICE_EXE);
  const fs::path rootOnly = copy.dir() / "rootonly";
  fs::create_directory(rootOnly);
  fs::permissions(rootOnly, fs::perms(0700));
  fs::permissions(copy.dir(), fs::perms(01777));
  const fs::path config = copy.dir() / "file_service.json";
  const std::string planted =
      R"({"appenders": {"f": {"type": "file", "options": {"file": ")" +
      (rootOnly / "planted" / "evil.sh").string() +
      R"("}}}, "categories": {"default": {"level": "debug", "appenders": ["f"]}}})";
  Child plant({"/usr/bin/setpriv", "--reuid=65534", "--regid=65534", "--clear-groups", "/bin/sh",
               "-c", "printf '%s' \"$1\" > \"$2\"", "sh", planted, config.string()},
              SpawnOptions{.env = {"PATH=/usr/bin:/bin"}});
  ASSERT_TRUE(exitedWith(plant.finish(), 0)) << plant.err;
  ASSERT_EQ(fs::status(config).permissions() & fs::perms::others_write, fs::perms::none);

  std::string out, err;
  EXPECT_TRUE(exitedWith(
      copy.master({}, &out, &err, SpawnOptions{.env = {"TZ=UTC"}, .cwd = copy.dir()}), 2));
  EXPECT_EQ(err, "file_service: " + config.string() +
                     ": it is owned by user 65534, neither this user nor root\n");
  EXPECT_EQ(out, "");
  EXPECT_FALSE(fs::exists(copy.pidFile()));
  EXPECT_FALSE(fs::exists(rootOnly / "planted"));
  EXPECT_EQ(copy.processes(), std::vector<pid_t>{});
}
