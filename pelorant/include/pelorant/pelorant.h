// pelorant: turns a program into a service that runs in the background under
// a supervisor (the daemon), keeps one worker process (the task) running,
// relaunches it on "reload" and stops on "quit".
//
// One executable plays three roles, picked by the environment variable
// _pelorant: unset or empty, the master (the command a user runs);
// "p_daemon", the daemon; anything else, the task.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "pelorant/options.h"
#include "scrivane/scrivane.h"

namespace pelorant {

class Pelorant;
using Callback = std::function<void(Pelorant*)>;

// How a process was launched.
struct Command {
  std::string Path;
  std::vector<std::string> Args;  // the argument vector, Path first
  std::vector<std::string> Env;   // the whole environment
};

// A launched task.
struct Process {
  Command Cmd;
  pid_t Pid = 0;
};

// How long a task that keeps failing waits before its next launch: the wait
// doubles from one second after each task that ends by itself (or cannot be
// launched) sooner than ResetAfter after its launch, up to Max; a task that
// lives ResetAfter sets it back to one second.
struct RestartBackoff {
  std::chrono::milliseconds Max{60000};
  std::chrono::milliseconds ResetAfter{10000};
};

// The service object. It offers its logger's operations (Debug, Info, ...)
// as its own.
class Pelorant : public scrivane::LogOperations<Pelorant> {
 public:
  Pelorant(Callback start, Callback stop);
  Pelorant(const Pelorant&) = delete;
  Pelorant& operator=(const Pelorant&) = delete;

  // Does the work of this process's role and returns when it is done.
  // A master whose options are wrong, or whose -s names no command, exits
  // with status 2 (0 for -h and -version). One whose start failed (its
  // daemon ended, or could not be launched, before recording its pid; an
  // account or a limit that cannot be had), or whose -s quit or -s reload
  // did not take effect within its bound, says why on standard error and
  // exits with status 1 (2 for a limit the program names wrong); -s status
  // exits with 0 (running), 1 (the recorded daemon died without stopping)
  // or 3 (not running). A daemon that finds another daemon on its PID file
  // exits with status 1, one that cannot use its PID file, or whose
  // arguments do not parse, with status 2.
  void Start();

  // The daemon's process id as recorded in the PID file; 0 when there is
  // none. In a task, it is the daemon's id.
  int64_t GetPid() const;

  template <class... T>
  [[gnu::always_inline]] void log(int64_t level, T&&... items) {
    Logger.log(level, std::forward<T>(items)...);
  }

 private:
  std::string pidFile_;
  std::string* flag_ = nullptr;  // the value of -s, once defined

 public:
  scrivane::Logger& Logger;  // category "daemon"
  // The task launched last; empty until the daemon launches one, and always
  // empty in the master and the task.
  std::optional<Process> Running;
  Callback StartFn;
  Callback StopFn;
  // The stop deadline, opt-in: set before Start, a task that has not ended
  // this long after the daemon's SIGTERM (for a reload or a quit) is killed
  // with SIGKILL. Unset, the daemon waits for the task however long it takes.
  std::optional<std::chrono::milliseconds> StopTimeout;
  // The PID file's path, opt-in: set before Start, every role uses it (a
  // relative path is taken from the working directory at Start) and the
  // status file lies beside it. Empty, it lies beside the executable.
  std::string PidFile;
  // Variables passed from the master's environment to the daemon, and from
  // the daemon's to each task, beside the role markers; a name that is not
  // set is not passed, "*" passes every variable. Empty, the launched
  // processes get the markers alone.
  std::vector<std::string> PassEnvironment;

  // The task's output, opt-in: set before Start to a category, the daemon
  // gives each task a pipe for its standard output and one for its standard
  // error, and logs each line it reads through GetLogger(TaskOutput),
  // standard output at Info, standard error at Warn. Empty, the task shares
  // the daemon's streams.
  std::string TaskOutput;

  // The account each task runs as, opt-in: a user's name or number, and a
  // group's; set before Start. A daemon run by root launches every task as
  // that user, with its supplementary groups (the group, when given, as its
  // primary one), USER, LOGNAME, HOME and SHELL from its account, no
  // capability and no way back to root (no_new_privs: a setuid program the
  // task runs gains nothing). Group alone changes the group only. Empty,
  // tasks run as the daemon does. The daemon, its PID file and its records
  // stay its own. An unknown name, or another account asked of a daemon
  // that is not root's, fails the start with status 1.
  std::string User;
  std::string Group;
  // Resource limits of each task, opt-in: "nofile", "nproc", "core", "as",
  // "cpu", "fsize", "memlock" or "stack" to a whole number or "infinity",
  // set as both the soft and the hard limit before the program runs. An
  // unknown name or a value that is not one fails the start with status 2,
  // a value the system refuses with status 1.
  std::map<std::string, std::string> Limits;

