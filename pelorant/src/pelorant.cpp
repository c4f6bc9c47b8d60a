#include "pelorant/pelorant.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <sys/signalfd.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <iterator>
#include <sstream>

#include "deadline.h"
#include "launch.h"
#include "leftover_task.h"
#include "notify.h"
#include "passed_environment.h"
#include "pid_file.h"
#include "platform.h"
#include "process_end.h"
#include "process_identity.h"
#include "status_record.h"
#include "status_report.h"
#include "trusted_program.h"

namespace pelorant {

namespace detail {

// The daemon's records beside state and Running: what it publishes, and
// the deadline by which the task it awaits must have ended. Guarded, like
// them, by the service object's mutex.
struct Supervision {
  std::string statusPath;
  StatusRecord record;
  bool publishProblemLogged = false;
  // The listener wakes the loop through it when it sets a deadline.
  FileDescriptor wake{::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)};
  std::optional<std::chrono::steady_clock::time_point> killAt;
  // At process 1 of a PID namespace: readable when a child has ended, so
  // that the wait for the task also reaps the orphans that reach it.
  FileDescriptor childEnds;
  // The service manager is told READY=1 at the next launch: the first one,
  // and the first after a reload began.
  bool readyUnsent = true;
  // SIGHUPs taken; the record counts them as reloads at the next launch.
  int64_t reloadsTaken = 0;
};

}  // namespace detail

namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;
using namespace std::chrono_literals;

// A task that ends sooner than this after its launch is relaunched only
// this long after that launch, so a task that cannot run does not spin.
constexpr auto minimumTaskLife = std::chrono::seconds(1);

// How long a master that launched a daemon waits for it to claim its PID
// file: its start takes about a millisecond, much more only on a machine
// that is badly overloaded.
constexpr auto daemonStartLimit = std::chrono::seconds(5);

// How long a command waits for its effect when the service sets no stop
// deadline; with one, that deadline and this much more.
constexpr auto commandLimitWithoutDeadline = 10s;
constexpr auto commandLimitBeyondDeadline = 5s;

// The daemon's exit statuses besides 0, which the master that launched it
// reads to tell the user what went wrong.
constexpr int anotherDaemonHoldsThePidFile = 1;
// Also for an executable that cannot be trusted, which the master tells
// apart by checking it itself.
constexpr int pidFileUnusable = 2;
// A task's exit status when its arguments do not parse.
constexpr int taskOptionsUnusable = 2;

// How long a daemon gives a task left over by an earlier one to end after
// SIGTERM when the service sets no stop deadline.
constexpr auto leftoverGraceWithoutDeadline = 10s;

// How often a master waiting for a reload looks at the daemon's children,
// for a daemon that cannot publish its record: no event tells of a launch.
constexpr auto childrenLookEvery = 100ms;

std::string roleMarker() {
  const char* value = std::getenv("_pelorant");
  return value != nullptr ? value : "";
}

sigset_t commandSignals() {
  sigset_t signals;
  sigemptyset(&signals);
  sigaddset(&signals, SIGHUP);
  sigaddset(&signals, SIGTERM);
  return signals;
}

// A container's process 1: the kernel gives it no default actions, and
// every orphan of its namespace becomes its child.
bool isProcessOne() { return ::getpid() == 1; }

// What the daemon's listener takes. As process 1, SIGINT stops it like
// SIGTERM, so that Ctrl-C ends an interactive container; elsewhere SIGINT
// keeps its default action.
sigset_t daemonSignals() {
  sigset_t signals = commandSignals();
  if (isProcessOne()) sigaddset(&signals, SIGINT);
  return signals;
}

bool isStopSignal(int signal) { return signal == SIGTERM || signal == SIGINT; }

// A daemon takes its signals only through its listener. Blocking them at
// load, before any thread exists, keeps every later thread from taking
// them; as process 1, SIGCHLD too, which its wait reads from a descriptor.
// Closed standard streams are filled first, so that no file the program
// opens lands on descriptor 0, 1 or 2.
[[maybe_unused]] const bool daemonPrepared = [] {
  if (!IsDaemon()) return false;
  detail::openMissingStandardStreams();
  sigset_t signals = daemonSignals();
  if (isProcessOne()) sigaddset(&signals, SIGCHLD);
  pthread_sigmask(SIG_BLOCK, &signals, nullptr);
  return true;
}();

