// The master: the command a user runs. It starts the daemon, or sends it a
// reload or a quit and waits until that has taken effect, or reports its
// status.
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <iterator>
#include <limits>

#include "hostile_paths/pid_file.h"
#include "hostile_paths/status_record.h"
#include "hostile_paths/trusted_program.h"
#include "processes/deadline.h"
#include "processes/launch.h"
#include "processes/passed_environment.h"
#include "processes/process_end.h"
#include "processes/process_facts.h"
#include "processes/process_identity.h"
#include "processes/task_setup.h"
#include "role_protocol.h"
#include "roles/change_watch.h"
#include "roles/daemon_command.h"
#include "roles/roles.h"
#include "roles/status_report.h"

namespace pelorant::detail {

namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;
using namespace std::chrono_literals;

// How long a master that launched a daemon waits for it to claim its PID
// file: its start takes about a millisecond, much more only on a machine
// that is badly overloaded.
constexpr auto daemonStartLimit = std::chrono::seconds(5);

// How long a command waits for its effect when the service sets no stop
// deadline; with one, that deadline and this much more.
constexpr auto commandLimitWithoutDeadline = 10s;
constexpr auto commandLimitBeyondDeadline = 5s;

// How often a master waiting for a reload looks at the daemon's children,
// for a daemon that cannot publish its record: no event tells of a launch.
constexpr auto childrenLookEvery = 100ms;

// How long a status report waits for a record that does not fit its daemon
// to be replaced by one that does: a daemon publishes a launch, and the end
// of a task that a launch follows at once, within a millisecond or so of
// the fork, which a loaded machine may make far longer.
constexpr auto recordCatchUpLimit = 1s;

void printLine(std::string_view text) {
  syscommon::writeAll(STDOUT_FILENO, std::string(text) + "\n");
}

// A master's command that failed: one line on standard error, status 1.
[[noreturn]] void fail(const std::string& why) {
  syscommon::writeAll(STDERR_FILENO, why + "\n");
  std::exit(1);
}
[[noreturn]] void failStart(const std::string& why) { fail("cannot start the daemon: " + why); }

// The exit status of a command line that names no command there is.
constexpr int usageError = 2;

// The program's name as it was invoked, without its folder.
std::string programName(const std::vector<std::string>& argv) {
  if (argv.empty()) return "pelorant";
  const auto slash = argv[0].rfind('/');
  return slash == std::string::npos ? argv[0] : argv[0].substr(slash + 1);
}

// A path as a shell takes it back.
std::string shellQuoted(const std::string& text) {
  std::string quoted = "'";
  for (char c : text) quoted += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return quoted + "'";
}

// The master's work, over the service whose command it is.
class Master {
 public:
  Master(Pelorant& service, const std::string& pidFile) : service_(service), pidFile_(pidFile) {}
  void run(const MasterFlags& flags);

 private:
  pid_t recordedDaemon(syscommon::FileDescriptor* handle = nullptr) const;
  pid_t recordedPid() const;
  std::optional<StatusRecord> statusOf(pid_t daemon, bool running = true) const;
  std::optional<StatusRecord> currentStatusOf(pid_t daemon) const;
  void sendCommand(DaemonCommand command);
  void startDaemon(const std::vector<std::string>& arguments);
  bool awaitDaemon(pid_t daemon, ChangeWatch& watch);
  void awaitFirstTask(pid_t daemon, ChangeWatch& watch);
  [[noreturn]] void quitAndFail(pid_t daemon, ChangeWatch& watch, const std::string& why);
  void awaitEffect(pid_t daemon, DaemonCommand command, const std::optional<StatusRecord>& before,
                   const std::vector<pid_t>& tasksBefore, ChangeWatch& watch);
  bool newTaskLaunched(pid_t daemon, const std::optional<StatusRecord>& before,
                       const std::vector<pid_t>& tasksBefore) const;
  void reportStatus();

