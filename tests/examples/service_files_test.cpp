// The systemd units and the container image of examples/ name our real
// paths, commands and options: each is read as its manager would read it,
// and its commands are run, the way that manager runs them, against a
// temporary copy of the demo that stands in for the installed one. No
// service manager or container runtime runs here.
#include <gtest/gtest.h>
#include <pwd.h>

#include <algorithm>
#include <csignal>
#include <map>
#include <sstream>

#include "support/notify_receiver.h"
#include "support/service.h"

using namespace testing_support;

namespace {

std::string trimmed(std::string_view text) {
  const auto first = text.find_first_not_of(" \t");
  if (first == std::string_view::npos) return {};
  return std::string(text.substr(first, text.find_last_not_of(" \t") + 1 - first));
}

std::vector<std::string> words(const std::string& text) {
  std::istringstream in(text);
  std::vector<std::string> result;
  for (std::string word; in >> word;) result.push_back(word);
  return result;
}

// A unit file's settings by "Section.Key", each with its values in order.
// Our units use no quoting and no continued lines, which this reader
// refuses rather than misreads.
struct Unit {
  std::map<std::string, std::vector<std::string>> settings;

  std::string one(const std::string& key) const {
    const auto found = settings.find(key);
    EXPECT_TRUE(found != settings.end() && found->second.size() == 1) << key;
    return found == settings.end() || found->second.empty() ? "" : found->second.front();
  }
  std::vector<std::string> environment() const {
    std::vector<std::string> entries;
    const auto found = settings.find("Service.Environment");
    if (found == settings.end()) return entries;
    for (const auto& value : found->second) {
      for (auto& entry : words(value)) entries.push_back(std::move(entry));
    }
    return entries;
  }
};

Unit readUnit(const fs::path& path) {
  std::istringstream in(readFile(path));
  EXPECT_FALSE(in.str().empty()) << path;
  Unit unit;
  std::string section;
  for (std::string line; std::getline(in, line);) {
    line = trimmed(line);
    if (line.empty() || line[0] == '#' || line[0] == ';') continue;
    EXPECT_FALSE(line.ends_with('\\')) << line;
    EXPECT_EQ(line.find_first_of("\"'"), std::string::npos) << line;
    if (line.front() == '[' && line.back() == ']') {
      section = line.substr(1, line.size() - 2);
      continue;
    }
    const auto equals = line.find('=');
    EXPECT_NE(equals, std::string::npos) << line;
    if (equals == std::string::npos) continue;
    unit.settings[section + "." + trimmed(line.substr(0, equals))].push_back(
        trimmed(line.substr(equals + 1)));
  }
  return unit;
}

// A Dockerfile's instructions with their arguments, continued lines joined
// and comments left out.
std::vector<std::pair<std::string, std::string>> readDockerfile(const fs::path& path) {
  std::istringstream in(readFile(path));
  EXPECT_FALSE(in.str().empty()) << path;
  std::vector<std::pair<std::string, std::string>> instructions;
  std::string pending;
  for (std::string line; std::getline(in, line);) {
    line = trimmed(line);
    if (line.starts_with('#')) continue;
    const bool continued = line.ends_with('\\');
    if (continued) line.pop_back();
    pending += line + " ";
    if (continued) continue;
    const std::string instruction = trimmed(pending);
    pending.clear();
    if (instruction.empty()) continue;
    const auto space = instruction.find(' ');
    instructions.emplace_back(instruction.substr(0, space),
                              space == std::string::npos ? "" : trimmed(instruction.substr(space)));
  }
  return instructions;
}

// The value after `option` among `args`, or empty.
std::string valueAfter(const std::vector<std::string>& args, const std::string& option) {
  const auto at = std::find(args.begin(), args.end(), option);
  return at == args.end() || at + 1 == args.end() ? "" : *(at + 1);
}

// A JSON array of plain strings, as ENTRYPOINT's exec form is written.
std::vector<std::string> jsonStrings(std::string text) {
  std::vector<std::string> strings;
  EXPECT_TRUE(text.starts_with('[') && text.ends_with(']')) << text;
  std::replace_if(
      text.begin(), text.end(), [](char c) { return c == '[' || c == ']' || c == ','; }, ' ');
  for (auto word : words(text)) {
    EXPECT_TRUE(word.size() >= 2 && word.front() == '"' && word.back() == '"') << word;
    strings.push_back(word.substr(1, word.size() - 2));
  }
  return strings;
}

// What a deployment adds to a unit's or an image's environment (systemd's
// locale, Environment= lines, docker run -e), which the deployed demo passes
// on to its daemon and tasks.
const std::vector<std::string> deployment{"NO_COLOR=1", "TZ=UTC", "LANG=C.UTF-8"};

void expectPassedTo(pid_t process, const std::vector<std::string>& entries) {
  const auto environment = environOf(process);
  for (const auto& entry : entries) {
    EXPECT_NE(std::find(environment.begin(), environment.end(), entry), environment.end())
        << entry << " did not reach process " << process;
  }
}

std::vector<std::string> with(std::vector<std::string> entries,
                              const std::vector<std::string>& more) {
  entries.insert(entries.end(), more.begin(), more.end());
  return entries;
}

// The units run the task as the service user "demo", which an installation
// creates; where none was made, "nobody" stands in for it. A test that runs
// as another user than root cannot launch a task as any account: it drops
// the variable, and the task runs as it does.
constexpr const char* taskUserVariable = "DEMO_TASK_USER=";
std::string taskUserHere() {
  if (::geteuid() != 0) return "";
  return ::getpwnam("demo") != nullptr ? "demo" : "nobody";
}
std::vector<std::string> withTaskUserHere(std::vector<std::string> entries) {
  const std::string user = taskUserHere();
  for (auto at = entries.begin(); at != entries.end(); ++at) {
    if (!at->starts_with(taskUserVariable)) continue;
    EXPECT_EQ(*at, std::string(taskUserVariable) + "demo");
    if (user.empty()) {
      entries.erase(at);
    } else {
      *at = taskUserVariable + user;
    }
    return entries;
  }
  ADD_FAILURE() << "the unit names no task user";
  return entries;
}
void expectRunsAsTaskUser(pid_t task) {
  const std::string user = taskUserHere();
  if (user.empty()) return;
  const passwd* account = ::getpwnam(user.c_str());
  ASSERT_NE(account, nullptr);
  std::istringstream ids(statusField(task, "Uid"));
  uid_t real = 0, effective = 0;
  ids >> real >> effective;
  EXPECT_EQ(real, account->pw_uid);
  EXPECT_EQ(effective, account->pw_uid);
  EXPECT_EQ(statusField(task, "NoNewPrivs"), "1");
}

// The installed demo that a unit or an image names, stood in for by a
// temporary copy of the same name: paths in the installed directory map
// into the copy's.
class InstalledDemo {
 public:
  explicit InstalledDemo(const fs::path& installed)
      : installed_(installed), copy_(DEMO_EXE, installed.filename().string()) {
    EXPECT_TRUE(installed.is_absolute()) << installed;
  }
  ServiceCopy& copy() { return copy_; }