std::string& signalOption() {
  static std::string& value = Options().String(
      "s", "", "send signal to daemon. support: reload, quit and status");
  return value;
}

void printLine(std::string_view text) {
  detail::writeAll(STDOUT_FILENO, std::string(text) + "\n");
}

// A master's command that failed: one line on standard error, status 1.
[[noreturn]] void fail(const std::string& why) {
  detail::writeAll(STDERR_FILENO, why + "\n");
  std::exit(1);
}
[[noreturn]] void failStart(const std::string& why) { fail("cannot start the daemon: " + why); }

int64_t unixMilliseconds() {
  return std::chrono::duration_cast<milliseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// Reaps every ended child but the task; true when the task has ended. The
// task is left unreaped, so its pid names it while the listener may still
// signal it. A task that ended first hides the orphans behind it until the
// next call, when it has been reaped.
bool reapOrphans(pid_t task) {
  for (;;) {
    siginfo_t info{};
    if (::waitid(P_ALL, 0, &info, WEXITED | WNOHANG | WNOWAIT) != 0) {
      if (errno == EINTR) continue;
      return false;
    }
    if (info.si_pid == 0) return false;
    if (info.si_pid == task) return true;
    while (::waitid(P_PID, static_cast<id_t>(info.si_pid), &info, WEXITED) != 0 &&
           errno == EINTR) {
    }
  }
}

// Waits until the task has ended (true), the loop is woken, a child that
// `childEnds` reports has been reaped, or `until` passes. It does not reap
// the task, so the pid stays the task's while the listener may still
// signal it.
bool awaitExit(pid_t pid, const detail::FileDescriptor& task, const detail::Supervision& with,
               std::optional<Clock::time_point> until) {
  if (with.childEnds && reapOrphans(pid)) return true;
  if (!task && !with.childEnds) {
    // Without a handle the wait has no deadline.
    siginfo_t info{};
    while (::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOWAIT) != 0 &&
           errno == EINTR) {
    }
    return true;
  }
  int timeout = -1;
  if (until) {
    const auto left = std::chrono::ceil<milliseconds>(*until - Clock::now());
    timeout = static_cast<int>(std::max<milliseconds>(left, 0ms).count());
  }
  // poll passes over an invalid descriptor.
  std::array<pollfd, 3> ready{pollfd{task.get(), POLLIN, 0}, pollfd{with.wake.get(), POLLIN, 0},
                              pollfd{with.childEnds.get(), POLLIN, 0}};
  if (::poll(ready.data(), ready.size(), timeout) <= 0) return false;
  if (ready[0].revents != 0) return true;
  if (ready[2].revents != 0) {
    signalfd_siginfo ended{};
    [[maybe_unused]] const auto taken = ::read(with.childEnds.get(), &ended, sizeof ended);
    return reapOrphans(pid);
  }
  uint64_t count = 0;
  [[maybe_unused]] const auto drained = ::read(with.wake.get(), &count, sizeof count);
  return false;
}

// A path as a shell takes it back.
std::string shellQuoted(const std::string& text) {
  std::string quoted = "'";
  for (char c : text) quoted += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return quoted + "'";
}

// Parses the task's arguments with the process-wide option set, so that the
// program's own options hold what they held in the master; the parser's
// report of a problem, or empty.
std::string parseTaskArguments() {
  std::ostringstream report;
  if (Options().Parse(detail::commandLine(), report) != ParseOutcome::Failed) return {};
  const std::string text = report.str();
  return text.substr(0, text.find('\n'));
}

// The service's own PID file, made absolute so that every role and every
// later command names one file.
std::string chosenPidFile(const std::string& path) {
  std::error_code error;
  const auto absolute = std::filesystem::absolute(path, error);
  return error ? path : absolute.lexically_normal().string();
}