  // A task's descendants belong to it: the daemon is their child subreaper,
  // so a double fork or a new session does not take one away, and when a
  // task ends (by itself, for a reload, for a quit) the processes it left
  // get SIGTERM, SIGKILL after StopTimeout (5 s without one), are reaped,
  // and one line says how many there were; the next task waits for that.
  // Set true before Start, processes a task leaves are left alone, for a
  // service that means to leave them.
  bool KeepTaskChildren = false;

  // The restart policy, opt-in: set before Start, a task that keeps failing
  // waits longer before each next launch (see RestartBackoff). Unset, the
  // designed pace stays: a launch at most once a second. Either way
  // `-s status` shows the failures in a row and when the next launch comes.
  std::optional<RestartBackoff> Backoff;

  // A notify socket for each task, opt-in (implied by ReadyTimeout and
  // WatchdogTimeout): the daemon binds a datagram socket in a directory of
  // its own that only the task's account (and root) can enter, and gives
  // its path to every task in NOTIFY_SOCKET, as a service manager does
  // under Type=notify. It takes "READY=1", "STATUS=...", "WATCHDOG=1",
  // "RELOADING=1", "STOPPING=1" and "EXTEND_TIMEOUT_USEC=..." from the task
  // and its descendants only (see SECURITY.md for the rule); anything else
  // is ignored and counted. Tasks send with Notify, or libsystemd's
  // sd_notify, or systemd-notify.
  bool NotifySocket = false;
  // Readiness, opt-in: set before Start, a task counts as started only once
  // it sent READY=1. The start returns 0 once the first task is ready, and
  // fails with status 1 when it ends before, or is not ready within this
  // long (it is then ended, and the daemon with it); -s reload returns once
  // the new task is ready. A daemon under a service manager sends its own
  // READY=1 only then. A later task not ready in time is ended and counts
  // as a failure of the restart policy.
  std::optional<std::chrono::milliseconds> ReadyTimeout;
  // Liveness, opt-in: set before Start, every task gets WATCHDOG_USEC and
  // WATCHDOG_PID as under systemd's WatchdogSec=, and one that sends no
  // WATCHDOG=1 for longer (counted from its launch, or from its READY=1
  // with ReadyTimeout) gets SIGABRT, so that it leaves a core, then
  // SIGKILL after StopTimeout, and is relaunched; its end line and
  // -s status say "watchdog timeout".
  std::optional<std::chrono::milliseconds> WatchdogTimeout;
  // Listening sockets held by the daemon, opt-in: "tcp:HOST:PORT" (HOST a
  // name, an address, "[v6]" or empty for all) or "unix:PATH" (absolute),
  // bound once at the daemon's start (a failure fails the start with the
  // reason) and passed to every task from descriptor 3 in this order with
  // LISTEN_FDS, LISTEN_PID and LISTEN_FDNAMES, as socket activation passes
  // them; ListenFds returns them. They stay open across relaunches, so a
  // client that connects while no task runs waits in the backlog. At most
  // 64.
  std::vector<std::string> Listen;
  // A reload without downtime, opt-in (needs ReadyTimeout, else the start
  // fails with status 2): -s reload launches the new task while the old
  // one still serves, and sends the old one SIGTERM (StopTimeout applies)
  // once the new one is ready. A new task that ends first, or is not ready
  // in time, is stopped, the old one serves on, and the reload exits 1
  // naming why. Two tasks run at once only inside that window.
  bool ReloadOverlap = false;
};

// In a task: a notification to the daemon's notify socket (or to whatever
// NOTIFY_SOCKET names), one datagram of "KEY=value" lines; true when it was
// sent. Without NOTIFY_SOCKET, nothing is sent and the result is false.
bool Notify(std::string_view state);
bool Ready();                        // Notify("READY=1")
bool Status(std::string_view text);  // Notify("STATUS=" + text)
// In a task: the descriptors passed for Listen (or by any socket
// activation), 3, 4, ..., when LISTEN_PID names this process; else none.
std::vector<int> ListenFds();

std::unique_ptr<Pelorant> NewPelorant(Callback start, Callback stop);

bool IsMaster();  // _pelorant is unset or empty
bool IsDaemon();  // _pelorant is "p_daemon"

}  // namespace pelorant
