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
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <csignal>

#include "pelorant/options.h"
#include "scrivane/scrivane.h"

namespace pelorant {

namespace detail {
class ChangeWatch;
class FileDescriptor;
struct StatusRecord;
struct Supervision;
}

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

// The service object. It offers its logger's operations (Debug, Info, ...)
// as its own.
class Pelorant : public scrivane::LogOperations<Pelorant> {
 public:
  Pelorant(Callback start, Callback stop);
  Pelorant(const Pelorant&) = delete;
  Pelorant& operator=(const Pelorant&) = delete;
  ~Pelorant();

  // Does the work of this process's role and returns when it is done.
  // A master whose options are wrong exits with status 2 (0 for -h). One
  // whose start failed (its daemon ended, or could not be launched, before
  // recording its pid), or whose -s quit or -s reload did not take effect
  // within its bound, says why on standard error and exits with status 1;
  // -s status exits with 0 (running), 1 (the recorded daemon died without
  // stopping) or 3 (not running). A daemon that finds another daemon on its
  // PID file exits with status 1, one that cannot use its PID file with
  // status 2.
  void Start();

  // The daemon's process id as recorded in the PID file; 0 when there is
  // none. In a task, it is the daemon's id.
  int64_t GetPid() const;

  template <class... T>
  [[gnu::always_inline]] void log(int64_t level, T&&... items) {
    Logger.log(level, std::forward<T>(items)...);
  }

 private:
  std::string pidFile;
  std::string* flag = nullptr;  // the value of -s, once defined
  sigset_t sigChan{};           // the signals the daemon's listener takes
  std::string state;            // "running", "stopped" or "restart"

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

 private:
  void masterRole();
  void daemonRole();
  void taskRole();

  pid_t getDaemonProcess(detail::FileDescriptor* handle = nullptr) const;
  pid_t recordedPid() const;
  std::optional<detail::StatusRecord> statusOf(pid_t daemon, bool running = true) const;
  void startDaemon(const std::vector<std::string>& arguments);
  void awaitDaemon(pid_t daemon, detail::ChangeWatch& watch);
  void awaitEffect(pid_t daemon, int signal, const std::optional<detail::StatusRecord>& before,
                   const std::vector<pid_t>& tasksBefore, detail::ChangeWatch& watch);
  bool newTaskLaunched(pid_t daemon, const std::optional<detail::StatusRecord>& before,
                       const std::vector<pid_t>& tasksBefore) const;
  void reportStatus();
  void superviseTasks();
  bool launchTask();
  void awaitTaskEnd(std::unique_lock<std::mutex>& lock,
                    std::chrono::steady_clock::time_point launchedAt);
  void serveSignal();
  void publishStatus();
  void endLeftoverTask();

  // Guards state, Running and taskAlive between the loop and the listener.
  std::mutex mutex;
  std::condition_variable stateChanged;
  bool taskAlive = false;  // Running has not been reaped yet
  std::unique_ptr<detail::Supervision> supervision;  // the daemon's only
  std::thread listener;
};

std::unique_ptr<Pelorant> NewPelorant(Callback start, Callback stop);

bool IsMaster();  // _pelorant is unset or empty
bool IsDaemon();  // _pelorant is "p_daemon"

}  // namespace pelorant
