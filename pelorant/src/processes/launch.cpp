// Starting processes: a child that shares the launcher's memory until it
// executes (as posix_spawn makes one), resets what it inherited, binds a
// task to its daemon and executes a checked file, reporting a failed step.
#include "processes/launch.h"

#include <dlfcn.h>
#include <fcntl.h>
#include <sched.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <csignal>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "processes/process_facts.h"

namespace pelorant::detail {

namespace {

std::vector<char*> pointersTo(const std::vector<std::string>& texts) {
  std::vector<char*> pointers;
  pointers.reserve(texts.size() + 1);
  for (const auto& text : texts) pointers.push_back(const_cast<char*>(text.c_str()));
  pointers.push_back(nullptr);
  return pointers;
}

// What the child needs, made before it starts, and where it leaves the
// errno of a failed step: it runs in the launcher's memory, and the
// launcher reads `error` once the child has executed its program or ended.
struct LaunchPlan {
  int program;  // the checked file to execute, close-on-exec
  char* const* argv;
  char* const* envp;
  LaunchSetup setup;
  pid_t launcher;
  // Where the child copies the passed sockets and the record region before
  // it places them.
  std::array<int, maxPassedSockets + 1> passedCopies{};
  int error = 0;
  const char* step = "";
  const char* subject = "";
};

// The child calls the C library only for syscall(2), which no sanitizer
// replaces: it shares the launcher's memory, and any other library function
// (or a sanitizer's version of it) may take a lock another thread holds, or
// change state the launcher still uses.
namespace kernel {

// The kernel's own signal set and action, which rt_sigprocmask and
// rt_sigaction take without the library's translation.
using SignalSet = std::uint64_t;
struct SignalAction {
  void (*handler)(int);
  unsigned long flags;
  void (*restorer)();
  SignalSet mask;
};

void setSignalMask(SignalSet mask) {
  ::syscall(SYS_rt_sigprocmask, SIG_SETMASK, &mask, nullptr, sizeof mask);
}
void resetSignal(int signal) {
  const SignalAction defaults{SIG_DFL, 0, nullptr, 0};
  ::syscall(SYS_rt_sigaction, signal, &defaults, nullptr, sizeof defaults.mask);
}
int open(const char* path, int flags) {
  return static_cast<int>(::syscall(SYS_openat, AT_FDCWD, path, flags));
}
int copyDescriptor(int from, int to) { return static_cast<int>(::syscall(SYS_dup3, from, to, 0)); }
// A close-on-exec copy at the lowest free number from `least`.
int copyAbove(int fd, unsigned least) {
  return static_cast<int>(::syscall(SYS_fcntl, fd, F_DUPFD_CLOEXEC, least));
}
int moveDescriptor(int from, int to) {
  const int moved = copyDescriptor(from, to);
  ::syscall(SYS_close, from);
  return moved;
}
// The child never leads a process group, so this fails only on resources
// the kernel lacks.
bool newSession() { return ::syscall(SYS_setsid) >= 0; }
bool closeRange(unsigned first, unsigned last) {
  return ::syscall(SYS_close_range, first, last, 0) == 0;
}
bool endWithParent() { return ::syscall(SYS_prctl, PR_SET_PDEATHSIG, SIGTERM, 0, 0, 0) == 0; }
pid_t parent() { return static_cast<pid_t>(::syscall(SYS_getppid)); }
pid_t self() { return static_cast<pid_t>(::syscall(SYS_getpid)); }
bool setLimit(const TaskLimit& limit) {
  return ::syscall(SYS_prlimit64, 0, limit.resource, &limit.value, nullptr) == 0;
}
bool setGroups(const std::vector<gid_t>& groups) {
  return ::syscall(SYS_setgroups, groups.size(), groups.data()) == 0;
}
// Each of the real, effective and saved ids, so that none is left to
// return to; leaving root this way also clears every capability.
bool setGroup(gid_t group) { return ::syscall(SYS_setresgid, group, group, group) == 0; }
bool setUser(uid_t user) { return ::syscall(SYS_setresuid, user, user, user) == 0; }
bool noNewPrivileges() { return ::syscall(SYS_prctl, PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) == 0; }
[[noreturn]] void exit(int status) {
  for (;;) ::syscall(SYS_exit_group, status);
}

}  // namespace kernel

// The functions the child never returns from: without instrumentation, since
// a sanitizer would count their frames on the launcher's thread, which the
// child impersonates in shared memory, and never see them end.
#define PELORANT_CHILD_CODE __attribute__((no_sanitize("address", "thread", "undefined")))

[[noreturn]] PELORANT_CHILD_CODE void failInChild(LaunchPlan& plan, int error,
                                                  const char* step = "", const char* subject = "") {
  plan.error = error;
  plan.step = step;
  plan.subject = subject;
  kernel::exit(127);
}

// The task's limits, then its account, the groups before the user that
// could no longer change them.
PELORANT_CHILD_CODE void takeTaskSetup(LaunchPlan& plan) {
  const TaskSetup* task = plan.setup.task;
  if (task == nullptr) return;
  for (const TaskLimit& limit : task->limits) {
    if (!kernel::setLimit(limit)) failInChild(plan, errno, "cannot set the limit", limit.name);
  }
  if (!task->account) return;
  const TaskAccount& account = *task->account;
  if (!kernel::setGroups(account.groups)) failInChild(plan, errno, "cannot take its groups");
  if (!kernel::setGroup(account.group)) failInChild(plan, errno, "cannot take its group");
  if (!kernel::setUser(account.user)) failInChild(plan, errno, "cannot take its user");
  if (!kernel::noNewPrivileges()) failInChild(plan, errno, "cannot give up new privileges");
  // A change of user clears the bond to the launcher: it is made again.
  if (plan.setup.bond == Bond::EndsWithLauncher) {
    if (!kernel::endWithParent()) failInChild(plan, errno);
    if (kernel::parent() != plan.launcher) kernel::exit(127);
  }
}

// Puts the null device on `target`; false with errno set when it cannot.
bool nullDeviceOn(int target, int flags) {
  const int fd = kernel::open("/dev/null", flags);
  return fd == target || (fd >= 0 && kernel::moveDescriptor(fd, target) == target);
}

// Closes every descriptor from `first` on but the kept one.
bool closeAllFromBut(unsigned first, int kept) {
  const auto keptFd = static_cast<unsigned>(kept);
  if (keptFd > first && !kernel::closeRange(first, keptFd - 1)) return false;
  return kernel::closeRange(std::max(first, keptFd + 1), ~0U);
}

// Puts the passed sockets on 3, 4, ..., then the record region, all
// inheritable, and closes every other descriptor above 2 but the program's.
// Each is copied above all of those places first, the program's too, so
// that none is overwritten before it is placed.
bool placePassedSockets(LaunchPlan& plan) {
  const auto sockets = plan.setup.passedSockets;
  const std::size_t count = sockets.size() + (plan.setup.recordRegion >= 0 ? 1 : 0);
  const unsigned above = STDERR_FILENO + 1 + static_cast<unsigned>(count);
  if (count > 0) {
    plan.program = kernel::copyAbove(plan.program, above);
    if (plan.program < 0) return false;
    for (std::size_t i = 0; i < count; ++i) {
      const int passed = i < sockets.size() ? sockets[i] : plan.setup.recordRegion;
      plan.passedCopies[i] = kernel::copyAbove(passed, above);
      if (plan.passedCopies[i] < 0) return false;
    }
    for (std::size_t i = 0; i < count; ++i) {
      const int place = STDERR_FILENO + 1 + static_cast<int>(i);
      if (kernel::copyDescriptor(plan.passedCopies[i], place) != place) return false;
    }
  }
  return closeAllFromBut(above, plan.program);
}

// The child's pid in decimal, and its NUL, at `slot`, which has room for
// them (ownPidRoom bytes).
PELORANT_CHILD_CODE void writeOwnPid(char* slot) {
  char reversed[ownPidRoom];
  std::size_t n = 0;
  for (auto rest = static_cast<unsigned long>(kernel::self()); n == 0 || rest != 0; rest /= 10) {
    reversed[n++] = static_cast<char>('0' + rest % 10);
  }
  for (std::size_t i = 0; i < n; ++i) slot[i] = reversed[n - 1 - i];
  slot[n] = '\0';
}

[[noreturn]] PELORANT_CHILD_CODE void becomeCommand(LaunchPlan& plan) {
  // Every signal arrives blocked (the launcher blocked them for the start);
  // each is set to its default before any is let through, so no handler of
  // the launcher runs in its memory.
  for (int signal = 1; signal < NSIG; ++signal) {
    if (signal != SIGKILL && signal != SIGSTOP) kernel::resetSignal(signal);
  }
  if (plan.setup.bond == Bond::EndsWithLauncher) {
    if (!kernel::endWithParent()) failInChild(plan, errno);
    // The launcher died before the bond was made: its SIGTERM never comes.
    if (kernel::parent() != plan.launcher) kernel::exit(127);
  }
  if (plan.setup.session == Session::Own && !kernel::newSession()) failInChild(plan, errno);
  if (!nullDeviceOn(STDIN_FILENO, O_RDONLY)) failInChild(plan, errno);
  if (plan.setup.streams == Streams::NullDevice) {
    if (!nullDeviceOn(STDOUT_FILENO, O_WRONLY)) failInChild(plan, errno);
    if (kernel::copyDescriptor(STDOUT_FILENO, STDERR_FILENO) < 0) failInChild(plan, errno);
  }
  if (plan.setup.streams == Streams::Given) {
    if (kernel::copyDescriptor(plan.setup.output, STDOUT_FILENO) < 0) failInChild(plan, errno);
    if (kernel::copyDescriptor(plan.setup.error, STDERR_FILENO) < 0) failInChild(plan, errno);
  }
  if (!placePassedSockets(plan)) failInChild(plan, errno);
  takeTaskSetup(plan);
  for (char* slot : plan.setup.ownPidSlots) writeOwnPid(slot);

  // A SIGTERM of a launcher that died since the bond ends the child here.
  kernel::setSignalMask(0);
  // From the descriptor, not a path: what runs is the file that was checked.
  ::syscall(SYS_execveat, plan.program, "", plan.argv, plan.envp, AT_EMPTY_PATH);
  failInChild(plan, errno);
}

PELORANT_CHILD_CODE int startChild(void* plan) { becomeCommand(*static_cast<LaunchPlan*>(plan)); }

#if defined(__SANITIZE_THREAD__)
#define PELORANT_THREAD_SANITIZER 1
#elif defined(__has_feature)
#if __has_feature(thread_sanitizer)
#define PELORANT_THREAD_SANITIZER 1
#endif
#endif

// Starts `child` in the launcher's memory and waits until it has executed
// or ended. ThreadSanitizer's clone takes every child for a forked copy and
// resets its own state in it, which here is the launcher's: the launcher's
// thread would stop being seen to synchronise with any other, and report
// false races. The C library's clone, below it, starts the child alone.
pid_t cloneSharingMemory(int (*child)(void*), void* stackTop, void* argument) {
  constexpr int flags = CLONE_VM | CLONE_VFORK | SIGCHLD;
#ifdef PELORANT_THREAD_SANITIZER
  using Clone = int (*)(int (*)(void*), void*, int, void*, ...);
  static const auto libraryClone = [] {
    void* library = ::dlopen("libc.so.6", RTLD_LAZY | RTLD_NOLOAD);
    return library != nullptr ? reinterpret_cast<Clone>(::dlsym(library, "clone")) : nullptr;
  }();
  if (libraryClone != nullptr) return libraryClone(child, stackTop, flags, argument);
#endif
  return ::clone(child, stackTop, flags, argument);
}

// The child's stack, a mapping of its own below the launcher's.
class ChildStack {
 public:
  static constexpr std::size_t size = 64 * 1024;
  ChildStack()
      : base_(::mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_STACK,
                     -1, 0)) {}
  ~ChildStack() {
    if (base_ != MAP_FAILED) ::munmap(base_, size);
  }
  ChildStack(const ChildStack&) = delete;
  ChildStack& operator=(const ChildStack&) = delete;
  bool mapped() const { return base_ != MAP_FAILED; }
  void* top() const { return static_cast<char*>(base_) + size; }