  Pelorant& service_;
  const std::string& pidFile_;
};

// The recorded daemon, or 0. Only a process of this user that runs our
// executable and holds the PID file's lock counts, so a stale file whose pid
// now names another process, or another account's copy of the program,
// reads as no daemon. With `handle`, a process handle is taken before the
// checks, so that a signal sent through it can only reach the process they
// found.
pid_t Master::recordedDaemon(syscommon::FileDescriptor* handle) const {
  const pid_t pid = recordedPid();
  if (pid == 0) return 0;
  if (handle != nullptr) *handle = openProcess(pid);
  return isDaemonOf(pid, pidFile_, executablePath()) ? pid : 0;
}

pid_t Master::recordedPid() const {
  const int64_t recorded = service_.GetPid();
  return recorded < 1 || recorded > std::numeric_limits<pid_t>::max()
             ? 0
             : static_cast<pid_t>(recorded);
}

// The daemon's status record, trusted only when it describes that daemon's
// life as it is now (or, for one that no longer `running`, as it ended).
std::optional<StatusRecord> Master::statusOf(pid_t daemon, bool running) const {
  auto record = readStatusRecord(statusPathFor(pidFile_));
  if (!record || !recordFitsDaemon(*record, daemon, running, executablePath())) return {};
  return record;
}

void Master::run(const MasterFlags& flags) {
  // A closed output must not end the master before it has done its work.
  std::signal(SIGPIPE, SIG_IGN);
  const std::vector<std::string> argv = commandLine();
  Options().ParseOrExit(argv);
  const std::string& value = flags.signal;
  if (flags.version) {
    printLine(programName(argv) + " (pelorant " PELORANT_VERSION ")");
  } else if (value.empty()) {
    startDaemon(argv.empty() ? std::vector<std::string>{}
                             : std::vector<std::string>(argv.begin() + 1, argv.end()));
  } else if (const auto command = commandNamed(value)) {
    sendCommand(*command);
  } else if (value == "status") {
    reportStatus();
  } else {
    // The designed line stays on standard output; the usage error is told
    // apart by its status and the line on standard error.
    printLine("Not supported signal");
    syscommon::writeAll(STDERR_FILENO, "unknown command \"" + value +
                                           "\" for -s: the commands are reload, quit and status\n");
    std::exit(usageError);
  }
}

void Master::sendCommand(DaemonCommand command) {
  syscommon::FileDescriptor handle;
  const pid_t daemon = recordedDaemon(&handle);
  if (daemon == 0) {
    printLine("Daemon process not found");
    return;
  }
  // Taken before the signal, so that its effect shows as a change. Without
  // a record to go by before and after (a daemon that cannot write its
  // directory publishes none), the daemon's children show the new task.
  // A record believed names the only task the daemon runs, if any, which
  // spares a scan of /proc.
  const auto before = statusOf(daemon);
  const bool launches = launchesTask(command);
  const auto tasksBefore = !launches           ? std::vector<pid_t>{}
                           : !before           ? childrenOf(daemon)
                           : before->task != 0 ? std::vector<pid_t>{before->task}
                                               : std::vector<pid_t>{};
  ChangeWatch watch(launches ? syscommon::directoryOf(pidFile_) : "");
  if (launches) watch.pollEvery(childrenLookEvery);
  const int signal = signalOf(command);
  service_.Debug("Send signal:", daemon, scrivane::Signal{signal});
  if (!sendSignal(handle, daemon, signal)) return;
  watch.watchEnd(std::move(handle));
  awaitEffect(daemon, command, before, tasksBefore, watch);
}

// After a reload: the daemon's record shows a task launched after a reload
// that it took since `before` (a launch alone may have come before the
// signal, its record a moment later), or, without a record then, the
// daemon has a child that it did not have. The record counts a reload once
// a task is launched after it, whether or not that task still runs: one
// that fails at its start may have ended before the master looks.
bool Master::newTaskLaunched(pid_t daemon, const std::optional<StatusRecord>& before,
                             const std::vector<pid_t>& tasksBefore) const {
  const auto now = statusOf(daemon);
  // With ReadyTimeout, a reload is done once the new task is ready.
  if (now && before) {
    if (now->reloads > before->reloads && !now->reloadProblem.empty()) {
      fail("the reload failed: " + now->reloadProblem);
    }
    return now->reloads > before->reloads && (!now->readyTimeout || now->ready.value_or(false)) &&
           now->previousTask == 0;
  }
  // Only the record tells of readiness: a record that does not fit now is
  // one about to be replaced.
  if (before && before->readyTimeout) return false;
  // A child counts once it has executed the task role: one just forked is
  // still the daemon's copy (and the record that does not fit may be one
  // that its launch is about to replace).
  const auto tasks = childrenOf(daemon);
  return std::any_of(tasks.begin(), tasks.end(), [&](pid_t task) {
    if (std::find(tasksBefore.begin(), tasksBefore.end(), task) != tasksBefore.end()) return false;
    return isTask(task, {.parent = daemon, .environment = taskRolePrefix()});
  });
}

// Returns once the command has taken effect: after a quit the daemon has
// ended, after a reload it has launched a new task. The wait is bounded by
// the daemon's stop deadline, as it published it, and 5 s more, or by 10 s.
void Master::awaitEffect(pid_t daemon, DaemonCommand command,
                         const std::optional<StatusRecord>& before,
                         const std::vector<pid_t>& tasksBefore, ChangeWatch& watch) {
  const auto deadline = before ? before->stopTimeout : service_.StopTimeout;
  const milliseconds limit =
      saturatingSum(deadline ? saturatingSum(*deadline, commandLimitBeyondDeadline)
                             : milliseconds(commandLimitWithoutDeadline),
                    launchesTask(command) && before ? before->readyTimeout.value_or(milliseconds(0))
                                                    : milliseconds(0));
  // A bound beyond the clock's range is none: the wait lasts until the effect.
  const auto until = deadlineAfter(Clock::now(), limit).value_or(Clock::time_point::max());
  const std::string which = "the daemon (pid " + std::to_string(daemon) + ")";
  const std::string executable = executablePath();
  for (;;) {
    const auto woke = watch.wait(until);
    const bool alive = woke != ChangeWatch::Woke::Ended && isDaemonOf(daemon, pidFile_, executable);
    switch (
        effectOf(command, alive, [&] { return newTaskLaunched(daemon, before, tasksBefore); })) {
      case Effect::Done: return;
      case Effect::Missed: fail(which + " ended before launching a new task");
      case Effect::Pending: break;
    }
    if (woke == ChangeWatch::Woke::Deadline) {
      fail(which + std::string(stillPending(command)) + " after " + describeDuration(limit));
    }
  }
}

// The record of a running daemon. One that does not fit the daemon as it is
// may be one being replaced at this moment (a task launched, its record a
// moment later): it is read again at each change, for a short while, before
// it is taken as not to be believed.
std::optional<StatusRecord> Master::currentStatusOf(pid_t daemon) const {
  ChangeWatch watch(syscommon::directoryOf(pidFile_));
  const auto until = Clock::now() + recordCatchUpLimit;
  for (;;) {
    auto record = statusOf(daemon);
    if (record || !readStatusRecord(statusPathFor(pidFile_))) return record;
    if (watch.wait(until) == ChangeWatch::Woke::Deadline) return statusOf(daemon);
  }
}

void Master::reportStatus() {
  const pid_t daemon = recordedDaemon();
  const pid_t named = daemon != 0 ? daemon : recordedPid();
  const auto record = named == 0    ? std::nullopt
                      : daemon != 0 ? currentStatusOf(named)
                                    : statusOf(named, false);
  const StatusReport report = statusReport(named, daemon != 0, record);
  syscommon::writeAll(STDOUT_FILENO, report.text);
  if (report.exitStatus != 0) std::exit(report.exitStatus);
}

void Master::startDaemon(const std::vector<std::string>& arguments) {
  if (const pid_t daemon = recordedDaemon(); daemon != 0) {
    printLine("daemon is running with pid: " + std::to_string(daemon));
    return;
  }
  if (service_.ReloadOverlap && !service_.ReadyTimeout) {
    syscommon::writeAll(STDERR_FILENO,
                        "cannot start the daemon: ReloadOverlap needs ReadyTimeout\n");
    std::exit(usageError);
  }
  // Checked here as well as in the daemon, whose exit statuses tell its
  // master of its PID file.
  if (const auto prepared = prepareTaskSetup(service_); prepared.problem) {
    syscommon::writeAll(STDERR_FILENO, "cannot start the daemon: " + prepared.problem->line + "\n");
    std::exit(prepared.problem->exitStatus);
  }
  int error = 0;
  Command command;
  command.Path = executablePath(0, &error);
  if (command.Path.empty()) {
    failStart("this program's path cannot be read: " + syscommon::systemMessage(error));
  }
  command.Args = {command.Path};
  command.Env = daemonEnvironment(arguments);
  std::ranges::move(passedEnvironment(service_.PassEnvironment, ownEnvironment()),
                    std::back_inserter(command.Env));
  // Watched from before the launch, so that no change is missed.
  ChangeWatch watch(syscommon::directoryOf(pidFile_));
  // The very file this master runs: whatever now lies at its path is not it.
  const SpawnResult launched =
      spawn(command, openOwnProgram(), LaunchSetup{.session = Session::Own});
  if (launched.error != 0) {
    failStart("cannot launch " + command.Path + ": " + syscommon::systemMessage(launched.error));
  }
  watch.watchEnd(openProcess(launched.pid));
  const bool ours = awaitDaemon(launched.pid, watch);
  if (ours && (service_.ReadyTimeout || !service_.Listen.empty())) {
    awaitFirstTask(launched.pid, watch);
  }
}

// With Listen: returns once the daemon holds its sockets (it publishes its
// first record then), or fails with the reason it could not. With
// ReadyTimeout: once the daemon's first task has sent READY=1; a task that
// ends before, or is not ready in time, fails the start, and the daemon is
// asked to quit, so that a failed start leaves nothing running.
void Master::awaitFirstTask(pid_t daemon, ChangeWatch& watch) {
  // The ready deadline, the task's stop and the daemon's pace, with room.
  const milliseconds stop = service_.StopTimeout.value_or(commandLimitWithoutDeadline);
  const milliseconds limit =
      service_.ReadyTimeout
          ? saturatingSum(saturatingSum(*service_.ReadyTimeout, stop), commandLimitBeyondDeadline)
          : milliseconds(daemonStartLimit);
  const auto until = deadlineAfter(Clock::now(), limit).value_or(Clock::time_point::max());
  const std::string executable = executablePath();
  for (auto woke = ChangeWatch::Woke::Changed;; woke = watch.wait(until)) {
    if (woke == ChangeWatch::Woke::Ended || !isDaemonOf(daemon, pidFile_, executable)) {
      const auto last = statusOf(daemon, false);
      if (last && !last->problem.empty()) failStart(last->problem);
      fail("the daemon (pid " + std::to_string(daemon) + ") ended before its first task" +
           (service_.ReadyTimeout ? " was ready" : ""));
    }
    if (const auto record = statusOf(daemon)) {
      if (!record->problem.empty()) failStart(record->problem);
      if (!service_.ReadyTimeout || record->ready.value_or(false)) return;
      if (record->lastEnd && record->lastEnd->cause == EndCause::NotReady) {
        quitAndFail(daemon, watch,
                    "the task was not ready within " + describeDuration(*service_.ReadyTimeout));
      }
      if (record->lastEnd) {
        quitAndFail(daemon, watch,
                    "the task ended before it was ready: " + describeEnd(record->lastEnd->end));
      }
    }
    if (woke == ChangeWatch::Woke::Deadline) {
      quitAndFail(daemon, watch,
                  service_.ReadyTimeout
                      ? "the task was not ready within " + describeDuration(*service_.ReadyTimeout)
                      : "the daemon published no status within " + describeDuration(limit));
    }
  }
}

void Master::quitAndFail(pid_t daemon, ChangeWatch& watch, const std::string& why) {
  syscommon::FileDescriptor handle;
  if (recordedDaemon(&handle) == daemon &&
      sendSignal(handle, daemon, signalOf(DaemonCommand::Quit))) {
    const milliseconds limit = saturatingSum(
        service_.StopTimeout.value_or(commandLimitWithoutDeadline), commandLimitBeyondDeadline);
    const auto until = deadlineAfter(Clock::now(), limit).value_or(Clock::time_point::max());
    while (watch.wait(until) != ChangeWatch::Woke::Deadline &&
           isDaemonOf(daemon, pidFile_, executablePath())) {
    }
  }
  fail(why);
}

// Returns once the launched daemon has claimed the PID file (true), or once
// the daemon that won a race against it has (false); otherwise the start
// failed.
bool Master::awaitDaemon(pid_t daemon, ChangeWatch& watch) {
  const auto deadline = Clock::now() + daemonStartLimit;
  const std::string seeItsLog =
      "; to see its log, run it in the foreground: " + std::string(daemonRoleMarker) + " " +
      shellQuoted(executablePath());
  int status = 0;
  for (;;) {
    if (recordedDaemon() == daemon) return true;
    if (::waitpid(daemon, &status, WNOHANG) == daemon) {
      watch.forgetEnd();
      break;
    }
    if (watch.wait(deadline) == ChangeWatch::Woke::Deadline) {
      failStart("the daemon (pid " + std::to_string(daemon) + ") has not recorded its pid in " +
                pidFile_ + " within " + std::to_string(daemonStartLimit.count()) + " s" +
                seeItsLog);
    }
  }
  // One that recorded why it could not run (an address it cannot listen on).
  if (const auto last = statusOf(daemon, false); last && !last->problem.empty()) {
    failStart(last->problem);
  }
  const ProcessEnd end = endFromWaitStatus(status);
  if (!end.killed && end.number == anotherDaemonHoldsThePidFile) {
    // It lost to a daemon started at the same moment, which records its pid
    // right after taking the lock.
    for (;;) {
      if (const pid_t winner = recordedDaemon(); winner != 0) {
        printLine("daemon is running with pid: " + std::to_string(winner));
        return false;
      }
      if (watch.wait(deadline) == ChangeWatch::Woke::Deadline) {
        failStart("another daemon holds " + pidFile_ + " but has not recorded its pid");
      }
    }
  }
  if (!end.killed && end.number == pidFileUnusable) {
    const std::string executable = executablePath();
    if (const auto program = openTrustedProgram(executable); !program.file) {
      failStart("cannot trust the executable " + executable + ": " + program.problem);
    }
    const std::string problem = pidFileProblem(pidFile_);
    failStart(
        "cannot use the PID file " + pidFile_ + ": " +
        (problem.empty() ? "the daemon ended with " + describeEnd(end) + seeItsLog : problem));
  }
  failStart("the daemon ended with " + describeEnd(end) + " before recording its pid" + seeItsLog);
}

}  // namespace

void runMaster(Pelorant& service, const std::string& pidFile, const MasterFlags& flags) {
  Master(service, pidFile).run(flags);
}

}  // namespace pelorant::detail