  std::string here(const std::string& path) const {
    const fs::path p(path);
    if (p.parent_path() != installed_.parent_path()) return path;
    return (copy_.dir() / p.filename()).string();
  }
  std::vector<std::string> here(std::vector<std::string> command) const {
    for (auto& word : command) word = here(word);
    return command;
  }

  struct Outcome {
    std::optional<int> status;
    std::string out;
    std::string err;
  };
  // Runs a command line with exactly this environment, as systemd does,
  // and waits for it.
  Outcome run(const std::vector<std::string>& command, std::vector<std::string> environment) const {
    environment.push_back("PATH=/usr/bin:/bin");
    Child child(here(command), {.env = environment});
    Outcome outcome;
    outcome.status = child.finish();
    outcome.out = child.out;
    outcome.err = child.err;
    return outcome;
  }

 private:
  fs::path installed_;
  ServiceCopy copy_;
};

TEST(ServiceFiles, ForkingUnitRunsTheMasterAndFindsTheDaemonThroughItsPidFile) {
  const Unit unit = readUnit(EXAMPLES_DIR "/systemd/demo-forking.service");
  EXPECT_EQ(unit.one("Service.Type"), "forking");
  const auto start = words(unit.one("Service.ExecStart"));
  ASSERT_EQ(start.size(), 1u) << "the master starts the daemon without arguments";
  const std::string pidFile = unit.one("Service.PIDFile");
  ASSERT_EQ(fs::path(pidFile).parent_path(), fs::path(start[0]).parent_path())
      << "the PID file lies beside the executable";
  const auto reload = words(unit.one("Service.ExecReload"));
  const auto stop = words(unit.one("Service.ExecStop"));
  const auto environment = with(withTaskUserHere(unit.environment()), deployment);
  InstalledDemo demo(start[0]);

  // Without a daemon each command is one the master understands.
  for (const auto& command : {reload, stop}) {
    SCOPED_TRACE(command.back());
    ASSERT_FALSE(command.empty());
    EXPECT_EQ(command[0], start[0]);
    const auto outcome = demo.run(command, environment);
    EXPECT_TRUE(exitedWith(outcome.status, 0));
    EXPECT_EQ(outcome.out, "Daemon process not found\n");
    EXPECT_EQ(outcome.err, "");
  }

  // What systemd does: start, read the pid from PIDFile=, reload, stop.
  EXPECT_TRUE(exitedWith(demo.run(start, environment).status, 0));
  const pid_t daemon = demo.copy().waitForDaemon();
  ASSERT_NE(daemon, 0);
  EXPECT_EQ(readFile(demo.here(pidFile)), std::to_string(daemon))
      << "PIDFile= is not where the daemon records itself";
  const pid_t task = demo.copy().waitForTask(daemon);
  ASSERT_NE(task, 0);
  expectPassedTo(daemon, deployment);
  expectPassedTo(task, deployment);
  expectRunsAsTaskUser(task);
  EXPECT_TRUE(exitedWith(demo.run(reload, environment).status, 0));
  EXPECT_NE(demo.copy().waitForTask(daemon, task), 0) << "no new task after ExecReload=";
  EXPECT_TRUE(exitedWith(demo.run(stop, environment).status, 0));
  EXPECT_TRUE(exitedWith(reap(daemon), 0)) << "the daemon did not end after ExecStop=";
}

TEST(ServiceFiles, NotifyUnitRunsTheDaemonItselfAndReloadsAndStopsItBySignal) {
  const Unit unit = readUnit(EXAMPLES_DIR "/systemd/demo-notify.service");
  EXPECT_EQ(unit.one("Service.Type"), "notify");
  EXPECT_EQ(unit.one("Service.NotifyAccess"), "main");
  EXPECT_EQ(unit.one("Service.KillMode"), "mixed");
  const auto environment = withTaskUserHere(unit.environment());
  EXPECT_NE(std::find(environment.begin(), environment.end(), "_pelorant=p_daemon"),
            environment.end());
  const auto start = words(unit.one("Service.ExecStart"));
  ASSERT_EQ(start.size(), 1u);
  EXPECT_EQ(start,
            words(readUnit(EXAMPLES_DIR "/systemd/demo-forking.service").one("Service.ExecStart")))
      << "both units name one installed demo";
  auto reload = words(unit.one("Service.ExecReload"));
  ASSERT_FALSE(reload.empty());
  const std::string killSignal =
      unit.settings.contains("Service.KillSignal") ? unit.one("Service.KillSignal") : "SIGTERM";
  EXPECT_EQ(killSignal, "SIGTERM") << "our daemon stops on SIGTERM";
  InstalledDemo demo(start[0]);

  // The main process, as systemd starts it: the daemon in the foreground,
  // told where to send its notifications.
  NotifyReceiver manager(uniqueName("@demo-notify-unit"));
  ASSERT_TRUE(manager.bound());
  // Without NO_COLOR, so that the colour is the console's own choice.
  const std::vector<std::string> zoneAndLocale{"TZ=UTC", "LANG=C.UTF-8"};
  auto mainEnvironment = with(environment, zoneAndLocale);
  mainEnvironment.push_back("NOTIFY_SOCKET=" + manager.name());
  Child main(demo.here(start), {.env = mainEnvironment});
  const pid_t task = demo.copy().waitForTask(main.pid());
  ASSERT_NE(task, 0) << "ExecStart= with Environment= does not run the daemon";
  expectPassedTo(task, zoneAndLocale);
  expectRunsAsTaskUser(task);
  EXPECT_TRUE(manager.awaitMessages({"READY=1"})) << "Type=notify waits for READY=1";

  // ExecReload= runs with the unit's environment too.
  if (!fs::exists(demo.here(reload[0]))) GTEST_SKIP() << reload[0] << " is not installed here";
  std::replace(reload.begin(), reload.end(), std::string("$MAINPID"), std::to_string(main.pid()));
  EXPECT_TRUE(exitedWith(demo.run(reload, environment).status, 0));
  EXPECT_NE(demo.copy().waitForTask(main.pid(), task), 0) << "no new task after ExecReload=";
  EXPECT_TRUE(manager.awaitMessages({"READY=1", "RELOADING=1", "READY=1"}));

  // KillMode=mixed: the stop signal reaches the main process alone.
  ::kill(main.pid(), SIGTERM);
  EXPECT_TRUE(exitedWith(main.finish(), 0));
  EXPECT_TRUE(main.out.find("daemon is stopped, exit now") != std::string::npos) << main.out;
  EXPECT_EQ(main.out.find('\x1b'), std::string::npos) << "colour for the journal";
  EXPECT_EQ(manager.messages(),
            (std::vector<std::string>{"READY=1", "RELOADING=1", "READY=1", "STOPPING=1"}));
}

// Each unit passes review as a distribution would ship it: systemd's own
// rating of its sandbox is "OK" or better (below 5.0).
TEST(ServiceFiles, UnitsPassSystemdsSecurityReview) {
  for (const char* name : {"demo-forking.service", "demo-notify.service"}) {
    SCOPED_TRACE(name);
    const std::string unit = std::string(EXAMPLES_DIR "/systemd/") + name;
    Child analyze({"/usr/bin/systemd-analyze", "security", "--offline=true", "--no-pager", unit},
                  {.env = {"PATH=/usr/bin:/bin", "SYSTEMD_COLORS=0", "LANG=C.UTF-8"}});
    const auto status = analyze.finish(30000ms);
    const auto rating = analyze.out.rfind("Overall exposure level for ");
    if (!exitedWith(status, 0) || rating == std::string::npos) {
      GTEST_SKIP() << "systemd-analyze cannot rate a unit file offline here: " << analyze.err;
    }
    const auto colon = analyze.out.find(": ", rating);
    ASSERT_NE(colon, std::string::npos) << analyze.out;
    const double exposure = std::stod(analyze.out.substr(colon + 2));
    EXPECT_LT(exposure, 5.0) << analyze.out.substr(rating);
  }
}

// The build stage installs what CI installs for a build, by running CI's
// own script without --tests, and installs nothing else.
TEST(ServiceFiles, ContainerImageInstallsTheBuildPackagesOfCI) {
  const auto instructions = readDockerfile(EXAMPLES_DIR "/container/Dockerfile");
  std::string copiedScript;
  std::vector<std::vector<std::string>> runs;
  for (const auto& [instruction, arguments] : instructions) {
    if (instruction == "FROM" && arguments.find(" AS build") == std::string::npos) break;
    const auto args = words(arguments);
    if (instruction == "COPY" && args.size() == 2 && args[0] == ".ci/packages")
      copiedScript = args[1];
    if (instruction == "RUN") runs.push_back(args);
  }
  ASSERT_FALSE(copiedScript.empty()) << "the build stage copies .ci/packages";
  ASSERT_FALSE(runs.empty());
  const std::vector<std::string> install{copiedScript, "&&", "rm", "-rf", "/var/lib/apt/lists/*"};
  EXPECT_EQ(runs.front(), install)
      << "the first RUN installs the build's packages with CI's script";
  for (const auto& run : runs) {
    EXPECT_EQ(std::count(run.begin(), run.end(), "apt-get"), 0) << "a package outside CI's list";
    EXPECT_EQ(std::count(run.begin(), run.end(), "--tests"), 0) << "the tests' packages too";
  }
}

TEST(ServiceFiles, ContainerImageBuildsTheDemoAndRunsItsDaemonAsEntrypoint) {
  const auto instructions = readDockerfile(EXAMPLES_DIR "/container/Dockerfile");
  std::string sources;
  std::vector<std::string> configure;
  std::vector<std::string> build;
  std::vector<std::string> copied;
  std::vector<std::string> entrypoint;
  std::string stopSignal;
  std::vector<std::string> imageEnvironment;
  for (const auto& [instruction, arguments] : instructions) {
    const auto args = words(arguments);
    if (instruction == "ENV") {
      imageEnvironment.insert(imageEnvironment.end(), args.begin(), args.end());
    } else if (instruction == "COPY" && !args.empty() && args[0].starts_with("--from=")) {
      copied = args;
    } else if (instruction == "COPY" && args.size() == 2 && args[0] == ".") {
      sources = args[1];
    } else if (instruction == "RUN" && valueAfter(args, "cmake") == "-S") {
      configure = args;
      build = std::vector<std::string>(std::find(args.begin(), args.end(), "--build"), args.end());
    } else if (instruction == "ENTRYPOINT") {
      entrypoint = jsonStrings(arguments);
    } else if (instruction == "STOPSIGNAL") {
      stopSignal = arguments;
    }
  }
  ASSERT_FALSE(sources.empty()) << "the repository is copied into the build stage";
  EXPECT_EQ(valueAfter(configure, "-S"), sources);
  const std::string buildTree = valueAfter(configure, "-B");
  ASSERT_FALSE(buildTree.empty());
  EXPECT_EQ(valueAfter(build, "--build"), buildTree);
  EXPECT_EQ(valueAfter(build, "--target"), "pelorant_demo");
  // The path of the demo in our own build tree, in the image's.
  ASSERT_EQ(copied.size(), 3u);
  EXPECT_EQ(fs::path(copied[1]),
            fs::path(buildTree) / fs::path(DEMO_EXE).lexically_relative(BUILD_DIR));
  EXPECT_EQ(stopSignal, "SIGTERM");
  ASSERT_EQ(entrypoint.size(), 3u);
  EXPECT_EQ(entrypoint[0], "/usr/bin/env");
  EXPECT_EQ(entrypoint[1], "_pelorant=p_daemon");
  EXPECT_EQ(entrypoint[2], copied[2]);

  // The entrypoint runs the daemon in the foreground; the stop signal ends it.
  ASSERT_TRUE(fs::exists(entrypoint[0]));
  InstalledDemo demo(copied[2]);
  Child main(demo.here(entrypoint), {.env = with(imageEnvironment, deployment)});
  const pid_t task = demo.copy().waitForTask(main.pid());
  ASSERT_NE(task, 0) << "the entrypoint does not run the daemon as its own process";
  expectPassedTo(task, deployment);
  ::kill(main.pid(), SIGTERM);
  EXPECT_TRUE(exitedWith(main.finish(), 0));

  // As the container's process 1, Ctrl-C's SIGINT ends it as well.
  const std::vector<std::string> newNamespace{"/usr/bin/unshare", "--pid", "--fork",
                                              "--mount-proc"};
  auto probe = newNamespace;
  probe.push_back("true");
  if (::getuid() != 0 || !exitedWith(Child(probe).finish(), 0)) {
    GTEST_SKIP() << "no PID namespace of our own here: needs root and unshare";
  }
  auto inContainer = newNamespace;
  inContainer.push_back("--kill-child");
  for (const auto& word : demo.here(entrypoint)) inContainer.push_back(word);
  Child container(inContainer, {.env = {}});
  pid_t processOne = 0;
  ASSERT_TRUE(waitUntil([&] {
    const auto children = childrenOf(container.pid());
    processOne = children.size() == 1 ? children[0] : 0;
    return processOne != 0 && demo.copy().waitForTask(processOne) != 0;
  })) << container.err;
  ::kill(processOne, SIGINT);
  EXPECT_TRUE(exitedWith(container.finish(), 0)) << container.out;
}

}  // namespace
