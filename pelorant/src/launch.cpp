// Starting processes: a fork whose child resets what it inherited, binds a
// task to its daemon and executes a checked file, reporting a failed step.
#include "launch.h"

#include <fcntl.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <string>
#include <vector>

#include "platform.h"

namespace pelorant::detail {

namespace {

std::vector<char*> pointersTo(const std::vector<std::string>& texts) {
  std::vector<char*> pointers;
  pointers.reserve(texts.size() + 1);
  for (const auto& text : texts) pointers.push_back(const_cast<char*>(text.c_str()));
  pointers.push_back(nullptr);
  return pointers;
}

// What the child needs, made before the fork: a child of a threaded parent
// may only make async-signal-safe calls.
struct LaunchPlan {
  int program;  // the checked file to execute, close-on-exec

  char* const* argv;
  char* const* envp;
  LaunchSetup setup;
  pid_t launcher;
  int report;  // close-on-exec, above 2: carries the errno of a failed step
};

// The child works its descriptors and ends through the kernel directly: a
// sanitizer replaces the library's functions with its own, which keep
// tables under locks that another thread may have held at the fork, and
// whose _exit finishes the sanitizer's whole run.
namespace kernel {

int open(const char* path, int flags) {
  return static_cast<int>(::syscall(SYS_openat, AT_FDCWD, path, flags));
}
int copyDescriptor(int from, int to) { return static_cast<int>(::syscall(SYS_dup3, from, to, 0)); }
int moveDescriptor(int from, int to) {
  const int moved = copyDescriptor(from, to);
  ::syscall(SYS_close, from);
  return moved;
}
// A forked child never leads a process group, so this fails only on
// resources the kernel lacks.
bool newSession() { return ::syscall(SYS_setsid) >= 0; }
bool closeRange(unsigned first, unsigned last) {
  return ::syscall(SYS_close_range, first, last, 0) == 0;
}
ssize_t write(int fd, const void* data, std::size_t size) {
  return ::syscall(SYS_write, fd, data, size);
}
[[noreturn]] void exit(int status) {
  for (;;) ::syscall(SYS_exit_group, status);
}

}  // namespace kernel

[[noreturn]] void failInChild(int report, int error) {
  while (kernel::write(report, &error, sizeof error) < 0 && errno == EINTR) {
  }
  kernel::exit(127);
}

// Puts the null device on `target`; false with errno set when it cannot.
bool nullDeviceOn(int target, int flags) {
  const int fd = kernel::open("/dev/null", flags);
  return fd == target || (fd >= 0 && kernel::moveDescriptor(fd, target) == target);
}

// Closes every descriptor above 2 but the two kept ones.
bool closeAllAbove2But(int kept, int alsoKept) {
  const auto low = static_cast<unsigned>(std::min(kept, alsoKept));
  const auto high = static_cast<unsigned>(std::max(kept, alsoKept));
  unsigned first = STDERR_FILENO + 1;
  for (const unsigned keptFd : {low, high}) {
    if (keptFd > first && !kernel::closeRange(first, keptFd - 1)) return false;
    first = std::max(first, keptFd + 1);
  }
  return kernel::closeRange(first, ~0U);
}

[[noreturn]] void becomeCommand(const LaunchPlan& plan) {
  sigset_t signals;
  sigfillset(&signals);
  sigprocmask(SIG_SETMASK, &signals, nullptr);
  struct sigaction defaults {};
  defaults.sa_handler = SIG_DFL;
  for (int signal = 1; signal < NSIG; ++signal) sigaction(signal, &defaults, nullptr);

  if (plan.setup.bond == Bond::EndsWithLauncher) {
    if (::prctl(PR_SET_PDEATHSIG, SIGTERM) != 0) failInChild(plan.report, errno);
    // The launcher died before the bond was made: its SIGTERM never comes.
    if (::getppid() != plan.launcher) kernel::exit(127);
  }
  if (plan.setup.session == Session::Own && !kernel::newSession()) {
    failInChild(plan.report, errno);
  }
  if (!nullDeviceOn(STDIN_FILENO, O_RDONLY)) failInChild(plan.report, errno);
  if (plan.setup.streams == Streams::NullDevice) {
    if (!nullDeviceOn(STDOUT_FILENO, O_WRONLY)) failInChild(plan.report, errno);
    if (kernel::copyDescriptor(STDOUT_FILENO, STDERR_FILENO) < 0) failInChild(plan.report, errno);
  }
  if (plan.setup.streams == Streams::Given) {
    if (kernel::copyDescriptor(plan.setup.output, STDOUT_FILENO) < 0) {
      failInChild(plan.report, errno);
    }
    if (kernel::copyDescriptor(plan.setup.error, STDERR_FILENO) < 0) {
      failInChild(plan.report, errno);
    }
  }
  if (!closeAllAbove2But(plan.report, plan.program)) failInChild(plan.report, errno);

  // A SIGTERM of a launcher that died since the bond ends the child here.
  sigemptyset(&signals);
  sigprocmask(SIG_SETMASK, &signals, nullptr);
  // From the descriptor, not a path: what runs is the file that was checked.
  ::syscall(SYS_execveat, plan.program, "", plan.argv, plan.envp, AT_EMPTY_PATH);
  failInChild(plan.report, errno);
}

// Waits for the child to execute its program: the errno of the step that
// failed, or 0 when the report's end closed on exec.
int readReport(const FileDescriptor& report) {
  int error = 0;
  ssize_t got;
  do {
    got = ::read(report.get(), &error, sizeof error);
  } while (got < 0 && errno == EINTR);
  return got == sizeof error ? error : 0;
}

void reap(pid_t pid) {
  while (::waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
  }
}

}  // namespace

SpawnResult spawn(const Command& command, const FileDescriptor& program,
                  const LaunchSetup& setup) {
  if (!program) return {0, EBADF};
  const auto argv = pointersTo(command.Args);
  const auto envp = pointersTo(command.Env);
  int ends[2];
  if (::pipe2(ends, O_CLOEXEC) != 0) return {0, errno};
  const FileDescriptor reader(ends[0]);
  FileDescriptor writer(ends[1]);
  // The child's standard streams are made over 0, 1 and 2, which a parent
  // started with closed streams may have given to the pipe.
  if (writer.get() <= STDERR_FILENO) {
    FileDescriptor moved(::fcntl(writer.get(), F_DUPFD_CLOEXEC, STDERR_FILENO + 1));
    if (!moved) return {0, errno};
    writer = std::move(moved);
  }
  const LaunchPlan plan{.program = program.get(),
                        .argv = argv.data(),
                        .envp = envp.data(),
                        .setup = setup,
                        .launcher = ::getpid(),
                        .report = writer.get()};
  // _Fork runs no fork handlers: the child executes a program at once, so
  // the logging library's preparations for a child that goes on are waste.
  const pid_t pid = ::_Fork();
  if (pid == 0) becomeCommand(plan);
  if (pid < 0) return {0, errno};
  writer = FileDescriptor();
  if (const int error = readReport(reader); error != 0) {
    reap(pid);
    return {0, error};
  }
  return {pid, 0};
}

}  // namespace pelorant::detail