std::string environmentValue(const char* name) {
  const char* value = std::getenv(name);
  return value != nullptr ? value : "";
}

}  // namespace

bool IsMaster() { return roleMarker().empty(); }
bool IsDaemon() { return roleMarker() == "p_daemon"; }

std::unique_ptr<Pelorant> NewPelorant(Callback start, Callback stop) {
  return std::make_unique<Pelorant>(std::move(start), std::move(stop));
}

Pelorant::Pelorant(Callback start, Callback stop)
    : pidFile(detail::pidFilePathFor(detail::executablePath())),
      Logger(scrivane::GetLogger("daemon")),
      StartFn(std::move(start)),
      StopFn(std::move(stop)) {}

Pelorant::~Pelorant() {
  if (listener.joinable()) listener.join();
}

int64_t Pelorant::GetPid() const { return detail::readPidFile(pidFile); }

void Pelorant::Start() {
  if (flag == nullptr) flag = &signalOption();
  if (!PidFile.empty()) pidFile = chosenPidFile(PidFile);
  if (IsMaster()) {
    masterRole();
  } else if (IsDaemon()) {
    daemonRole();
  } else {
    taskRole();
  }
}

// The recorded daemon, or 0. Only a process of this user that runs our
// executable and holds the PID file's lock counts, so a stale file whose pid
// now names another process, or another account's copy of the program,
// reads as no daemon. With `handle`, a process handle is taken before the
// checks, so that a signal sent through it can only reach the process they
// found.
pid_t Pelorant::getDaemonProcess(detail::FileDescriptor* handle) const {
  const pid_t pid = recordedPid();
  if (pid == 0) return 0;
  if (handle != nullptr) *handle = detail::openProcess(pid);
  return detail::isDaemonOf(pid, pidFile, detail::executablePath()) ? pid : 0;
}

pid_t Pelorant::recordedPid() const {
  const int64_t recorded = GetPid();
  return recorded < 1 || recorded > std::numeric_limits<pid_t>::max()
             ? 0
             : static_cast<pid_t>(recorded);
}

// The daemon's status record, trusted only when it describes that daemon's
// life as it is now (or, for one that no longer `running`, as it ended).
std::optional<detail::StatusRecord> Pelorant::statusOf(pid_t daemon, bool running) const {
  auto record = detail::readStatusRecord(detail::statusPathFor(pidFile));
  if (!record || !detail::recordFitsDaemon(*record, daemon, running, detail::executablePath())) {
    return {};
  }
  return record;
}

void Pelorant::masterRole() {
  // A closed output must not end the master before it has done its work.
  std::signal(SIGPIPE, SIG_IGN);
  const std::vector<std::string> argv = detail::commandLine();
  Options().ParseOrExit(argv);
  const std::string& value = *flag;
  if (value.empty()) {
    startDaemon(argv.empty() ? std::vector<std::string>{}
                             : std::vector<std::string>(argv.begin() + 1, argv.end()));
    return;
  }
  int signal = 0;
  if (value == "reload") {
    signal = SIGHUP;
  } else if (value == "quit") {
    signal = SIGTERM;
  } else if (value == "status") {
    reportStatus();
    return;
  } else {
    printLine("Not supported signal");
    return;
  }
  detail::FileDescriptor handle;
  const pid_t daemon = getDaemonProcess(&handle);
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
  const auto tasksBefore = signal != SIGHUP ? std::vector<pid_t>{}
                           : !before        ? detail::childrenOf(daemon)
                           : before->task != 0 ? std::vector<pid_t>{before->task}
                                               : std::vector<pid_t>{};
  detail::ChangeWatch watch(signal == SIGHUP ? detail::directoryOf(pidFile) : "");
  if (signal == SIGHUP) watch.pollEvery(childrenLookEvery);
  Debug("Send signal:", daemon, scrivane::Signal{signal});
  if (!detail::sendSignal(handle, daemon, signal)) return;
  watch.watchEnd(std::move(handle));
  awaitEffect(daemon, signal, before, tasksBefore, watch);
}

