// The daemon: it holds the PID file, ends what tasks of earlier daemons
// still run, keeps one task running, launches the next one on a reload and
// ends with its task on a quit. One thread waits in one poll for
// everything: its signals, the task's end, the task's output, its
// notifications, the ends of earlier tasks and one timer for the pace, the
// ready deadline, the watchdog and the stop deadlines; a table of state and
// event says
// what each event does.
#include <poll.h>
#include <sched.h>
#include <sys/signalfd.h>
#include <sys/timerfd.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <iterator>
#include <limits>
#include <map>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <system_error>
#include <utility>
#include <vector>

#include "hostile_paths/pid_file.h"
#include "hostile_paths/status_record.h"
#include "hostile_paths/trusted_program.h"
#include "processes/deadline.h"
#include "processes/held_sockets.h"
#include "processes/launch.h"
#include "processes/left_processes.h"
#include "processes/leftover_task.h"
#include "processes/line_tail.h"
#include "processes/passed_environment.h"
#include "processes/pipe_writers.h"
#include "processes/process_end.h"
#include "processes/process_facts.h"
#include "processes/process_identity.h"
#include "processes/record_region.h"
#include "processes/task_output.h"
#include "processes/task_setup.h"
#include "role_protocol.h"
#include "roles/daemon_command.h"
#include "roles/notify.h"
#include "roles/roles.h"
#include "roles/signal_sets.h"
#include "roles/task_notify_socket.h"

