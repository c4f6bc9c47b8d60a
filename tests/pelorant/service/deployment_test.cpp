// What a deployment needs of the supervisor, checked on the real daemon and
// task through /proc: the daemon's own session, the variables passed on, a
// PID file at a chosen path, and the program's options in the task.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <stdlib.h>

#include <algorithm>
#include <sstream>

#include "support/service.h"

using namespace testing_support;

namespace {

const fs::path service = SERVICE_EXE;

// The process group, session and controlling terminal of a process, from
// the fields of /proc/PID/stat after the command's closing parenthesis.
struct Session {
  pid_t group = -1;
  pid_t session = -1;
  long terminal = -1;
};
Session sessionOf(pid_t pid) {
  const std::string stat = readFile("/proc/" + std::to_string(pid) + "/stat");
  const auto close = stat.rfind(')');
  Session found;
  if (close == std::string::npos) return found;
  std::istringstream fields(stat.substr(close + 1));
  std::string state;
  pid_t parent = 0;
  fields >> state >> parent >> found.group >> found.session >> found.terminal;
  return found;
}

// A scratch directory of the test's own, removed at the end.
class ScratchDir {
 public:
  ScratchDir() {
    std::string pattern = (fs::temp_directory_path() / "deployment-XXXXXX").string();
    path_ = ::mkdtemp(pattern.data());
  }
  ScratchDir(const ScratchDir&) = delete;
  ScratchDir& operator=(const ScratchDir&) = delete;
  ~ScratchDir() {
    std::error_code error;
    fs::remove_all(path_, error);
  }
  const fs::path& path() const { return path_; }

 private:
  fs::path path_;
};

std::vector<std::string> joined(std::vector<std::string> first,
                                const std::vector<std::string>& then) {
  first.insert(first.end(), then.begin(), then.end());
  return first;
}

}  // namespace

// Started from a terminal's session, the daemon leads a session of its own
// without a terminal; its task stays in the daemon's session and group.
TEST(Deployment, TheDaemonLeadsItsOwnSessionAndItsTaskSharesIt) {
  ServiceCopy copy(service);
  const int terminal = ::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
  ASSERT_GE(terminal, 0);
  ASSERT_EQ(::grantpt(terminal), 0);
  ASSERT_EQ(::unlockpt(terminal), 0);
  const std::string terminalName = ::ptsname(terminal);
  // The master in a new session whose controlling terminal is the pty.
  Child master({"/bin/sh", "-c", "exec /usr/bin/setsid --ctty \"$0\" live < \"$1\"",
                copy.exe().string(), terminalName},
               {.env = {"PATH=/usr/bin:/bin"}});
  const auto status = master.finish();
  ::close(terminal);
  ASSERT_TRUE(exitedWith(status, 0)) << master.err;
  const pid_t daemon = copy.waitForDaemon();
  ASSERT_NE(daemon, 0);
  const pid_t task = copy.waitForTask(daemon);
  ASSERT_NE(task, 0);

  const Session ofDaemon = sessionOf(daemon);
  EXPECT_EQ(ofDaemon.session, daemon);
  EXPECT_EQ(ofDaemon.group, daemon);
  EXPECT_EQ(ofDaemon.terminal, 0) << "the daemon kept the launcher's terminal";
  const Session ofTask = sessionOf(task);
  EXPECT_EQ(ofTask.session, daemon);
  EXPECT_EQ(ofTask.group, daemon);
  EXPECT_EQ(ofTask.terminal, 0);
  ASSERT_TRUE(exitedWith(copy.master({"-s", "quit"}), 0));
  EXPECT_TRUE(exitedWith(reap(daemon), 0));
}