// After a reload: the daemon's record shows a task launched after a reload
// that it took since `before` (a launch alone may have come before the
// signal, its record a moment later), or, without a record then, the
// daemon has a child that it did not have.
bool Pelorant::newTaskLaunched(pid_t daemon, const std::optional<detail::StatusRecord>& before,
                               const std::vector<pid_t>& tasksBefore) const {
  const auto now = statusOf(daemon);
  if (now && before) return now->task != 0 && now->reloads > before->reloads;
  const auto tasks = detail::childrenOf(daemon);
  return std::any_of(tasks.begin(), tasks.end(), [&](pid_t task) {
    return std::find(tasksBefore.begin(), tasksBefore.end(), task) == tasksBefore.end();
  });
}

// Returns once the command has taken effect: after a quit the daemon has
// ended, after a reload it has launched a new task. The wait is bounded by
// the daemon's stop deadline, as it published it, and 5 s more, or by 10 s.
void Pelorant::awaitEffect(pid_t daemon, int signal,
                           const std::optional<detail::StatusRecord>& before,
                           const std::vector<pid_t>& tasksBefore, detail::ChangeWatch& watch) {
  const auto deadline = before ? before->stopTimeout : StopTimeout;
  const milliseconds limit = deadline
                                 ? detail::saturatingSum(*deadline, commandLimitBeyondDeadline)
                                 : milliseconds(commandLimitWithoutDeadline);
  // A bound beyond the clock's range is none: the wait lasts until the effect.
  const auto until = detail::deadlineAfter(Clock::now(), limit).value_or(Clock::time_point::max());
  const std::string which = "the daemon (pid " + std::to_string(daemon) + ")";
  const std::string executable = detail::executablePath();
  for (;;) {
    const auto woke = watch.wait(until);
    const bool alive =
        woke != detail::ChangeWatch::Woke::Ended && detail::isDaemonOf(daemon, pidFile, executable);
    if (signal == SIGTERM && !alive) return;
    if (signal == SIGHUP) {
      if (!alive) fail(which + " ended before launching a new task");
      if (newTaskLaunched(daemon, before, tasksBefore)) return;
    }
    if (woke == detail::ChangeWatch::Woke::Deadline) {
      fail(which + (signal == SIGTERM ? " is still stopping" : " has not launched a new task") +
           " after " + detail::describeDuration(limit));
    }
  }
}

void Pelorant::reportStatus() {
  const pid_t daemon = getDaemonProcess();
  const pid_t named = daemon != 0 ? daemon : recordedPid();
  const detail::StatusReport report =
      detail::statusReport(named, daemon != 0, named != 0 ? statusOf(named, daemon != 0) : std::nullopt);
  detail::writeAll(STDOUT_FILENO, report.text);
  if (report.exitStatus != 0) std::exit(report.exitStatus);
}

void Pelorant::startDaemon(const std::vector<std::string>& arguments) {
  if (const pid_t daemon = getDaemonProcess(); daemon != 0) {
    printLine("daemon is running with pid: " + std::to_string(daemon));
    return;
  }
  int error = 0;
  Command command;
  command.Path = detail::executablePath(0, &error);
  if (command.Path.empty()) {
    failStart("this program's path cannot be read: " + detail::systemMessage(error));
  }
  command.Args = {command.Path};
  command.Env = {"_pelorant=p_daemon", "p_args=" + detail::joinArguments(arguments)};
  std::ranges::move(detail::passedEnvironment(PassEnvironment, detail::ownEnvironment()),
                    std::back_inserter(command.Env));
  // Watched from before the launch, so that no change is missed.
  detail::ChangeWatch watch(detail::directoryOf(pidFile));
  // The very file this master runs: whatever now lies at its path is not it.
  const detail::SpawnResult launched =
      detail::spawn(command, detail::openOwnProgram(), detail::Streams::NullDevice,
                    detail::Bond::None, detail::Session::Own);
  if (launched.error != 0) {
    failStart("cannot launch " + command.Path + ": " + detail::systemMessage(launched.error));
  }
  watch.watchEnd(detail::openProcess(launched.pid));
  awaitDaemon(launched.pid, watch);
}