 private:
  void* base_;
};

// Blocks every signal for as long as it lives: a child that shares the
// launcher's memory must not run the launcher's handlers before it has
// reset them.
class SignalsHeld {
 public:
  SignalsHeld() {
    sigset_t every;
    sigfillset(&every);
    pthread_sigmask(SIG_SETMASK, &every, &before_);
  }
  ~SignalsHeld() { pthread_sigmask(SIG_SETMASK, &before_, nullptr); }
  SignalsHeld(const SignalsHeld&) = delete;
  SignalsHeld& operator=(const SignalsHeld&) = delete;

 private:
  sigset_t before_{};
};

void reap(pid_t pid) {
  while (::waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
  }
}

// The limits a trial child sets, and where it leaves the first refusal.
struct LimitTrial {
  const std::vector<TaskLimit>* limits;
  std::optional<RefusedLimit> refused;
};

PELORANT_CHILD_CODE int tryLimitsInChild(void* argument) {
  auto& trial = *static_cast<LimitTrial*>(argument);
  const std::vector<TaskLimit>& limits = *trial.limits;
  for (std::size_t i = 0; i < limits.size(); ++i) {
    if (!kernel::setLimit(limits[i])) {
      trial.refused = RefusedLimit{i, errno};
      kernel::exit(1);
    }
  }
  kernel::exit(0);
}

}  // namespace