// PassEnvironment passes set variables by name, or all with "*", beside the
// markers; an unset name is not invented and the markers, the service
// manager's socket and the request for framed console lines are never
// taken from the environment.
TEST(Deployment, NamedVariablesPassFromTheMasterToTheDaemonAndOnToEachTask) {
  const struct {
    std::string pass;
    std::vector<std::string> environment;  // the master's
    std::vector<std::string> passed;       // beside the markers, in order
  } cases[] = {
      {"NO_COLOR,TZ,UNSET,LANG,TZ",
       {"LANG=C.UTF-8", "TZ=UTC", "NO_COLOR=1", "OTHER=x"},
       {"NO_COLOR=1", "TZ=UTC", "LANG=C.UTF-8"}},
      {"EMPTY,FOO=evil,p_args,_pelorant,p_pidfile",
       {"EMPTY=", "FOO=bar", "FOO=evil=x", "p_pidfile=/elsewhere.pid"},
       {"EMPTY="}},
      {"*", {"A=1", "NOTIFY_SOCKET=@manager", "SCRIVANE_CONSOLE=framed", "B="}, {"A=1", "B="}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.pass);
    ServiceCopy copy(service);
    const std::string pass = "pass=" + c.pass;
    ASSERT_TRUE(
        exitedWith(copy.master({pass, "live"}, nullptr, nullptr, {.env = c.environment}), 0));
    const pid_t daemon = copy.waitForDaemon();
    ASSERT_NE(daemon, 0);
    const pid_t task = copy.waitForTask(daemon);
    ASSERT_NE(task, 0);
    EXPECT_EQ(environOf(daemon),
              joined({"_pelorant=p_daemon", "p_args=" + pass + ";live"}, c.passed));
    EXPECT_EQ(environOf(task), joined(copy.taskMarks(), c.passed));
    ASSERT_TRUE(exitedWith(copy.master({"-s", "quit"}), 0));
    EXPECT_TRUE(exitedWith(reap(daemon), 0));
  }
}

// Variables that steer the loader choose what code a process runs: a root
// daemon passes none of them to its task, whether named or under "*". The
// daemon itself has what the master's user chose to give it.
TEST(Deployment, LoaderVariablesNeverReachATaskOfARootDaemon) {
  if (::geteuid() != 0) GTEST_SKIP() << "the rule is root's";
  const std::vector<std::string> loader{"LD_BIND_NOW=1", "LD_LIBRARY_PATH=/nonexistent"};
  for (const std::string pass : {"LD_BIND_NOW,A,LD_LIBRARY_PATH", "*"}) {
    SCOPED_TRACE(pass);
    ServiceCopy copy(service);
    const std::string option = "pass=" + pass;
    ASSERT_TRUE(exitedWith(
        copy.master({option, "live"}, nullptr, nullptr, {.env = joined({"A=1"}, loader)}), 0));
    const pid_t daemon = copy.waitForDaemon();
    ASSERT_NE(daemon, 0);
    const pid_t task = copy.waitForTask(daemon);
    ASSERT_NE(task, 0);
    const auto daemonEnvironment = environOf(daemon);
    for (const auto& entry : loader) {
      EXPECT_NE(std::find(daemonEnvironment.begin(), daemonEnvironment.end(), entry),
                daemonEnvironment.end())
          << entry;
    }
    EXPECT_EQ(environOf(task), joined(copy.taskMarks(), {"A=1"}));
    ASSERT_TRUE(exitedWith(copy.master({"-s", "quit"}), 0));
    EXPECT_TRUE(exitedWith(reap(daemon), 0));
  }
}

// Every role uses the chosen PID file, the status file lies beside it, and
// nothing lies beside the executable.
TEST(Deployment, APidFileAtAChosenPathServesEveryRole) {
  const struct {
    std::string pidFile;   // as given, relative to `run` or absolute within it
    std::string recorded;  // where it lands, within `run`
    std::string status;
  } cases[] = {
      {"/service.pid", "service.pid", "service.status"},
      {"service.pid", "service.pid", "service.status"},
      {"/run-pelorant", "run-pelorant", "run-pelorant.status"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.pidFile);
    ServiceCopy copy(service);
    ScratchDir run;
    const std::string given =
        c.pidFile.starts_with('/') ? (run.path() / c.pidFile.substr(1)).string() : c.pidFile;
    const std::vector<std::string> chosen{"pid-file=" + given};
    const SpawnOptions inRun{.env = {"TZ=UTC"}, .cwd = run.path()};
    ASSERT_TRUE(exitedWith(copy.master(joined(chosen, {"live"}), nullptr, nullptr, inRun), 0));
    pid_t daemon = 0;
    ASSERT_TRUE(waitUntil([&] {
      const std::string text = readFile(run.path() / c.recorded);
      daemon = text.empty() ? 0 : std::stoi(text);
      return daemon != 0 && childrenOf(daemon).size() == 1;
    }));
    EXPECT_TRUE(isWriteLocked(run.path() / c.recorded));
    EXPECT_TRUE(fs::exists(run.path() / c.status));
    EXPECT_FALSE(fs::exists(copy.pidFile()));

    std::string out;
    EXPECT_TRUE(exitedWith(copy.master(joined({"-s", "status"}, chosen), &out, nullptr, inRun), 0));
    EXPECT_NE(out.find("daemon pid: " + std::to_string(daemon) + "\n"), std::string::npos) << out;
    EXPECT_TRUE(
        exitedWith(copy.master(joined({"-s", "reload"}, chosen), nullptr, nullptr, inRun), 0));
    out.clear();
    EXPECT_TRUE(exitedWith(copy.master(chosen, &out, nullptr, inRun), 0));
    EXPECT_EQ(out, "daemon is running with pid: " + std::to_string(daemon) + "\n");
    EXPECT_TRUE(
        exitedWith(copy.master(joined({"-s", "quit"}, chosen), nullptr, nullptr, inRun), 0));
    EXPECT_TRUE(exitedWith(reap(daemon), 0));
  }
}