// Returns once the launched daemon has claimed the PID file, or once the
// daemon that won a race against it has; otherwise the start failed.
void Pelorant::awaitDaemon(pid_t daemon, detail::ChangeWatch& watch) {
  const auto deadline = Clock::now() + daemonStartLimit;
  const std::string seeItsLog = "; to see its log, run it in the foreground: _pelorant=p_daemon " +
                                shellQuoted(detail::executablePath());
  int status = 0;
  for (;;) {
    if (getDaemonProcess() == daemon) return;
    if (::waitpid(daemon, &status, WNOHANG) == daemon) {
      watch.forgetEnd();
      break;
    }
    if (watch.wait(deadline) == detail::ChangeWatch::Woke::Deadline) {
      failStart("the daemon (pid " + std::to_string(daemon) + ") has not recorded its pid in " +
                pidFile + " within " + std::to_string(daemonStartLimit.count()) + " s" +
                seeItsLog);
    }
  }
  const detail::ProcessEnd end = detail::endFromWaitStatus(status);
  if (!end.killed && end.number == anotherDaemonHoldsThePidFile) {
    // It lost to a daemon started at the same moment, which records its pid
    // right after taking the lock.
    for (;;) {
      if (const pid_t winner = getDaemonProcess(); winner != 0) {
        printLine("daemon is running with pid: " + std::to_string(winner));
        return;
      }
      if (watch.wait(deadline) == detail::ChangeWatch::Woke::Deadline) {
        failStart("another daemon holds " + pidFile + " but has not recorded its pid");
      }
    }
  }
  if (!end.killed && end.number == pidFileUnusable) {
    const std::string executable = detail::executablePath();
    if (const auto program = detail::openTrustedProgram(executable); !program.file) {
      failStart("cannot trust the executable " + executable + ": " + program.problem);
    }
    const std::string problem = detail::pidFileProblem(pidFile);
    failStart("cannot use the PID file " + pidFile + ": " +
              (problem.empty() ? "the daemon ended with " + detail::describeEnd(end) + seeItsLog
                               : problem));
  }
  failStart("the daemon ended with " + detail::describeEnd(end) + " before recording its pid" +
            seeItsLog);
}

void Pelorant::daemonRole() {
  // Never a PID file at any other path: without its own, the daemon does not run.
  if (pidFile.empty()) {
    int error = 0;
    detail::executablePath(0, &error);
    Error("cannot use a PID file: this program's path cannot be read:",
          detail::systemMessage(error));
    std::exit(pidFileUnusable);
  }
  const std::string executable = detail::executablePath();
  if (const auto program = detail::openTrustedProgram(executable); !program.file) {
    Error("cannot trust the executable %s: %s", executable, program.problem);
    std::exit(pidFileUnusable);
  }
  // Held, and so locked, for the daemon's whole life.
  const detail::PidFileClaim claim = detail::claimPidFile(pidFile, ::getpid());
  if (claim.outcome == detail::PidFileClaim::Outcome::HeldByAnotherDaemon) {
    Error("daemon is already running with pid:", GetPid());
    std::exit(anotherDaemonHoldsThePidFile);
  }
  if (claim.outcome == detail::PidFileClaim::Outcome::Unusable) {
    Error("cannot use the PID file %s: %s", pidFile, claim.problem);
    std::exit(pidFileUnusable);
  }
  supervision = std::make_unique<detail::Supervision>();
  supervision->statusPath = detail::statusPathFor(pidFile);
  supervision->record.daemon = ::getpid();
  supervision->record.daemonStart = detail::startOf(::getpid());
  supervision->record.state = "running";
  supervision->record.stopTimeout = StopTimeout;
  if (isProcessOne()) {
    sigset_t childSignal;
    sigemptyset(&childSignal);
    sigaddset(&childSignal, SIGCHLD);
    supervision->childEnds =
        detail::FileDescriptor(::signalfd(-1, &childSignal, SFD_CLOEXEC | SFD_NONBLOCK));
  }
  // Before the first record replaces the last one, which names its task.
  endLeftoverTask();
  publishStatus();
  sigChan = daemonSignals();
  pthread_sigmask(SIG_BLOCK, &sigChan, nullptr);
  listener = std::thread(&Pelorant::serveSignal, this);
  superviseTasks();
  listener.join();
  supervision->record.state = "stopped";
  publishStatus();
  Debug("daemon is stopped, exit now");
}