SpawnResult spawn(const Command& command, const syscommon::FileDescriptor& program,
                  const LaunchSetup& setup) {
  if (!program) return {0, EBADF};
  if (setup.passedSockets.size() > maxPassedSockets) return {0, EMFILE};
  const auto argv = pointersTo(command.Args);
  const auto envp = pointersTo(command.Env);
  // The child's standard streams are made over 0, 1 and 2, which a parent
  // started with closed streams may have given to the program's descriptor.
  syscommon::FileDescriptor movedProgram;
  if (program.get() <= STDERR_FILENO) {
    movedProgram =
        syscommon::FileDescriptor(::fcntl(program.get(), F_DUPFD_CLOEXEC, STDERR_FILENO + 1));
    if (!movedProgram) return {0, errno};
  }
  const ChildStack stack;
  if (!stack.mapped()) return {0, errno};
  LaunchPlan plan{.program = movedProgram ? movedProgram.get() : program.get(),
                  .argv = argv.data(),
                  .envp = envp.data(),
                  .setup = setup,
                  .launcher = ::getpid()};
  pid_t pid;
  int cloneError = 0;
  {
    const SignalsHeld held;
    // The launcher's thread waits here until the child has executed its
    // program or ended: no copy of the launcher's memory is made, and the
    // child's report of a failed step is in `plan` when clone returns.
    pid = cloneSharingMemory(startChild, stack.top(), &plan);
    if (pid < 0) cloneError = errno;
  }
  if (pid < 0) return {0, cloneError};
  if (plan.error != 0) {
    reap(pid);
    return {0, plan.error, plan.step, plan.subject};
  }
  return {pid, 0};
}

