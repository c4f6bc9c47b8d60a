// The opt-in crash handler: at a fatal signal or std::terminate, what the
// appenders hold is written with one last line naming the cause, and the
// program then ends as it would have without the handler.
//
// Writing a line allocates and takes locks, which a signal handler may
// not do safely: the crash may have come from inside malloc. So the work is
// guarded instead: an alarm set first ends the program with the crash's own
// signal once the writers have written nothing for a second or two, whatever
// the work waits for, and a second fault on the crashing thread ends it at
// once.
#include <sys/mman.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <csignal>
#include <cstddef>
#include <ctime>
#include <exception>
#include <mutex>
#include <string>

#include "async/queued_appender.h"
#include "registry.h"
#include "scrivane/scrivane.h"

namespace scrivane {
namespace {

struct FatalSignal {
  int number;
  const char* name;
};

constexpr std::array<FatalSignal, 5> fatalSignals{{
    {SIGSEGV, "SIGSEGV"},
    {SIGBUS, "SIGBUS"},
    {SIGILL, "SIGILL"},
    {SIGFPE, "SIGFPE"},
    {SIGABRT, "SIGABRT"},
}};

// The alarm first rings 2 s after the crash, then every second while the
// writers still make progress (a loaded machine may need longer than that
// for the lines held), at most until the last look.
constexpr unsigned crashFirstLookSeconds = 2;
constexpr unsigned crashLooks = 30;

// Enough for the handler's own frames and a line's formatting.
constexpr std::size_t altStackBytes = 64 * 1024;

std::array<struct sigaction, fatalSignals.size()> previousActions{};
std::terminate_handler previousTerminate = nullptr;

// The thread handling a crash, 0 while none is; and the signal the crash
// ends with.
std::atomic<pid_t> crashingThread = 0;
std::atomic<int> crashSignal = 0;
// Set once the terminate line is given, so the SIGABRT of the abort that
// follows gives none.
std::atomic<bool> lastLineGiven = false;
// The writers' batches at the alarm's last look, and the looks so far.
std::atomic<uint64_t> batchesSeen = 0;
std::atomic<unsigned> looksTaken = 0;

static_assert(std::atomic<pid_t>::is_always_lock_free && std::atomic<int>::is_always_lock_free &&
              std::atomic<bool>::is_always_lock_free &&
              std::atomic<uint64_t>::is_always_lock_free &&
              std::atomic<unsigned>::is_always_lock_free);

pid_t currentThread() { return static_cast<pid_t>(::syscall(SYS_gettid)); }

std::size_t indexOf(int number) {
  return static_cast<std::size_t>(std::ranges::find(fatalSignals, number, &FatalSignal::number) -
                                  fatalSignals.begin());
}

// Ends the program with `number` by its default action: the status and the
// core dump the kernel gives for it.
[[noreturn]] void endWithDefault(int number) {
  struct sigaction fallback {};
  fallback.sa_handler = SIG_DFL;
  sigemptyset(&fallback.sa_mask);
  ::sigaction(number, &fallback, nullptr);
  sigset_t only;
  sigemptyset(&only);
  sigaddset(&only, number);
  ::pthread_sigmask(SIG_UNBLOCK, &only, nullptr);
  ::raise(number);
  // A signal whose default is to ignore it never gets here among ours.
  ::_exit(128 + number);
}

// The alarm: the work ends here unless a writer wrote since the last look.
void onCrashLimit(int /*alarm*/) {
  const uint64_t batches = detail::batchesWritten();
  if (batches != batchesSeen.exchange(batches) && looksTaken.fetch_add(1) + 1 < crashLooks) {
    ::alarm(1);
    return;
  }
  endWithDefault(crashSignal.load());
}

// The first caller takes the crash and arms the alarm. The crashing thread
// calling again has faulted inside the handler: the program ends at once.
// Another thread that crashes meanwhile waits for the end the first one
// brings, or for its turn when the first one's program handler carries on.
void takeCrash(int number) {
  const pid_t self = currentThread();
  for (;;) {
    pid_t holder = 0;
    if (crashingThread.compare_exchange_strong(holder, self)) break;
    if (holder == self) endWithDefault(number);
    const timespec pauseTime{0, 10'000'000};
    ::nanosleep(&pauseTime, nullptr);
  }
  crashSignal.store(number);
  struct sigaction limit {};
  limit.sa_handler = onCrashLimit;
  sigemptyset(&limit.sa_mask);
  ::sigaction(SIGALRM, &limit, nullptr);
  sigset_t alarmOnly;
  sigemptyset(&alarmOnly);
  sigaddset(&alarmOnly, SIGALRM);
  ::pthread_sigmask(SIG_UNBLOCK, &alarmOnly, nullptr);
  batchesSeen.store(detail::batchesWritten());
  looksTaken.store(0);
  ::alarm(crashFirstLookSeconds);
}

// Lets the next crash be taken.
void releaseCrash() {
  ::alarm(0);
  crashingThread.store(0);
}

// The appenders' lines out, then the cause in one line, written too.
void writeLastLine(const std::string& cause) {
  // What the recording categories kept and did not write comes first.
  detail::Registry::instance().writeRecorded();
  const auto appenders = detail::Registry::instance().allAppenders();
  for (const auto& appender : appenders) appender->Flush();
  if (lastLineGiven.exchange(true)) return;
  const LogEvent event{"scrivane", std::chrono::system_clock::now(), Error, ItemList{cause}};
  for (const auto& appender : appenders) {
    appender->Append(event);
    appender->Flush();
  }
}

std::string signalCause(int number) {
  const std::size_t index = indexOf(number);
  const char* name = index < fatalSignals.size() ? fatalSignals[index].name : "?";
  return "fatal signal " + std::to_string(number) + " (" + name + ")";
}

// Puts back the action found before ours and lets the signal happen again
// under it: a fault repeats when the handler returns, a sent signal is sent
// anew and arrives then. A handler of the program runs as it would have;
// the default action ends the program with this signal's status and core.
void chain(int number, const siginfo_t* info) {
  const std::size_t index = indexOf(number);
  ::sigaction(number, &previousActions[index], nullptr);
  releaseCrash();
  if (info == nullptr || info->si_code <= 0) ::raise(number);
}

void onFatalSignal(int number, siginfo_t* info, void* /*context*/) {
  takeCrash(number);
  writeLastLine(signalCause(number));
  chain(number, info);
}

// The cause of a terminate: the exception's what() when it is a standard
// one.
std::string terminateCause() {
  const std::exception_ptr current = std::current_exception();
  if (!current) return "terminate";
  try {
    std::rethrow_exception(current);
  } catch (const std::exception& error) {
    return std::string("terminate: uncaught exception: ") + error.what();
  } catch (...) {
    return "terminate: uncaught exception";
  }
}

void onTerminate() {
  takeCrash(SIGABRT);
  writeLastLine(terminateCause());
  releaseCrash();
  if (previousTerminate != nullptr) previousTerminate();
  std::abort();
}

// An alternate stack for the installing thread, so that a stack overflow
// still finds room for the handler. Kept for the life of the process.
void useAlternateStack() {
  void* memory = ::mmap(nullptr, altStackBytes, PROT_READ | PROT_WRITE,
                        MAP_PRIVATE | MAP_ANONYMOUS | MAP_STACK, -1, 0);
  if (memory == MAP_FAILED) return;
  stack_t stack{};
  stack.ss_sp = memory;
  stack.ss_size = altStackBytes;
  if (::sigaltstack(&stack, nullptr) != 0) ::munmap(memory, altStackBytes);
}

void install() {
  useAlternateStack();
  struct sigaction action {};
  action.sa_sigaction = onFatalSignal;
  action.sa_flags = SA_SIGINFO | SA_ONSTACK;
  sigemptyset(&action.sa_mask);
  for (std::size_t i = 0; i < fatalSignals.size(); ++i) {
    ::sigaction(fatalSignals[i].number, &action, &previousActions[i]);
  }
  previousTerminate = std::set_terminate(onTerminate);
}

}  // namespace

void InstallCrashHandler() {
  static std::once_flag installed;
  std::call_once(installed, install);
}

}  // namespace scrivane