void Pelorant::endLeftoverTask() {
  const auto last = detail::readStatusRecord(supervision->statusPath);
  if (!last) return;
  const auto leftover = detail::findLeftoverTask(*last, detail::executablePath());
  if (!leftover) return;
  detail::endLeftoverTask(*leftover, StopTimeout.value_or(leftoverGraceWithoutDeadline),
                          [this](const std::string& line) { Warn(line); });
  Info("task", leftover->pid, "of an earlier daemon has ended");
}

void Pelorant::publishStatus() {
  const std::string problem =
      detail::publishStatusRecord(supervision->statusPath, supervision->record);
  // A record left as it was would tell of a state that has passed: none is
  // better than that.
  if (!problem.empty()) ::unlink(supervision->statusPath.c_str());
  if (!problem.empty() && !supervision->publishProblemLogged) {
    supervision->publishProblemLogged = true;
    Warn("cannot publish the status file %s: %s", supervision->statusPath, problem);
  }
}

void Pelorant::superviseTasks() {
  std::unique_lock lock(mutex);
  while (state != "stopped") {
    const auto launchedAt = Clock::now();
    if (launchTask()) {
      awaitTaskEnd(lock, launchedAt);
      if (state != "running") continue;  // ended for a reload or a quit
    }
    // The task ended by itself, or never started: keep to the pace.
    const auto next = launchedAt + minimumTaskLife;
    if (const auto wait = std::chrono::ceil<milliseconds>(next - Clock::now()); wait > 0ms) {
      Info("next task held back for %d ms, to launch at most one task a second", wait.count());
    }
    stateChanged.wait_until(lock, next, [this] { return state != "running"; });
  }
}

// Launches the next task and records it, under the lock, so the listener
// always signals the task whose end the loop awaits. False when the launch
// failed.
bool Pelorant::launchTask() {
  Debug("Starting new task");
  Command command;
  command.Path = detail::executablePath();
  // Opened and checked anew at each launch, so that a file its owner put in
  // place runs, and one that another account could have put there does not.
  const detail::TrustedProgram program = detail::openTrustedProgram(command.Path);
  if (program.error != 0) {
    Error("failed to start task:", std::error_code(program.error, std::system_category()));
    state = "running";
    return false;
  }
  if (!program.file) {
    Error("cannot trust the executable %s: %s", command.Path, program.problem);
    state = "running";
    return false;
  }
  command.Args = {command.Path};
  for (auto& piece : detail::splitArguments(environmentValue("p_args"))) {
    command.Args.push_back(std::move(piece));
  }
  command.Env = {"_pelorant=p_dtask"};
  std::ranges::move(detail::passedEnvironment(PassEnvironment, detail::ownEnvironment()),
                    std::back_inserter(command.Env));
  const detail::SpawnResult launched =
      detail::spawn(command, program.file, detail::Streams::SharedOutput,
                    detail::Bond::EndsWithLauncher, detail::Session::Shared);
  if (launched.error != 0) {
    Error("failed to start task:", std::error_code(launched.error, std::system_category()));
    state = "running";
    return false;
  }
  Running = Process{std::move(command), launched.pid};
  taskAlive = true;
  state = "running";
  supervision->killAt.reset();
  supervision->record.launches += 1;
  supervision->record.task = launched.pid;
  supervision->record.taskStart = detail::startOf(launched.pid);
  supervision->record.reloads = supervision->reloadsTaken;
  publishStatus();
  if (std::exchange(supervision->readyUnsent, false)) detail::notifyReady();
  return true;
}