std::string ownPidEntry(std::string_view name) {
  return std::string(name) + "=" + std::string(ownPidRoom - 1, '0');
}

std::optional<RefusedLimit> firstRefusedLimit(const std::vector<TaskLimit>& limits) {
  if (limits.empty()) return std::nullopt;
  const ChildStack stack;
  if (!stack.mapped()) return std::nullopt;
  LimitTrial trial{&limits, std::nullopt};
  pid_t pid;
  {
    const SignalsHeld held;
    // As at a launch: the child runs in this memory, and this thread waits
    // until it has ended, its answer in `trial`.
    pid = cloneSharingMemory(tryLimitsInChild, stack.top(), &trial);
  }
  if (pid < 0) return std::nullopt;
  reap(pid);
  return trial.refused;
}

void openMissingStandardStreams() {
  for (int fd = STDIN_FILENO; fd <= STDERR_FILENO; ++fd) {
    if (::fcntl(fd, F_GETFD) != -1 || errno != EBADF) continue;
    // The lowest free descriptor is this one, as those below it are open.
    const int opened = ::open("/dev/null", fd == STDIN_FILENO ? O_RDONLY : O_WRONLY);
    if (opened >= 0 && opened != fd) ::close(opened);
  }
}

}  // namespace pelorant::detail