// A link planted at the chosen path is refused there as beside the
// executable, and its target is left as it was.
TEST(Deployment, APlantedLinkAtTheChosenPidFileIsRefused) {
  ServiceCopy copy(service);
  ScratchDir run;
  const fs::path target = run.path() / "precious";
  writeFile(target, "keep\n");
  const fs::path pidFile = run.path() / "service.pid";
  fs::create_symlink(target, pidFile);
  std::string err;
  EXPECT_TRUE(exitedWith(copy.master({"pid-file=" + pidFile.string(), "live"}, nullptr, &err), 1));
  EXPECT_TRUE(err.starts_with("cannot start the daemon: cannot use the PID file " +
                              pidFile.string() + ": "))
      << err;
  EXPECT_EQ(readFile(target), "keep\n");
  EXPECT_FALSE(fs::exists(copy.pidFile()));
}

// The task parses its arguments with the process-wide option set before its
// start callback runs; arguments that do not parse end it with status 2.
// However the daemon starts: its master hands the arguments over (p_args),
// or, started directly by a unit or a container, it takes its own.
TEST(Deployment, TheTaskParsesTheProgramsOptions) {
  const struct {
    std::vector<std::string> arguments;
    std::string expected;  // a line of the task's
  } cases[] = {
      {{"-v", "-name=bob", "options"}, "daemon : DEBUG - options: verbose=1 name=bob\x1b[0m\n"},
      {{"--name=alice", "-v=false", "options"},
       "daemon : DEBUG - options: verbose=0 name=alice\x1b[0m\n"},
      {{"options"}, "daemon : DEBUG - options: verbose=0 name=anon\x1b[0m\n"},
  };
  for (const bool direct : {false, true}) {
    for (const auto& c : cases) {
      SCOPED_TRACE(::testing::PrintToString(c.arguments) + (direct ? " direct" : " handed over"));
      ServiceCopy copy(service);
      std::vector<std::string> argv{copy.exe().string()};
      std::vector<std::string> env{"_pelorant=p_daemon"};
      if (direct) {
        argv.insert(argv.end(), c.arguments.begin(), c.arguments.end());
      } else {
        std::string joined;
        for (const auto& argument : c.arguments) joined += (joined.empty() ? "" : ";") + argument;
        env.push_back("p_args=" + joined);
      }
      Child daemon(argv, SpawnOptions{.env = env});
      EXPECT_TRUE(daemon.readUntilContains(c.expected)) << daemon.out;
      const pid_t task = copy.waitForTask(daemon.pid());
      std::vector<std::string> taskArgv{copy.exe().string()};
      taskArgv.insert(taskArgv.end(), c.arguments.begin(), c.arguments.end());
      EXPECT_EQ(cmdlineOf(task), taskArgv);
      ::kill(daemon.pid(), SIGTERM);
      EXPECT_TRUE(exitedWith(daemon.finish(), 0));
    }
  }
}

// An option the program does not have ends the daemon before any launch,
// however it was started.
TEST(Deployment, ADaemonWhoseArgumentsDoNotParseEndsWithStatus2) {
  for (const bool direct : {false, true}) {
    SCOPED_TRACE(direct ? "direct" : "handed over");
    ServiceCopy copy(service);
    std::vector<std::string> argv{copy.exe().string()};
    std::vector<std::string> env{"_pelorant=p_daemon"};
    if (direct) {
      argv.insert(argv.end(), {"-bogus", "options"});
    } else {
      env.push_back("p_args=-bogus;options");
    }
    Child daemon(argv, SpawnOptions{.env = env});
    EXPECT_TRUE(exitedWith(daemon.finish(), 2)) << daemon.out;
    EXPECT_NE(daemon.out.find("daemon : ERROR - flag provided but not defined: -bogus"),
              std::string::npos)
        << daemon.out;
    EXPECT_EQ(daemon.out.find("Starting new task"), std::string::npos) << daemon.out;
    EXPECT_FALSE(fs::exists(copy.pidFile()));
  }
}