// Waits for the task to end, kills it when it outlives its stop deadline,
// then reaps it and tells how it ended.
void Pelorant::awaitTaskEnd(std::unique_lock<std::mutex>& lock, Clock::time_point launchedAt) {
  const pid_t pid = Running->Pid;
  // The task is not reaped before it has ended, so the handle and the pid
  // name it and no other process.
  const detail::FileDescriptor task = detail::openProcess(pid);
  for (;;) {
    const auto killAt = supervision->killAt;
    lock.unlock();
    const bool ended = awaitExit(pid, task, *supervision, killAt);
    lock.lock();
    if (ended) break;
    if (supervision->killAt && Clock::now() >= *supervision->killAt) {
      Warn("task", pid, "has not ended", detail::describeDuration(*StopTimeout),
           "after SIGTERM: sending SIGKILL");
      ::kill(pid, SIGKILL);
      supervision->killAt.reset();
    }
  }
  taskAlive = false;
  siginfo_t info{};
  while (::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED) != 0 && errno == EINTR) {
  }
  const auto ran = std::chrono::duration_cast<milliseconds>(Clock::now() - launchedAt);
  const detail::ProcessEnd end = detail::endFromSignalInfo(info);
  // Published before the line, so whoever reads the line finds the record.
  supervision->record.task = 0;
  supervision->record.taskStart = 0;
  supervision->record.lastEnd = detail::TaskEndRecord{pid, end, ran, unixMilliseconds()};
  publishStatus();
  // The daemon ended it for a reload or a quit, or it ended by itself.
  if (state == "running") {
    Warn("task", pid, "ended:", detail::describeRun(end, ran));
  } else {
    Info("task", pid, "ended:", detail::describeRun(end, ran));
  }
}

void Pelorant::serveSignal() {
  for (;;) {
    siginfo_t info{};
    const int signal = ::sigwaitinfo(&sigChan, &info);
    if (signal < 0) continue;
    const std::scoped_lock lock(mutex);
    if (isStopSignal(signal)) {
      state = "stopped";
      detail::notifyStopping();
    } else if (state != "stopped") {
      state = "restart";
      supervision->reloadsTaken += 1;
      // One RELOADING=1 before each READY=1, however many SIGHUPs come.
      if (!std::exchange(supervision->readyUnsent, true)) detail::notifyReloading();
    }
    if (taskAlive) {
      ::kill(Running->Pid, SIGTERM);
      // A stopped task must run to take the signal. Only a stopped one is
      // continued: SIGCONT cancels the stop that a tracer attaching to a
      // running task waits for (a debugger, or a leak check at its exit),
      // which would then hang.
      if (const auto facts = detail::processFacts(Running->Pid); facts && facts->state == 'T') {
        ::kill(Running->Pid, SIGCONT);
      }
      // A deadline beyond the clock's range is none.
      if (StopTimeout && !supervision->killAt) {
        supervision->killAt = detail::deadlineAfter(Clock::now(), *StopTimeout);
        const uint64_t one = 1;
        [[maybe_unused]] const auto woken = ::write(supervision->wake.get(), &one, sizeof one);
      }
    }
    if (isStopSignal(signal)) {
      supervision->record.state = "stopping";
      publishStatus();
    }
    stateChanged.notify_all();
    if (isStopSignal(signal)) return;
  }
}

void Pelorant::taskRole() {
  if (const std::string problem = parseTaskArguments(); !problem.empty()) {
    Error("%s", problem);
    std::exit(taskOptionsUnusable);
  }
  if (StartFn) StartFn(this);
  // From here SIGTERM and SIGHUP end the wait instead of the process; they
  // are routed before the line that tells the task is waiting for them.
  const sigset_t signals = commandSignals();
  pthread_sigmask(SIG_BLOCK, &signals, nullptr);
  Info("daemon task is started");
  siginfo_t info{};
  while (::sigwaitinfo(&signals, &info) < 0) {
  }
  Info("daemon task will be stopped");
  if (StopFn) StopFn(this);
}

}  // namespace pelorant