namespace pelorant::detail {

namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

// A task that ends sooner than this after its launch is relaunched only
// this long after that launch, so a task that cannot run does not spin.
constexpr auto minimumTaskLife = std::chrono::seconds(1);

// How many streams of ended tasks, held open by processes they left, the
// daemon reads on; beyond, it closes the oldest, so that tasks that keep
// leaving such processes cannot take every descriptor it has to launch with.
constexpr std::size_t maxLeftoverStreams = 8;

// How long a daemon gives a task left over by an earlier one to end after
// SIGTERM when the service sets no stop deadline, or one too large for the
// clock: the next task waits for it.
constexpr milliseconds leftoverGraceWithoutDeadline = std::chrono::seconds(10);

// How long the processes a task left get after SIGTERM when the service
// sets no stop deadline.
constexpr milliseconds leftProcessesGraceWithoutDeadline = std::chrono::seconds(5);

// How often the ends of earlier tasks are looked for where the system
// offers no process handle to wait on.
constexpr int leftoverLookEveryMs = 20;

// What the daemon is doing.
enum class State {
  Clearing,        // tasks of an earlier daemon were asked to end: the first launch waits for them
  ClearingToStop,  // the same after a quit: the daemon ends once they have
  Starting,        // a task runs and has not sent READY=1 yet (with ReadyTimeout)
  Ending,       // the task was ended for a cause (not ready, silent): the next one follows its end
  Running,      // a task runs (and, with WatchdogTimeout, the timer is its watchdog)
  Overlapping,  // ReloadOverlap: the previous task serves, the new one has not sent READY=1
  Withdrawing,  // the new one was not ready in time and is ended: the previous one serves on
  Restarting,   // the task was asked to end for a reload: the next one starts at its end
  Stopping,     // the task was asked to end for a quit: the daemon ends with it
  Pausing,      // no task: the next one waits for the pace
  Stopped,      // done: the daemon exits
  count
};

// What the daemon reacts to.
enum class Event {
  Reload,         // SIGHUP
  Quit,           // SIGTERM, or SIGINT at process 1
  TaskEnded,      // the task's process has ended (its output may go on)
  Timer,          // the pace or a stop deadline has passed
  Cleared,        // the last task of an earlier daemon has ended
  Ready,          // the task sent READY=1
  Alive,          // the task sent WATCHDOG=1
  PreviousEnded,  // the task a reload with overlap replaces has ended
  PreviousTimer,  // its stop deadline has passed
  count
};

int64_t unixMilliseconds() {
  return std::chrono::duration_cast<milliseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// The arguments every task gets: those a master handed over, or, for a
// daemon started directly (by a service manager, in a container), its own.
std::vector<std::string> daemonArguments() {
  if (const char* handed = std::getenv(argumentsVariable.data()); handed != nullptr) {
    return splitArguments(handed);
  }
  auto own = commandLine();
  if (!own.empty()) own.erase(own.begin());
  return own;
}

// Parses the tasks' arguments with the program's option set, as the master
// and each task do, so that a mistake ends the daemon before any launch
// and the program's options hold their values in the daemon too.
void parseDaemonArguments(Pelorant& service, const std::vector<std::string>& arguments) {
  std::vector<std::string> argv = commandLine();
  argv.resize(std::min<std::size_t>(argv.size(), 1));
  argv.insert(argv.end(), arguments.begin(), arguments.end());
  std::ostringstream report;
  switch (Options().Parse(argv, report)) {
    case ParseOutcome::Parsed: return;
    case ParseOutcome::Help:
      syscommon::writeAll(STDERR_FILENO, report.str());
      std::exit(EXIT_SUCCESS);
    case ParseOutcome::Failed: {
      const std::string text = report.str();
      service.Error("%s", text.substr(0, text.find('\n')));
      std::exit(optionsUnusable);
    }
  }
}

// "process 4712", "processes 4712, 4713", the first few of many, or "a
// process" when none could be seen.
std::string describeHolders(const std::vector<pid_t>& holders) {
  constexpr std::size_t shownAtMost = 4;
  if (holders.empty()) return "a process";
  std::string text = holders.size() == 1 ? "process" : "processes";
  for (std::size_t i = 0; i < std::min(holders.size(), shownAtMost); ++i) {
    text += (i == 0 ? " " : ", ") + std::to_string(holders[i]);
  }
  if (holders.size() > shownAtMost) {
    text += " and " + std::to_string(holders.size() - shownAtMost) + " more";
  }
  return text;
}

class Daemon {
 public:
  Daemon(Pelorant& service, std::string pidFile, TaskSetup taskSetup,
         std::vector<std::string> taskArguments);
  void run();

 private:
  using Action = void (Daemon::*)();
  // actions[state][event]: what an event does in a state.
  static const std::array<std::array<Action, static_cast<std::size_t>(Event::count)>,
                          static_cast<std::size_t>(State::count)>
      actions;

  void dispatch(Event event);

  // The actions.
  void ignore() {}
  void reload();
  void reloadAgain();
  void reloadDuringPause();
  void quit();
  void quitDuringPause();
  void endedByItself();
  void endedForReload();
  void endedForQuit();
  void killTask();
  void launchNext();
  void quitWhileClearing();
  void killLeftovers();
  void stopAfterClearing();
  void becameReady();
  void notReadyInTime();
  void watchdogExpired();
  void armWatchdog();
  void overlapReload();
  void takeOver();
  void newEndedBeforeReady();
  void withdrawn();
  void quitBoth();
  void finishPrevious();
  void killPrevious();
  void restorePrevious(const std::string& problem);
  void failReload(const std::string& problem);

  // Their steps.
  void takeReload();
  void beginStopping();
  void askTaskToEnd();
  void dropTaskDeadline();
  void launchOrPace();
  bool launchTask();
  void boundLeftoverStreams();
  void askLeftoversToEnd();
  void takeLeftoverEnds();
  void holdBackFrom(Clock::time_point launchedAt);
  milliseconds backoffWait() const;
  void countEnd(milliseconds ran);
  static bool pacesFrom(Clock::time_point launchedAt);
  void finishTask(int64_t level, bool publishEnd);
  // What the task recorded and did not write, when it ended by a signal.
  void writeRecorded(pid_t task, const ProcessEnd& end, EndCause cause);
  void endWhatTheTaskLeft(pid_t task);
  void publishStatus();
  void askToEnd(const syscommon::FileDescriptor& handle, pid_t pid);

  // The loop's sources.
  void waitForEvents();
  void takeSignals();
  void takeChildEnds();
  void takeTimer();
  void armTimer(std::optional<Clock::time_point> at);
  void takeNotifications();
  void armPreviousTimer(bool on = true);
  void takePreviousTimer();
  void readOutput(std::size_t index);
  void drainOutputOf(std::optional<pid_t> task);

  Pelorant& service_;
  State state_ = State::Running;
  const bool processOne_ = isProcessOne();
  // Whether the orphans below the daemon come to it, and so are its to reap.
  bool subreaper_ = false;
  syscommon::FileDescriptor signals_;
  syscommon::FileDescriptor timer_;
  std::optional<Clock::time_point> timerAt_;

  // The task that runs, until it is reaped; 0 between tasks.
  pid_t task_ = 0;
  syscommon::FileDescriptor taskHandle_;
  Clock::time_point launchedAt_;
  // The captured streams: the task's, and those of earlier tasks that a
  // child they left still holds open.
  struct TaskStream {
    pid_t task;  // whose stream it was made for
    CapturedStream stream;
  };
  std::vector<TaskStream> streams_;
  // The last lines the task's streams carried, shared by both.
  std::shared_ptr<LineTail> taskTail_;

  // Tasks of earlier daemons that have not ended yet, and how long they
  // were given after SIGTERM.
  std::vector<LeftoverTask> leftovers_;
  milliseconds leftoverGrace_{leftoverGraceWithoutDeadline};

  const std::string pidFile_;
  // The account and limits every task is launched with, and the arguments
  // it gets after the program's path.
  const TaskSetup taskSetup_;
  const std::vector<std::string> taskArguments_;
  std::string statusPath_;
  StatusRecord record_;
  bool publishProblemLogged_ = false;
  // The service manager is told READY=1 at the next launch: the first one,
  // and the first after a reload began.
  bool readyUnsent_ = true;
  // A reload was taken and its task is not ready yet.
  bool launchForReload_ = false;
  // SIGHUPs taken; the record counts them as reloads at the next launch.
  int64_t reloadsTaken_ = 0;
  int64_t failures_ = 0;
  // The tasks' notify socket, with NotifySocket or ReadyTimeout, and the
  // account its messages must come from.
  std::unique_ptr<TaskNotifySocket> notify_;
  // With ReloadOverlap: the task a reload replaces, which serves until the
  // new one is ready and is then asked to end; 0 when there is none. Its
  // stop deadline has a timer of its own.
  pid_t previous_ = 0;
  syscommon::FileDescriptor previousHandle_;
  Clock::time_point previousLaunchedAt_;
  syscommon::FileDescriptor previousTimer_;
  // The sockets of Listen, held for the daemon's life.
  std::vector<HeldSocket> held_;
  const uid_t taskUser_ = taskSetup_.account ? taskSetup_.account->user : ::geteuid();
  // The flight recorder region of each task alive (two during a reload with
  // overlap), and the OOM killer's count at its launch.
  struct TaskRecord {
    RecordRegion region;
    std::optional<uint64_t> oomKillsAtLaunch;
  };
  std::map<pid_t, TaskRecord> records_;
  // Kept off the way from a task's end to its successor's launch: the
  // region the next launch takes, made after the one before, and those of
  // ended tasks, unmapped once the event that ended them is served.
  RecordRegion spareRegion_;
  std::vector<RecordRegion> spentRegions_;
  void writeRecordedLines(pid_t task, const TaskRecord& record, const ProcessEnd& end,
                          EndCause cause);
  // Why the daemon is ending the task, which its end record carries.
  EndCause endCause_ = EndCause::None;
  // How long a task must live for its end not to count as a failure.
  const milliseconds resetAfter_ = service_.Backoff.value_or(RestartBackoff{}).ResetAfter;
};

// clang-format off
const std::array<std::array<Daemon::Action, static_cast<std::size_t>(Event::count)>,
                 static_cast<std::size_t>(State::count)>
    Daemon::actions = {{
  //                    Reload                      Quit                        TaskEnded                Timer                     Cleared                     Ready                 Alive            PreviousEnded            PreviousTimer
  /* Clearing */       {&Daemon::takeReload,        &Daemon::quitWhileClearing, &Daemon::ignore,         &Daemon::killLeftovers,   &Daemon::launchNext,        &Daemon::ignore,      &Daemon::ignore, &Daemon::finishPrevious, &Daemon::killPrevious},
  /* ClearingToStop */ {&Daemon::ignore,            &Daemon::ignore,            &Daemon::ignore,         &Daemon::killLeftovers,   &Daemon::stopAfterClearing, &Daemon::ignore,      &Daemon::ignore, &Daemon::finishPrevious, &Daemon::killPrevious},
  /* Starting */       {&Daemon::reload,            &Daemon::quit,              &Daemon::endedByItself,  &Daemon::notReadyInTime,  &Daemon::ignore,            &Daemon::becameReady, &Daemon::ignore, &Daemon::finishPrevious, &Daemon::killPrevious},
  /* Ending */         {&Daemon::takeReload,        &Daemon::quit,              &Daemon::endedByItself,  &Daemon::killTask,        &Daemon::ignore,            &Daemon::ignore,      &Daemon::ignore, &Daemon::finishPrevious, &Daemon::killPrevious},
  /* Running */        {&Daemon::reload,            &Daemon::quit,              &Daemon::endedByItself,  &Daemon::watchdogExpired, &Daemon::ignore,            &Daemon::ignore,      &Daemon::armWatchdog, &Daemon::finishPrevious, &Daemon::killPrevious},
  /* Overlapping */    {&Daemon::ignore,            &Daemon::quitBoth,          &Daemon::newEndedBeforeReady, &Daemon::notReadyInTime,    &Daemon::ignore, &Daemon::takeOver, &Daemon::ignore, &Daemon::finishPrevious, &Daemon::killPrevious},
  /* Withdrawing */    {&Daemon::ignore,            &Daemon::quitBoth,          &Daemon::withdrawn,           &Daemon::killTask,          &Daemon::ignore, &Daemon::ignore,   &Daemon::ignore, &Daemon::finishPrevious, &Daemon::killPrevious},
  /* Restarting */     {&Daemon::reloadAgain,       &Daemon::quit,              &Daemon::endedForReload, &Daemon::killTask,        &Daemon::ignore,            &Daemon::ignore,      &Daemon::ignore, &Daemon::finishPrevious, &Daemon::killPrevious},
  /* Stopping */       {&Daemon::ignore,            &Daemon::ignore,            &Daemon::endedForQuit,   &Daemon::killTask,        &Daemon::ignore,            &Daemon::ignore,      &Daemon::ignore, &Daemon::finishPrevious, &Daemon::killPrevious},
  /* Pausing */        {&Daemon::reloadDuringPause, &Daemon::quitDuringPause,   &Daemon::ignore,         &Daemon::launchNext,      &Daemon::ignore,            &Daemon::ignore,      &Daemon::ignore, &Daemon::finishPrevious, &Daemon::killPrevious},
  /* Stopped */        {&Daemon::ignore,            &Daemon::ignore,            &Daemon::ignore,         &Daemon::ignore,          &Daemon::ignore,            &Daemon::ignore,      &Daemon::ignore, &Daemon::finishPrevious, &Daemon::killPrevious},
}};
// clang-format on

Daemon::Daemon(Pelorant& service, std::string pidFile, TaskSetup taskSetup,
               std::vector<std::string> taskArguments)
    : service_(service),
      pidFile_(std::move(pidFile)),
      taskSetup_(std::move(taskSetup)),
      taskArguments_(std::move(taskArguments)),
      statusPath_(statusPathFor(pidFile_)) {
  record_.daemon = ::getpid();
  record_.daemonStart = startOf(::getpid());
  record_.state = DaemonState::Running;
  record_.stopTimeout = service.StopTimeout;
  record_.readyTimeout = service.ReadyTimeout;
}

void Daemon::dispatch(Event event) {
  (this->*actions[static_cast<std::size_t>(state_)][static_cast<std::size_t>(event)])();
}

void Daemon::run() {
  // Blocked at load already; blocked again for a program that unblocked
  // them since, so that they reach the descriptor.
  const sigset_t taken = daemonSignals();
  pthread_sigmask(SIG_BLOCK, &taken, nullptr);
  signals_ = syscommon::FileDescriptor(::signalfd(-1, &taken, SFD_CLOEXEC | SFD_NONBLOCK));
  timer_ = syscommon::FileDescriptor(::timerfd_create(CLOCK_MONOTONIC, TFD_CLOEXEC | TFD_NONBLOCK));
  previousTimer_ =
      syscommon::FileDescriptor(::timerfd_create(CLOCK_MONOTONIC, TFD_CLOEXEC | TFD_NONBLOCK));
  if (!signals_ || !timer_ || !previousTimer_) {
    service_.Error("cannot wait for events:", std::error_code(errno, std::system_category()));
    std::exit(EXIT_FAILURE);
  }
  subreaper_ = !service_.KeepTaskChildren && becomeSubreaper();
  if (!service_.Listen.empty()) {
    HeldSockets bound = listenOn(service_.Listen);
    if (!bound.problem.empty()) {
      // Told in the record too, for a master that waits for the first launch.
      service_.Error(bound.problem);
      record_.state = DaemonState::Stopped;
      record_.problem = bound.problem;
      publishStatus();
      std::exit(EXIT_FAILURE);
    }
    held_ = std::move(bound.sockets);
  }
  if (service_.NotifySocket || service_.ReadyTimeout || service_.WatchdogTimeout) {
    std::string problem;
    notify_ = TaskNotifySocket::open(taskUser_, &problem);
    if (!notify_) {
      service_.Error("cannot make the tasks' notify socket:", problem);
      std::exit(EXIT_FAILURE);
    }
    record_.ready = false;
  }
  // Read before the first record replaces it: it may name a task launched
  // before tasks carried their service's mark.
  const auto last = readStatusRecord(statusPath_);
  publishStatus();
  leftovers_ = findLeftoverTasks(pidFile_, last,
                                 taskSetup_.account ? taskSetup_.account->user : ::geteuid());
  if (leftovers_.empty()) {
    launchOrPace();
  } else {
    askLeftoversToEnd();
  }
  while (state_ != State::Stopped) {
    waitForEvents();
    spentRegions_.clear();
  }
  drainOutputOf({});
  record_.state = DaemonState::Stopped;
  publishStatus();
  service_.Debug("daemon is stopped, exit now");
}

// --- the actions -----------------------------------------------------------

void Daemon::reload() {
  if (service_.ReloadOverlap) {
    overlapReload();
    return;
  }
  takeReload();
  dropTaskDeadline();
  askTaskToEnd();
  state_ = State::Restarting;
}

void Daemon::reloadAgain() {
  takeReload();
  askTaskToEnd();
}

// The operator's reload does not wait for the pace: the launch comes now,
// its failures counted from none.
void Daemon::reloadDuringPause() {
  takeReload();
  countEnd(resetAfter_);
  launchOrPace();
}

void Daemon::quit() {
  beginStopping();
  dropTaskDeadline();
  askTaskToEnd();
  state_ = State::Stopping;
  publishStatus();
}

void Daemon::quitDuringPause() {
  beginStopping();
  armTimer({});
  state_ = State::Stopped;
  publishStatus();
}

// A successor launched at once publishes the end with its own launch, after
// its fork: the publish is off the path from the end to the successor.
// With ReadyTimeout, a reload is answered by the new task's READY=1 or by
// why it failed, which the record keeps for the master.
void Daemon::failReload(const std::string& problem) {
  if (!std::exchange(launchForReload_, false)) return;
  record_.reloadProblem = problem;
  publishStatus();
}

void Daemon::endedByItself() {
  if (state_ == State::Starting && service_.ReadyTimeout) {
    siginfo_t info{};
    if (::waitid(P_PID, static_cast<id_t>(task_), &info, WEXITED | WNOHANG | WNOWAIT) == 0) {
      failReload("the new task ended before it was ready: " + describeEnd(endFromSignalInfo(info)));
    }
  }
  countEnd(std::chrono::duration_cast<milliseconds>(Clock::now() - launchedAt_));
  finishTask(scrivane::Warn, pacesFrom(launchedAt_));
  holdBackFrom(launchedAt_);
}

void Daemon::endedForReload() {
  finishTask(scrivane::Info, false);
  launchOrPace();
}

void Daemon::endedForQuit() {
  finishTask(scrivane::Info, true);
  // A previous task of a reload with overlap is waited for too.
  if (previous_ == 0) state_ = State::Stopped;
}

void Daemon::killTask() {
  if (task_ == 0) return;
  service_.Warn("task", task_, "has not ended", describeDuration(*service_.StopTimeout),
                endCause_ == EndCause::Watchdog ? "after SIGABRT: sending SIGKILL"
                                                : "after SIGTERM: sending SIGKILL");
  sendSignal(taskHandle_, task_, SIGKILL);
}

void Daemon::launchNext() { launchOrPace(); }

void Daemon::quitWhileClearing() {
  beginStopping();
  state_ = State::ClearingToStop;
  publishStatus();
}

void Daemon::killLeftovers() {
  for (const auto& task : leftovers_) {
    service_.Warn("task", task.pid, "has not ended", describeDuration(leftoverGrace_),
                  "after SIGTERM: sending SIGKILL");
    sendSignal(task.handle, task.pid, SIGKILL);
  }
}

void Daemon::stopAfterClearing() { state_ = State::Stopped; }

void Daemon::becameReady() {
  state_ = State::Running;
  launchForReload_ = false;
  armWatchdog();
  record_.ready = true;
  publishStatus();
  service_.Info("task", task_, "is ready");
  if (std::exchange(readyUnsent_, false)) notifyReady();
}

// The task is ended; a new one of a reload with overlap is withdrawn, and
// the previous one serves on.
void Daemon::notReadyInTime() {
  const bool overlapping = state_ == State::Overlapping;
  service_.Warn("the %s was not ready within %s: sending SIGTERM to task %d",
                overlapping ? "new task" : "task", describeDuration(*service_.ReadyTimeout), task_);
  endCause_ = EndCause::NotReady;
  if (!overlapping)
    failReload("the new task was not ready within " + describeDuration(*service_.ReadyTimeout));
  askTaskToEnd();
  state_ = overlapping ? State::Withdrawing : State::Ending;
}

// SIGABRT, so that a hung task leaves a core to look at, then SIGKILL
// after the stop deadline.
void Daemon::watchdogExpired() {
  service_.Warn("task %d sent no WATCHDOG=1 within %s: sending SIGABRT (watchdog timeout)", task_,
                describeDuration(*service_.WatchdogTimeout));
  endCause_ = EndCause::Watchdog;
  sendSignal(taskHandle_, task_, SIGABRT);
  armTimer(service_.StopTimeout ? deadlineAfter(Clock::now(), *service_.StopTimeout)
                                : std::nullopt);
  state_ = State::Ending;
}

// The new task first: the one that serves goes on until the new one is
// ready, and is asked to end only then.
void Daemon::overlapReload() {
  takeReload();
  dropTaskDeadline();
  previous_ = std::exchange(task_, 0);
  previousHandle_ = std::move(taskHandle_);
  previousLaunchedAt_ = launchedAt_;
  record_.previousTask = previous_;
  if (!launchTask()) {
    restorePrevious("the new task could not be launched");
    return;
  }
  armTimer(deadlineAfter(Clock::now(), *service_.ReadyTimeout));
  state_ = State::Overlapping;
}

void Daemon::takeOver() {
  if (previous_ != 0) {
    service_.Info("task %d is ready: sending SIGTERM to task %d", task_, previous_);
    askToEnd(previousHandle_, previous_);
    armPreviousTimer();
  }
  becameReady();
}

void Daemon::newEndedBeforeReady() {
  finishTask(scrivane::Warn, false);
  restorePrevious("the new task ended before it was ready: " + describeEnd(record_.lastEnd->end));
}

void Daemon::withdrawn() {
  finishTask(scrivane::Warn, false);
  restorePrevious("the new task was not ready within " + describeDuration(*service_.ReadyTimeout));
}

void Daemon::quitBoth() {
  if (previous_ != 0) {
    askToEnd(previousHandle_, previous_);
    armPreviousTimer();
  }
  quit();
}

// The new task did not take over: the previous one, if it still runs, is
// the task again, and the reload's record says why.
void Daemon::restorePrevious(const std::string& problem) {
  failReload(problem);
  if (previous_ == 0) {
    service_.Warn("the reload failed: %s", problem);
    holdBackFrom(launchedAt_);
    return;
  }
  service_.Warn("the reload failed: %s; task %d serves on", problem, previous_);
  task_ = std::exchange(previous_, 0);
  taskHandle_ = std::move(previousHandle_);
  launchedAt_ = previousLaunchedAt_;
  record_.task = task_;
  record_.taskStart = startOf(task_);
  record_.previousTask = 0;
  record_.ready = true;
  state_ = State::Running;
  armWatchdog();
  publishStatus();
}

void Daemon::finishPrevious() {
  drainOutputOf(previous_);
  siginfo_t info{};
  while (::waitid(P_PID, static_cast<id_t>(previous_), &info, WEXITED) != 0 && errno == EINTR) {
  }
  const pid_t pid = std::exchange(previous_, 0);
  previousHandle_ = syscommon::FileDescriptor();
  armPreviousTimer(false);
  const auto ran = std::chrono::duration_cast<milliseconds>(Clock::now() - previousLaunchedAt_);
  const ProcessEnd end = endFromSignalInfo(info);
  record_.lastEnd = TaskEndRecord{pid, end, ran, unixMilliseconds(), EndCause::None};
  record_.previousTask = 0;
  writeRecorded(pid, end, EndCause::None);
  publishStatus();
  service_.Info("task", pid, "ended:", describeRun(end, ran));
  endWhatTheTaskLeft(pid);
  if (state_ == State::Stopping && task_ == 0) state_ = State::Stopped;
}

void Daemon::killPrevious() {
  if (previous_ == 0) return;
  service_.Warn("task", previous_, "has not ended", describeDuration(*service_.StopTimeout),
                "after SIGTERM: sending SIGKILL");
  sendSignal(previousHandle_, previous_, SIGKILL);
}

// The previous task's stop deadline, on its own timer; `on` false clears it.
void Daemon::armPreviousTimer(bool on) {
  itimerspec setting{};
  if (on && service_.StopTimeout) {
    const auto ms = service_.StopTimeout->count();
    setting.it_value.tv_sec = static_cast<time_t>(ms / 1000);
    setting.it_value.tv_nsec = static_cast<long>(ms % 1000) * 1000000L;
    if (ms <= 0) setting.it_value.tv_nsec = 1;
  }
  ::timerfd_settime(previousTimer_.get(), 0, &setting, nullptr);
}

// The watchdog's deadline from now; with none, the timer stays clear.
void Daemon::armWatchdog() {
  armTimer(service_.WatchdogTimeout ? deadlineAfter(Clock::now(), *service_.WatchdogTimeout)
                                    : std::nullopt);
}

// --- their steps -----------------------------------------------------------

void Daemon::takeReload() {
  reloadsTaken_ += 1;
  record_.reloadProblem.clear();
  launchForReload_ = true;
  // One RELOADING=1 before each READY=1, however many SIGHUPs come.
  if (!std::exchange(readyUnsent_, true)) notifyReloading();
}

void Daemon::beginStopping() {
  notifyStopping();
  record_.state = DaemonState::Stopping;
}

// SIGTERM, and the stop deadline from the first one.
void Daemon::askTaskToEnd() {
  askToEnd(taskHandle_, task_);
  // A deadline beyond the clock's range is none.
  if (service_.StopTimeout && !timerAt_) {
    armTimer(deadlineAfter(Clock::now(), *service_.StopTimeout));
  }
}

// The ready deadline or the watchdog of a task that is now asked to end:
// the stop deadline takes the timer.
void Daemon::dropTaskDeadline() {
  if (state_ == State::Starting || state_ == State::Running || state_ == State::Overlapping) {
    armTimer({});
  }
}

void Daemon::launchOrPace() {
  const auto attempt = Clock::now();
  if (launchTask()) {
    state_ = State::Running;
    armWatchdog();
    if (service_.ReadyTimeout) {
      // A deadline beyond the clock's range is none.
      armTimer(deadlineAfter(Clock::now(), *service_.ReadyTimeout));
      state_ = State::Starting;
    }
  } else {
    countEnd(milliseconds(0));
    // The last end, which no launch has published.
    publishStatus();
    holdBackFrom(attempt);
  }
}

// A task that ended by itself, or a launch that failed (which ran for
// nothing): a failure unless it lived `resetAfter_`.
void Daemon::countEnd(milliseconds ran) {
  failures_ = ran < resetAfter_ ? failures_ + 1 : 0;
  record_.failures = failures_;
  record_.resetAfter = resetAfter_;
}

// With a restart policy, the wait after the latest failure: a second,
// doubled for each failure before it, up to the policy's maximum.
milliseconds Daemon::backoffWait() const {
  if (!service_.Backoff || failures_ == 0) return milliseconds(0);
  const milliseconds most = service_.Backoff->Max;
  milliseconds wait = minimumTaskLife;
  for (int64_t i = 1; i < failures_ && wait < most; ++i) wait *= 2;
  return std::min(wait, most);
}

// Whether a task launched at `launchedAt` that ends now is followed by a pause.
bool Daemon::pacesFrom(Clock::time_point launchedAt) {
  return Clock::now() < launchedAt + minimumTaskLife;
}

// The task ended by itself, or never started: keep to the pace.
void Daemon::holdBackFrom(Clock::time_point launchedAt) {
  const auto now = Clock::now();
  auto next = launchedAt + minimumTaskLife;
  const milliseconds backoff = backoffWait();
  // A wait beyond the clock's range is the longest the clock holds.
  if (backoff > milliseconds(0)) {
    next = std::max(next, deadlineAfter(now, backoff).value_or(Clock::time_point::max()));
  }
  const auto wait = std::chrono::ceil<milliseconds>(next - now);
  if (wait <= milliseconds(0)) {
    launchOrPace();
    return;
  }
  armTimer(next);
  state_ = State::Pausing;
  // The record first, so that whoever reads the line finds the next launch.
  record_.nextLaunchAtUnixMs = saturatingSum(milliseconds(unixMilliseconds()), wait).count();
  publishStatus();
  if (backoff > milliseconds(0)) {
    service_.Info("next task held back for %d ms, after %d %s in a row", wait.count(), failures_,
                  failures_ == 1 ? "failure" : "failures");
  } else {
    service_.Info("next task held back for %d ms, to launch at most one task a second",
                  wait.count());
  }
}

// SIGTERM to every task of an earlier daemon, and the deadline after which
// they get SIGKILL; the loop serves commands meanwhile, and launches once
// they have ended.
void Daemon::askLeftoversToEnd() {
  const auto now = Clock::now();
  auto deadline = service_.StopTimeout ? deadlineAfter(now, *service_.StopTimeout) : std::nullopt;
  if (deadline) {
    leftoverGrace_ = *service_.StopTimeout;
  } else {
    deadline = deadlineAfter(now, leftoverGraceWithoutDeadline);
  }
  for (const auto& task : leftovers_) {
    service_.Warn("task", task.pid, "of an earlier daemon still runs: sending SIGTERM");
    askToEnd(task.handle, task.pid);
  }
  armTimer(deadline);
  state_ = State::Clearing;
  takeLeftoverEnds();
}

void Daemon::takeLeftoverEnds() {
  std::erase_if(leftovers_, [this](const LeftoverTask& task) {
    if (!hasEnded(task)) return false;
    service_.Info("task", task.pid, "of an earlier daemon has ended");
    return true;
  });
  if (!leftovers_.empty()) return;
  armTimer({});
  dispatch(Event::Cleared);
}

bool Daemon::launchTask() {
  service_.Debug("Starting new task");
  boundLeftoverStreams();
  Command command;
  command.Path = executablePath();
  // Opened and checked anew at each launch, so that a file its owner put in
  // place runs, and one that another account could have put there does not.
  const TrustedProgram program = openTrustedProgram(command.Path);
  if (program.error != 0) {
    service_.Error("failed to start task:", std::error_code(program.error, std::system_category()));
    return false;
  }
  if (!program.file) {
    service_.Error("cannot trust the executable %s: %s", command.Path, program.problem);
    return false;
  }
  command.Args = {command.Path};
  command.Args.insert(command.Args.end(), taskArguments_.begin(), taskArguments_.end());
  command.Env = taskMarks(pidFile_);
  // Beside the markers, the task's flight recorder region, which sits right
  // after the passed sockets.
  RecordRegion region = spareRegion_ ? std::move(spareRegion_) : RecordRegion::make();
  if (region) {
    command.Env.push_back(std::string(scrivane::RecordRegionVariable) + "=" +
                          std::to_string(STDERR_FILENO + 1 + held_.size()));
  } else {
    service_.Warn("no flight recorder for the task:",
                  std::error_code(errno, std::system_category()));
  }
  auto passed =
      passedEnvironment(service_.PassEnvironment, ownEnvironment(),
                        ::geteuid() == 0 ? LoaderVariables::Withhold : LoaderVariables::Pass);
  if (taskSetup_.account && !taskSetup_.account->environment.empty()) {
    // The account's own values, not the daemon's.
    std::erase_if(passed, [](const std::string& entry) {
      return std::ranges::any_of(accountVariables, [&](std::string_view name) {
        return entry.size() > name.size() && entry.starts_with(name) && entry[name.size()] == '=';
      });
    });
    std::ranges::copy(taskSetup_.account->environment, std::back_inserter(command.Env));
  }
  // The manager's NOTIFY_SOCKET is never passed on: this one is the task's.
  if (notify_) command.Env.push_back("NOTIFY_SOCKET=" + notify_->path());
  // The daemon's own watchdog and sockets, from its manager, are not the
  // task's.
  std::erase_if(passed, [this](const std::string& entry) {
    const bool watchdog = entry.starts_with("WATCHDOG_USEC=") || entry.starts_with("WATCHDOG_PID=");
    const bool sockets = entry.starts_with("LISTEN_FDS=") || entry.starts_with("LISTEN_PID=") ||
                         entry.starts_with("LISTEN_FDNAMES=");
    return (watchdog && service_.WatchdogTimeout) || (sockets && !held_.empty());
  });
  std::ranges::move(passed, std::back_inserter(command.Env));
  // WATCHDOG_PID and LISTEN_PID get their digits from the child, which
  // alone knows its pid before the exec, at slots taken once the
  // environment is complete.
  std::vector<std::size_t> pidEntries;
  if (service_.WatchdogTimeout) {
    const auto usec = std::chrono::duration_cast<std::chrono::microseconds>(
        std::min(*service_.WatchdogTimeout,
                 std::chrono::duration_cast<milliseconds>(std::chrono::microseconds::max())));
    command.Env.push_back("WATCHDOG_USEC=" + std::to_string(usec.count()));
    pidEntries.push_back(command.Env.size());
    command.Env.push_back(ownPidEntry("WATCHDOG_PID"));
  }
  std::vector<int> passedSockets;
  if (!held_.empty()) {
    std::string names;
    for (const auto& socket : held_) {
      passedSockets.push_back(socket.socket.get());
      names += (names.empty() ? "" : ":") + socketName(socket.address);
    }
    command.Env.push_back("LISTEN_FDS=" + std::to_string(held_.size()));
    command.Env.push_back("LISTEN_FDNAMES=" + names);
    pidEntries.push_back(command.Env.size());
    command.Env.push_back(ownPidEntry("LISTEN_PID"));
  }
  std::vector<char*> pidSlots;
  for (const std::size_t at : pidEntries) {
    pidSlots.push_back(command.Env[at].data() + command.Env[at].find('=') + 1);
  }
  LaunchSetup setup{.streams = Streams::SharedOutput,
                    .bond = Bond::EndsWithLauncher,
                    .task = &taskSetup_,
                    .ownPidSlots = pidSlots,
                    .passedSockets = passedSockets,
                    .recordRegion = region ? region.descriptor() : -1};
  OutputPipe output;
  OutputPipe error;
  if (!service_.TaskOutput.empty()) {
    output = makeOutputPipe();
    error = makeOutputPipe();
    if (output.error != 0 || error.error != 0) {
      service_.Error(
          "failed to start task:",
          std::error_code(output.error != 0 ? output.error : error.error, std::system_category()));
      return false;
    }
    setup.streams = Streams::Given;
    command.Env.emplace_back(framedOutputEntry);
    setup.output = output.writer.get();
    setup.error = error.writer.get();
  }
  const SpawnResult launched = spawn(command, program.file, setup);
  if (launched.error != 0) {
    const std::error_code error(launched.error, std::system_category());
    if (*launched.step == '\0') {
      service_.Error("failed to start task:", error);
    } else {
      std::string step = launched.step;
      if (*launched.subject != '\0') step += std::string(" ") + launched.subject;
      service_.Error("failed to start task:", step + ":", error);
    }
    return false;
  }
  // The new task shares this CPU, where the end of its launch woke the
  // daemon ahead of it: it runs first, and the bookkeeping below, its
  // record among it, follows when it yields the CPU or its turn ends.
  ::sched_yield();
  task_ = launched.pid;
  taskHandle_ = openProcess(task_);
  if (region) records_.insert_or_assign(task_, TaskRecord{std::move(region), oomKillsSoFar()});
  for (const std::size_t at : pidEntries) {
    command.Env[at].resize(command.Env[at].find('=') + 1);
    command.Env[at] += std::to_string(task_);
  }
  record_.nextLaunchAtUnixMs.reset();
  launchedAt_ = Clock::now();
  armTimer({});
  if (setup.streams == Streams::Given) {
    auto& logger = scrivane::GetLogger(service_.TaskOutput);
    taskTail_ = std::make_shared<LineTail>();
    streams_.push_back({task_, CapturedStream(std::move(output.reader), "standard output", logger,
                                              scrivane::Info, taskTail_)});
    streams_.push_back({task_, CapturedStream(std::move(error.reader), "standard error", logger,
                                              scrivane::Warn, taskTail_)});
  }
  service_.Running = Process{std::move(command), launched.pid};
  record_.launches += 1;
  record_.task = launched.pid;
  record_.taskStart = startOf(launched.pid);
  record_.reloads = reloadsTaken_;
  if (notify_) record_.ready = false;
  record_.taskStatus.clear();
  publishStatus();
  // With ReadyTimeout, the manager hears READY=1 once the task says it.
  if (!service_.ReadyTimeout && std::exchange(readyUnsent_, false)) notifyReady();
  // The next launch's region; one that cannot be made now is tried again
  // at that launch, which says so.
  spareRegion_ = RecordRegion::make();
  return true;
}

// Streams of ended tasks beyond the bound are closed before a launch, the
// oldest first: their processes go on, but no longer hold the daemon's
// descriptors.
void Daemon::boundLeftoverStreams() {
  const auto leftover = [this](const TaskStream& s) { return s.task != task_; };
  auto excess = std::ranges::count_if(streams_, leftover) - std::ptrdiff_t{maxLeftoverStreams};
  for (auto at = streams_.begin(); excess > 0 && at != streams_.end();) {
    if (!leftover(*at)) {
      ++at;
      continue;
    }
    service_.Warn(
        "task %d left %s holding its %s; closed, as the daemon reads at most %d such streams",
        at->task, describeHolders(writersOfPipe(at->stream.fd())), at->stream.name(),
        maxLeftoverStreams);
    at = streams_.erase(at);
    --excess;
  }
}

// Logs what the task wrote before it ended, reaps it and tells how it
// ended; with `publishEnd`, its record first, so whoever reads the line
// finds the record. Without, the next launch publishes it a moment later:
// a master's status waits for a record that names a task no longer there.
void Daemon::finishTask(int64_t level, bool publishEnd) {
  drainOutputOf(task_);
  siginfo_t info{};
  while (::waitid(P_PID, static_cast<id_t>(task_), &info, WEXITED) != 0 && errno == EINTR) {
  }
  const pid_t pid = std::exchange(task_, 0);
  taskHandle_ = syscommon::FileDescriptor();
  armTimer({});
  const auto ran = std::chrono::duration_cast<milliseconds>(Clock::now() - launchedAt_);
  const ProcessEnd end = endFromSignalInfo(info);
  record_.task = 0;
  record_.taskStart = 0;
  const EndCause cause = std::exchange(endCause_, EndCause::None);
  record_.lastEnd = TaskEndRecord{pid, end, ran, unixMilliseconds(), cause};
  if (notify_) record_.ready = false;
  // What a failing task printed last, which the status shows.
  record_.lastLines = failures_ > 0 && taskTail_ ? taskTail_->lines() : std::vector<std::string>{};
  taskTail_.reset();
  writeRecorded(pid, end, cause);
  if (publishEnd) publishStatus();
  if (cause == EndCause::None) {
    service_.log(level, "task", pid, "ended:", describeRun(end, ran));
  } else {
    service_.log(level, "task %d ended: %s (%s)", pid, describeRun(end, ran), causeText(cause));
  }
  endWhatTheTaskLeft(pid);
}

// A task that a signal ended (SIGTERM aside, which is how it is asked to
// end) may have died in the middle of its work: what it recorded and never
// wrote is logged, under its own pid, with the cause, before its end line.
// The region is the task's word and is read as such (ReadRecordRegion).
// The status record takes the newest of them; the caller publishes it.
void Daemon::writeRecorded(pid_t task, const ProcessEnd& end, EndCause cause) {
  const auto found = records_.find(task);
  if (found == records_.end()) return;
  TaskRecord record = std::move(found->second);
  records_.erase(found);
  if (end.killed && end.number != SIGTERM) writeRecordedLines(task, record, end, cause);
  spentRegions_.push_back(std::move(record.region));
}

void Daemon::writeRecordedLines(pid_t task, const TaskRecord& record, const ProcessEnd& end,
                                EndCause cause) {
  const scrivane::RecordedLines recorded = record.region.read();
  if (recorded.Lines.empty() && recorded.Refused == 0) return;
  std::string why = describeEnd(end);
  if (cause != EndCause::None) why += " (" + std::string(causeText(cause)) + ")";
  // The kernel counts its OOM kills, not whom they hit: a rise while the
  // task ran, with SIGKILL, is the likely cause, not a certain one.
  const auto oomKills = oomKillsSoFar();
  if (end.number == SIGKILL && record.oomKillsAtLaunch && oomKills &&
      *oomKills > *record.oomKillsAtLaunch) {
    why += "; the OOM killer ended a process while it ran";
  }
  // The newest few for the status, as printable as the output's tail.
  LineTail tail;
  for (const scrivane::RecordedLine& line : recorded.Lines) {
    tail.add(std::string(line.LevelKey) + ": " + line.Text);
  }
  record_.lastRecorded = tail.lines();
  const auto write = [&](auto& log) {
    log.Warn("task %d left %d recorded lines it had not written, and was %s", task,
             recorded.Lines.size(), why);
    for (const scrivane::RecordedLine& line : recorded.Lines) {
      log.Info("%s", line.Text, scrivane::Field("recorded", true),
               scrivane::Field("recorded_level", line.LevelKey),
               scrivane::Field("recorded_category", line.Category), scrivane::Field("task", task));
    }
    if (recorded.Refused > 0) {
      log.Warn("task %d: %d records of its flight recorder were not well formed and are left out",
               task, recorded.Refused);
    }
  };
  if (service_.TaskOutput.empty()) {
    write(service_);
  } else {
    write(scrivane::GetLogger(service_.TaskOutput));
  }
}

// Before anything else is launched: a helper the task started must not
// meet the next task, nor outlive the daemon.
void Daemon::endWhatTheTaskLeft(pid_t task) {
  if (!subreaper_) return;
  const milliseconds grace = service_.StopTimeout.value_or(leftProcessesGraceWithoutDeadline);
  // The other task of a reload with overlap, and its tree, are not this one's.
  const pid_t other = previous_ != 0 && previous_ != task ? previous_ : task_;
  const LeftProcessesEnd end = endLeftProcesses(grace, other);
  if (end.found == 0) return;
  const char* processes = end.found == 1 ? "process" : "processes";
  if (end.killed == 0) {
    service_.Info("task %d left %d %s: ended with SIGTERM", task, end.found, processes);
  } else if (end.allEnded) {
    service_.Warn("task %d left %d %s: ended, %d of them with SIGKILL after %s", task, end.found,
                  processes, end.killed, describeDuration(grace));
  } else {
    service_.Warn("task %d left %d %s: some outlived SIGKILL and are left", task, end.found,
                  processes);
  }
}

void Daemon::publishStatus() {
  const Publication done = publishStatusRecord(statusPath_, record_);
  if (!done.movedAside.empty()) service_.Warn(done.movedAside);
  if (done.problem.empty()) return;
  // A record left as it was would tell of a state that has passed: none is
  // better than that.
  withdrawStatusRecord(statusPath_);
  if (!std::exchange(publishProblemLogged_, true)) {
    service_.Warn("cannot publish the status file %s: %s", statusPath_, done.problem);
  }
}

// SIGTERM. A stopped process must run to take it. Only a stopped one is
// continued: SIGCONT cancels the stop that a tracer attaching to a running
// task waits for (a debugger, or a leak check at its exit), which would
// then hang.
void Daemon::askToEnd(const syscommon::FileDescriptor& handle, pid_t pid) {
  sendSignal(handle, pid, SIGTERM);
  if (const auto facts = processFacts(pid); facts && facts->state == 'T') {
    sendSignal(handle, pid, SIGCONT);
  }
}

// --- the loop's sources ----------------------------------------------------

void Daemon::waitForEvents() {
  // Fixed places first, then one per captured stream; poll passes over an
  // invalid descriptor.
  enum : std::size_t {
    signalsAt,
    timerAt,
    taskAt,
    notifyAt,
    previousAt,
    previousTimerAt,
    streamsAt
  };
  std::vector<pollfd> ready{
      {signals_.get(), POLLIN, 0},        {timer_.get(), POLLIN, 0},
      {taskHandle_.get(), POLLIN, 0},     {notify_ ? notify_->fd() : -1, POLLIN, 0},
      {previousHandle_.get(), POLLIN, 0}, {previousTimer_.get(), POLLIN, 0}};
  for (const auto& [task, stream] : streams_) ready.push_back({stream.fd(), POLLIN, 0});
  const std::size_t leftoversAt = ready.size();
  bool unwatched = false;
  for (const auto& task : leftovers_) {
    ready.push_back({task.handle.get(), POLLIN, 0});
    unwatched = unwatched || !task.handle;
  }
  const int timeout = unwatched ? leftoverLookEveryMs : -1;
  const int woke = ::poll(ready.data(), ready.size(), timeout);
  if (woke < 0) return;  // EINTR: look again
  if (!leftovers_.empty() &&
      (woke == 0 || std::any_of(ready.begin() + static_cast<std::ptrdiff_t>(leftoversAt),
                                ready.end(), [](const pollfd& fd) { return fd.revents != 0; }))) {
    takeLeftoverEnds();
  }
  // Output first, so that what a task wrote comes before the line of its
  // end; from the last, so that a stream that closes takes no other's place.
  for (std::size_t i = leftoversAt; i-- > streamsAt;) {
    if (ready[i].revents != 0) readOutput(i - streamsAt);
  }
  // Before the task's end, so that a READY=1 sent just before it counts.
  if (ready[notifyAt].revents != 0) takeNotifications();
  if (ready[signalsAt].revents != 0) takeSignals();
  if (ready[taskAt].revents != 0) takeChildEnds();
  if (ready[previousAt].revents != 0) takeChildEnds();
  if (ready[timerAt].revents != 0) takeTimer();
  if (ready[previousTimerAt].revents != 0) takePreviousTimer();
}

void Daemon::takeSignals() {
  signalfd_siginfo taken{};
  while (state_ != State::Stopped &&
         ::read(signals_.get(), &taken, sizeof taken) == static_cast<ssize_t>(sizeof taken)) {
    const auto signal = static_cast<int>(taken.ssi_signo);
    if (signal == SIGCHLD) {
      takeChildEnds();
    } else if (signal == signalOf(DaemonCommand::Reload)) {
      dispatch(Event::Reload);
    } else {
      dispatch(Event::Quit);
    }
  }
}

// Reaps every ended child but the task as it ends, at process 1 where the
// orphans of the namespace come, and as the subreaper of the task's tree;
// the task is left to its event, unreaped until then, so that its pid
// names it while it may still be signalled.
void Daemon::takeChildEnds() {
  const bool reapsAll = processOne_ || subreaper_;
  for (;;) {
    siginfo_t info{};
    const idtype_t which = reapsAll ? P_ALL : P_PID;
    const auto whom = static_cast<id_t>(reapsAll ? 0 : task_);
    if (!reapsAll && task_ == 0) return;
    if (::waitid(which, whom, &info, WEXITED | WNOHANG | WNOWAIT) != 0) {
      if (errno == EINTR) continue;
      return;
    }
    if (info.si_pid == 0) return;
    if (info.si_pid == task_) {
      dispatch(Event::TaskEnded);
      continue;
    }
    if (info.si_pid == previous_ && previous_ != 0) {
      dispatch(Event::PreviousEnded);
      continue;
    }
    while (::waitid(P_PID, static_cast<id_t>(info.si_pid), &info, WEXITED) != 0 && errno == EINTR) {
    }
  }
}

void Daemon::takePreviousTimer() {
  uint64_t expirations = 0;
  if (::read(previousTimer_.get(), &expirations, sizeof expirations) > 0) {
    dispatch(Event::PreviousTimer);
  }
}

void Daemon::takeTimer() {
  uint64_t expirations = 0;
  [[maybe_unused]] const auto taken = ::read(timer_.get(), &expirations, sizeof expirations);
  // A timer set anew since it fired is not due yet.
  if (!timerAt_ || Clock::now() < *timerAt_) return;
  timerAt_.reset();
  dispatch(Event::Timer);
}

// Sets the one timer to `at`, or clears it.
void Daemon::armTimer(std::optional<Clock::time_point> at) {
  timerAt_ = at;
  itimerspec setting{};
  if (at) {
    const auto since = at->time_since_epoch();
    const auto whole = std::chrono::duration_cast<std::chrono::seconds>(since);
    setting.it_value.tv_sec = static_cast<time_t>(whole.count());
    setting.it_value.tv_nsec = static_cast<long>(
        std::chrono::duration_cast<std::chrono::nanoseconds>(since - whole).count());
    // Zero would clear the timer: a time at the clock's very start is due.
    if (setting.it_value.tv_sec == 0 && setting.it_value.tv_nsec == 0) setting.it_value.tv_nsec = 1;
  }
  ::timerfd_settime(timer_.get(), TFD_TIMER_ABSTIME, &setting, nullptr);
}

// The task's messages act; any other is counted, and the first one logged.
void Daemon::takeNotifications() {
  const int64_t ignoredBefore = record_.notificationsIgnored;
  const std::array<pid_t, 2> tasks{previous_, task_};
  for (const auto& received : notify_->take(tasks, taskUser_)) {
    if (state_ == State::Stopped) break;
    if (received.task == 0) {
      if (record_.notificationsIgnored++ == 0) {
        service_.Warn(
            "ignored a notification from process %d (user %d), which is not task %d or its "
            "descendant; further ones are counted in the status",
            received.sender, received.user, task_);
      }
      continue;
    }
    // The previous task's word no longer counts.
    if (received.task != task_) continue;
    const NotifyMessage& message = received.message;
    if (message.status && *message.status != record_.taskStatus) {
      record_.taskStatus = *message.status;
      publishStatus();
    }
    if (message.extendTimeoutUsec && state_ == State::Starting) {
      // More time to become ready, from now; beyond the clock's range, none.
      armTimer(deadlineAfter(
          Clock::now(),
          std::chrono::duration_cast<milliseconds>(std::chrono::microseconds(
              std::min<uint64_t>(*message.extendTimeoutUsec,
                                 static_cast<uint64_t>(std::numeric_limits<int64_t>::max()))))));
    }
    if (message.ready) dispatch(Event::Ready);
    if (message.watchdog) dispatch(Event::Alive);
  }
  if (record_.notificationsIgnored != ignoredBefore) publishStatus();
}

void Daemon::readOutput(std::size_t index) {
  if (streams_[index].stream.readAvailable()) return;
  streams_.erase(streams_.begin() + static_cast<std::ptrdiff_t>(index));
}

// What the streams of `task` (every stream, without one) hold now, all of
// it and no more: a child it left that goes on writing cannot hold the
// daemon here, and its later lines come through the loop.
void Daemon::drainOutputOf(std::optional<pid_t> task) {
  for (std::size_t i = streams_.size(); i-- > 0;) {
    if (task && streams_[i].task != *task) continue;
    if (!streams_[i].stream.readHeld()) {
      streams_.erase(streams_.begin() + static_cast<std::ptrdiff_t>(i));
    }
  }
}

}  // namespace

void runDaemon(Pelorant& service, const std::string& pidFile) {
  // Never a PID file at any other path: without its own, the daemon does not run.
  if (pidFile.empty()) {
    int error = 0;
    executablePath(0, &error);
    service.Error("cannot use a PID file: this program's path cannot be read:",
                  syscommon::systemMessage(error));
    std::exit(pidFileUnusable);
  }
  const std::string executable = executablePath();
  if (const auto program = openTrustedProgram(executable); !program.file) {
    service.Error("cannot trust the executable %s: %s", executable, program.problem);
    std::exit(pidFileUnusable);
  }
  auto arguments = daemonArguments();
  parseDaemonArguments(service, arguments);
  // A master checks the same before it launches the daemon; a daemon
  // started directly has only this.
  if (service.ReloadOverlap && !service.ReadyTimeout) {
    service.Error("cannot start the daemon: ReloadOverlap needs ReadyTimeout");
    std::exit(optionsUnusable);
  }
  auto prepared = prepareTaskSetup(service);
  if (prepared.problem) {
    service.Error("cannot start the daemon: %s", prepared.problem->line);
    std::exit(prepared.problem->exitStatus);
  }
  // Held, and so locked, for the daemon's whole life.
  const PidFileClaim claim = claimPidFile(pidFile, ::getpid());
  if (claim.outcome == PidFileClaim::Outcome::HeldByAnotherDaemon) {
    service.Error("daemon is already running with pid:", service.GetPid());
    std::exit(anotherDaemonHoldsThePidFile);
  }
  if (claim.outcome == PidFileClaim::Outcome::Unusable) {
    service.Error("cannot use the PID file %s: %s", pidFile, claim.problem);
    std::exit(pidFileUnusable);
  }
  if (!claim.movedAside.empty()) service.Warn(claim.movedAside);
  Daemon(service, pidFile, std::move(prepared.setup), std::move(arguments)).run();
}

}  // namespace pelorant::detail
