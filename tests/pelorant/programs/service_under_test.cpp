// A service for the supervisor's tests. Its task does what its first
// argument says:
//   live         log "alive" every 100 ms (the default)
//   exit         end at once with status 3
//   exit-later   end with status 3 after 500 ms
//   complain     write "problem 1" to "problem 4" to standard error, the
//                last with a terminal's colour in it, and end with status 1
//   crash        abort at once (SIGABRT, which the sanitizers leave alone)
//   ignore-term  ignore SIGTERM, then live
//   linger       log "lingering", then on SIGTERM take 200 ms more and end
//                with status 0
//   return       return from the start callback at once
//   orphans      leave orphans behind: a child that ends at once after
//                forking three grandchildren that end at once and one that
//                ends 200 ms later; log "orphans left", then return
//   count-cont   log "counting", then on SIGTERM take 300 ms more, log
//                "SIGCONT after SIGTERM: N" and end with status 0
//   slow-start   take 300 ms before any static object of the program is
//                made, as a loaded machine may, then live
//   print        write lines to standard output and error, each stream's
//                own in turn ("out 1", "err 1", ...), one of 70,000 "x"s,
//                one ended by "\r\n", one with "%" in it, and a last one
//                of each without a newline; then end at once with status
//                0, writing nothing more
//   flood=N      write N lines "line I" to standard output as fast as it
//                can, then return
//   print-controls  write to standard output a line that would rewrite a
//                terminal's line with a forged one, one with NUL bytes, one
//                of invalid UTF-8 and one of tabs and backslashes; then end
//                at once with status 0
//   big-pipe     enlarge the pipe of its standard output to 1 MiB, fill
//                three quarters of it in one write with lines "line I "
//                filled up with dots to 40 bytes, and end at once with
//                status 0; on a pipe it cannot enlarge, write "no big pipe"
//                to standard error and end with status 4
//   close-streams  write "closing", close standard output and error, live
//   leave-writer leave a child holding standard output that writes
//                "after the task" once the task has ended; end at once
//                with status 0
//   leave-holder leave a child holding standard output and error until
//                the reader of both has closed them (a minute at most),
//                write "holder PID of task PID left", then wait for a signal
//   orphans-exit leave orphans as "orphans" does, then end with status 3
//   sleeper      leave an orphan that sleeps until it is killed, log
//                "sleeper left", then end with status 3
//   options      log "options: verbose=V name=N", the values of its own
//                options -v and -name (default "anon"), then live
//   double-fork  leave a grandchild that its child left at once, so that
//                it has no parent in the task's tree; log "helper PID
//                left", then live
//   new-session  leave a child that leads a session of its own; log
//                "helper PID left", then live
//   stubborn-helper  leave a child that ignores SIGTERM; log "helper PID
//                left", then live
//   helper-exit  leave a child as "new-session" does, then end with
//                status 3
//   log-levels   log through the category "worker" "disk full" at error,
//                "request done" at info with a field status=200 and
//                "first\nsecond" at warn, and through "night shift"
//                "a category with a blank" at debug; write to standard output a
//                plain line, lines framed as its console frames but beyond
//                what a daemon believes, one framed two minutes ago at
//                .123456 of its second, and "done"; then live
//   ready        send STATUS=starting, READY=1 and STATUS=serving through
//                pelorant's calls, then live
//   ready-later  live 300 ms, then send READY=1 as "ready" does, then live
//   shell-ready  execute a shell that runs the real systemd-notify --ready
//                --status="ready by systemd-notify", then sleeps
//   ping         send WATCHDOG=1 every 100 ms, then live
//   stop-pinging send WATCHDOG=1 three times 100 ms apart, then live
//                silent; SIGABRT leaves no core
//   stop-pinging-ignore-abrt  the same, ignoring SIGABRT
//   echo         answer each connection on the first of pelorant::ListenFds()
//                with "PID: " and the line it got, then close it; on
//                SIGTERM, end between two connections
//   record=END   record the last 8 calls of category "flight" (level info),
//                log "step 1" to "step 1000" there at Debug, then end as
//                END says: "kill" (SIGKILL), "segv" (SIGSEGV), "abort",
//                "abort-handled" (abort with scrivane's crash handler),
//                "hang" (wait for the watchdog), "memory" (allocate until
//                the "as" limit refuses: std::terminate), "corrupt" (spoil
//                the slots of steps 994 and 996 in the daemon's region,
//                then SIGKILL), "fork-kill" (a child it forks records
//                "child step 1" to 20 and exits, then SIGKILL), or
//                "kill-burst" (a thread logs steps
//                without end while the main one sends SIGKILL after 100 ms)
// The mode is the first argument that is no option. In every role (a
// daemon its master started finds the arguments in p_args) an argument "stop-after=MS" sets
// the stop deadline, "pid-file=PATH" the PID file, "pass=A,B,..." the
// variables passed on, "output=NAME" the task's output category,
// "notify-socket" a notify socket, "ready-timeout=MS" the ready deadline
// "watchdog=MS" the watchdog, "listen=ADDRESS" an address to listen on and
// "reload-overlap" a reload without downtime. In the daemon alone, "log-file=PATH"
// and "journal=SOCKET,IDENTIFIER" send the category "service" to a file (its
// time in microseconds) and to a journal instead of the console. In the task, before any
// mode, "ready-delay=MS" waits that long, "hold-if=PATH" waits while PATH
// exists (at most 30 s), and once PATH exists, "fail-if=PATH" ends with
// status 4 and "unready-if=PATH" waits for ever.
#include <fcntl.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <ctime>
#include <fstream>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "pelorant/pelorant.h"
#include "record/record_layout.h"

namespace {

std::vector<std::string> arguments() {
  std::vector<std::string> found;
  if (pelorant::IsDaemon() && std::getenv("p_args") != nullptr) {
    const std::string joined = std::getenv("p_args");
    std::size_t at = 0;
    for (std::size_t next; (next = joined.find(';', at)) != std::string::npos; at = next + 1) {
      found.push_back(joined.substr(at, next - at));
    }
    found.push_back(joined.substr(at));
    return found;
  }
  std::ifstream cmdline("/proc/self/cmdline", std::ios::binary);
  std::string argument;
  std::getline(cmdline, argument, '\0');  // the program
  while (std::getline(cmdline, argument, '\0')) found.push_back(argument);
  return found;
}

std::string mode() {
  for (const auto& argument : arguments()) {
    if (!argument.starts_with("-")) return argument;
  }
  return "";
}

bool* verbose = nullptr;
std::string* name = nullptr;

std::vector<std::string> splitAtCommas(const std::string& text) {
  std::vector<std::string> pieces;
  std::size_t at = 0;
  for (std::size_t next; (next = text.find(',', at)) != std::string::npos; at = next + 1) {
    pieces.push_back(text.substr(at, next - at));
  }
  pieces.push_back(text.substr(at));
  return pieces;
}

void leaveOrphans(pelorant::Pelorant& g) {
  const pid_t child = ::fork();
  if (child == 0) {
    for (int i = 0; i < 3; ++i) {
      if (::fork() == 0) ::_exit(0);
    }
    if (::fork() == 0) {
      ::usleep(200'000);
      ::_exit(0);
    }
    ::_exit(0);
  }
  ::waitpid(child, nullptr, 0);
  g.Debug("orphans left");
}

void leaveSleeper(pelorant::Pelorant& g) {
  const pid_t child = ::fork();
  if (child == 0) {
    if (::fork() == 0) {
      for (;;) ::pause();
    }
    ::_exit(0);
  }
  ::waitpid(child, nullptr, 0);
  g.Debug("sleeper left");
}

// The helper's pid is written by the task, so the line comes once the
// helper exists.
void leaveHelper(pelorant::Pelorant& g, const std::string& how) {
  int ends[2];
  if (::pipe(ends) != 0) std::exit(5);
  const pid_t child = ::fork();
  if (child == 0) {
    ::close(ends[0]);
    if (how == "new-session" || how == "helper-exit") ::setsid();
    if (how == "stubborn-helper") std::signal(SIGTERM, SIG_IGN);
    if (how == "double-fork" && ::fork() != 0) ::_exit(0);
    const pid_t helper = ::getpid();
    [[maybe_unused]] const auto written = ::write(ends[1], &helper, sizeof helper);
    ::close(ends[1]);
    for (;;) ::pause();
  }
  ::close(ends[1]);
  pid_t helper = 0;
  [[maybe_unused]] const auto got = ::read(ends[0], &helper, sizeof helper);
  ::close(ends[0]);
  if (how == "double-fork") ::waitpid(child, nullptr, 0);
  g.Debug("helper", helper, "left");
}

void countContinues(pelorant::Pelorant& g) {
  sigset_t signals;
  sigemptyset(&signals);
  sigaddset(&signals, SIGTERM);
  sigaddset(&signals, SIGCONT);
  pthread_sigmask(SIG_BLOCK, &signals, nullptr);
  g.Debug("counting");
  siginfo_t info{};
  while (sigwaitinfo(&signals, &info) != SIGTERM) {
  }
  int continues = 0;
  const timespec rest{0, 300'000'000};
  sigset_t cont;
  sigemptyset(&cont);
  sigaddset(&cont, SIGCONT);
  const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(300);
  while (std::chrono::steady_clock::now() < until) {
    if (sigtimedwait(&cont, &info, &rest) == SIGCONT) ++continues;
  }
  g.Debug("SIGCONT after SIGTERM:", continues);
  std::exit(0);
}

void writeText(int fd, std::string_view text) {
  while (!text.empty()) {
    const ssize_t n = ::write(fd, text.data(), text.size());
    if (n <= 0) return;
    text.remove_prefix(static_cast<std::size_t>(n));
  }
}

void printBothStreams() {
  writeText(STDOUT_FILENO, "out 1\n");
  writeText(STDERR_FILENO, "err 1\n");
  writeText(STDOUT_FILENO, "out 2 ends in a carriage return\r\n");
  writeText(STDERR_FILENO, "err 2 %s 100% %d\n");
  writeText(STDOUT_FILENO, "out 3 " + std::string(70'000, 'x') + "\n");
  writeText(STDERR_FILENO, "err 3\nerr");
  writeText(STDOUT_FILENO, "out 4\nout last");
  writeText(STDERR_FILENO, " last");
}

void printControls() {
  using namespace std::string_view_literals;
  writeText(STDOUT_FILENO, "\x1b[2K\r[2027-01-01 00:00:00] daemon : ERROR - forged\n"sv);
  writeText(STDOUT_FILENO, "nul\0bytes\0\n"sv);
  writeText(STDOUT_FILENO, "invalid \xff\xfe utf-8 \xe6\x97\n"sv);
  writeText(STDOUT_FILENO, "\ttabs and \\x1b stay\n"sv);
}

[[noreturn]] void logLevels() {
  using namespace std::string_view_literals;
  auto& worker = scrivane::GetLogger("worker");
  worker.Error("disk full");
  worker.Info("request done", scrivane::Field("status", 200));
  worker.Warn("first\nsecond");
  scrivane::GetLogger("night shift").Debug("a category with a blank");
  writeText(STDOUT_FILENO, "plain print\n"sv);
  writeText(STDOUT_FILENO, "<9>@1 worker a level beyond the range\n"sv);
  writeText(STDOUT_FILENO, "<0>@1 worker a level of none\n"sv);
  writeText(STDOUT_FILENO, "<1>@1 daemon a category of the daemon's\n"sv);
  writeText(STDOUT_FILENO, "<2>@1 worker a time far off\n"sv);
  writeText(STDOUT_FILENO, "<2>@4102444800000000 worker a time far ahead\n"sv);
  writeText(STDOUT_FILENO, "<3>@1 wor\xffker a category not UTF-8\n"sv);
  writeText(STDOUT_FILENO, "<3>@1 worker a text \xff\xfe not UTF-8 100% %s\n"sv);
  writeText(STDOUT_FILENO, "<3>@1 worker\n"sv);
  const auto now = std::chrono::duration_cast<std::chrono::seconds>(
      std::chrono::system_clock::now().time_since_epoch());
  const auto past = std::to_string((now.count() - 120) * 1'000'000 + 123'456);
  writeText(STDOUT_FILENO, "<3>@" + past + " worker two minutes ago\n");
  writeText(STDOUT_FILENO, "done\n"sv);
  for (;;) ::pause();
}

void flood(long lines) {
  std::string batch;
  for (long i = 1; i <= lines; ++i) {
    batch += "line " + std::to_string(i) + "\n";
    if (batch.size() > 4000 || i == lines) {
      writeText(STDOUT_FILENO, batch);
      batch.clear();
    }
  }
}

void fillBigPipe() {
  constexpr int size = 1 << 20;
  if (::fcntl(STDOUT_FILENO, F_SETPIPE_SZ, size) < size) {
    writeText(STDERR_FILENO, "no big pipe\n");
    ::_exit(4);
  }
  std::string lines;
  for (int i = 1; lines.size() + 40 <= size * 3 / 4; ++i) {
    std::string line = "line " + std::to_string(i) + " ";
    line.resize(39, '.');
    lines += line + "\n";
  }
  writeText(STDOUT_FILENO, lines);
  ::_exit(0);
}

// The child outlives the task, holding its standard output, and writes once
// the task has been reaped.
void leaveWriter() {
  const pid_t task = ::getpid();
  if (::fork() == 0) {
    while (::kill(task, 0) == 0 || errno != ESRCH) ::usleep(1000);
    writeText(STDOUT_FILENO, "after the task\n");
    ::_exit(0);
  }
  std::exit(0);
}

void leaveHolder() {
  const pid_t holder = ::fork();
  if (holder == 0) {
    // A pipe's write end reports POLLERR once no reader is left.
    pollfd ends[2] = {{STDOUT_FILENO, 0, 0}, {STDERR_FILENO, 0, 0}};
    const auto until = std::chrono::steady_clock::now() + std::chrono::minutes(1);
    while (std::chrono::steady_clock::now() < until) {
      if (::poll(ends, 2, 100) == 2) break;
    }
    ::_exit(0);
  }
  writeText(STDOUT_FILENO, "holder " + std::to_string(holder) + " of task " +
                               std::to_string(::getpid()) + " left\n");
  for (;;) ::pause();
}

volatile std::sig_atomic_t terminated = 0;
void onTerm(int) { terminated = 1; }

// As a service must: SIGTERM is taken only between requests, and then the
// task ends, leaving what waits in the backlog to the next one.
[[noreturn]] void echo() {
  const auto fds = pelorant::ListenFds();
  if (fds.empty()) std::exit(6);
  ::fcntl(fds[0], F_SETFL, O_NONBLOCK);
  sigset_t term;
  sigemptyset(&term);
  sigaddset(&term, SIGTERM);
  sigset_t between;
  pthread_sigmask(SIG_BLOCK, &term, &between);
  sigdelset(&between, SIGTERM);
  struct sigaction action {};
  action.sa_handler = onTerm;
  sigaction(SIGTERM, &action, nullptr);
  pelorant::Ready();
  for (;;) {
    pollfd listening{fds[0], POLLIN, 0};
    ::ppoll(&listening, 1, nullptr, &between);
    if (terminated != 0) std::exit(0);
    const int client = ::accept4(fds[0], nullptr, nullptr, SOCK_CLOEXEC);
    if (client < 0) continue;
    char line[256];
    const ssize_t n = ::read(client, line, sizeof line);
    writeText(client, std::to_string(::getpid()) + ": " +
                          std::string(line, static_cast<std::size_t>(std::max<ssize_t>(n, 0))));
    ::close(client);
  }
}

// The daemon's region as this process mapped it, from /proc/self/maps.
std::byte* recordRegion() {
  std::ifstream maps("/proc/self/maps");
  for (std::string line; std::getline(maps, line);) {
    if (line.find("/memfd:pelorant-record") == std::string::npos) continue;
    return reinterpret_cast<std::byte*>(std::stoull(line.substr(0, line.find('-')), nullptr, 16));
  }
  return nullptr;
}

void spoilRecordedSteps() {
  namespace record = scrivane::detail::record;
  std::byte* region = recordRegion();
  if (region == nullptr) std::_Exit(5);
  auto* slots = reinterpret_cast<record::Slot*>(region + record::headerBytes);
  // Steps 993 .. 1000 fill slots 0 .. 7 of the ring of 8.
  slots[1].text[3] = '\xff';  // step 994: its text, after tag and length, not UTF-8
  slots[3].length = 60000;    // step 996: longer than its slot
}

[[noreturn]] void recordThenEnd(const std::string& end) {
  const rlimit noCore{0, 0};
  ::setrlimit(RLIMIT_CORE, &noCore);
  if (end == "abort-handled") scrivane::InstallCrashHandler();
  scrivane::LoggersConfig config;
  config.Appenders["out"] = {"console", {}};
  config.Categories["default"] = {"debug", {"out"}};
  config.Categories["flight"] = {"info", {"out"}, 0, 8};
  scrivane::Configure(config);
  auto& flight = scrivane::GetLogger("flight");
  if (end == "kill-burst") {
    std::thread([&flight] {
      for (int step = 1;; ++step) flight.Debug("step %d", step);
    }).detach();
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    ::raise(SIGKILL);
  }
  for (int step = 1; step <= 1000; ++step) flight.Debug("step %d", step);
  if (end == "segv") {
    // The fault's own end, not a sanitizer's report of it.
    std::signal(SIGSEGV, SIG_DFL);
    ::raise(SIGSEGV);
  }
  if (end == "abort" || end == "abort-handled") std::abort();
  if (end == "memory") {
    std::vector<std::vector<char>> held;
    for (;;) held.emplace_back(std::size_t{64} << 20, 'x');
  }
  if (end == "corrupt") spoilRecordedSteps();
  if (end == "fork-kill") {
    const pid_t child = ::fork();
    if (child == 0) {
      for (int step = 1; step <= 20; ++step) flight.Debug("child step %d", step);
      ::_exit(0);
    }
    ::waitpid(child, nullptr, 0);
  }
  if (end == "hang") {
    for (;;) ::pause();
  }
  ::raise(SIGKILL);
  std::_Exit(6);
}

void start(pelorant::Pelorant* g) {
  const std::string m = mode();
  // What a test asks of the tasks launched once the file is there.
  for (const auto& argument : arguments()) {
    const bool fail = argument.starts_with("fail-if=");
    const bool unready = argument.starts_with("unready-if=");
    if ((fail || unready) && ::access(argument.substr(argument.find('=') + 1).c_str(), F_OK) == 0) {
      if (fail) std::exit(4);
      for (;;) ::pause();
    }
    if (argument.starts_with("hold-if=")) {
      const std::string path = argument.substr(8);
      for (int waited = 0; waited < 3000 && ::access(path.c_str(), F_OK) == 0; ++waited) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
      }
    }
    if (argument.starts_with("ready-delay=")) {
      std::this_thread::sleep_for(std::chrono::milliseconds(std::stoll(argument.substr(12))));
    }
  }
  if (m == "print") {
    printBothStreams();
    ::_exit(0);
  }
  if (m == "print-controls") {
    printControls();
    ::_exit(0);
  }
  if (m == "log-levels") logLevels();
  if (m.starts_with("flood=")) {
    flood(std::stol(m.substr(6)));
    return;
  }
  if (m == "big-pipe") fillBigPipe();
  if (m.starts_with("record=")) recordThenEnd(m.substr(7));
  if (m == "close-streams") {
    writeText(STDOUT_FILENO, "closing\n");
    ::close(STDOUT_FILENO);
    ::close(STDERR_FILENO);
    for (;;) std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  if (m == "leave-writer") leaveWriter();
  if (m == "leave-holder") leaveHolder();
  if (m == "orphans-exit") {
    leaveOrphans(*g);
    std::exit(3);
  }
  if (m == "exit") std::exit(3);
  if (m == "complain") {
    writeText(STDERR_FILENO, "problem 1\nproblem 2\nproblem 3\nproblem 4 \x1b[31mred\n");
    ::_exit(1);
  }
  if (m == "exit-later") {
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    std::exit(3);
  }
  if (m == "crash") {
    const rlimit noCore{0, 0};
    ::setrlimit(RLIMIT_CORE, &noCore);
    std::abort();
  }
  if (m == "return") return;
  if (m == "ready-later") std::this_thread::sleep_for(std::chrono::milliseconds(300));
  if (m == "ready" || m == "ready-later") {
    pelorant::Status("starting");
    pelorant::Ready();
    pelorant::Status("serving");
  }
  if (m == "ping" || m.starts_with("stop-pinging")) {
    const rlimit noCore{0, 0};
    ::setrlimit(RLIMIT_CORE, &noCore);
    if (m == "stop-pinging-ignore-abrt") std::signal(SIGABRT, SIG_IGN);
    std::thread([pings = m == "ping" ? -1 : 3]() mutable {
      for (; pings != 0; --pings) {
        pelorant::Notify("WATCHDOG=1");
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
      }
    }).detach();
  }
  if (m == "echo") echo();
  if (m == "shell-ready") {
    ::execl("/bin/sh", "sh", "-c",
            "systemd-notify --ready --status='ready by systemd-notify' && exec sleep 600",
            static_cast<char*>(nullptr));
    std::exit(5);
  }
  if (m == "options") g->Debug("options: verbose=" + std::to_string(*verbose), "name=" + *name);
  if (m == "ignore-term") std::signal(SIGTERM, SIG_IGN);
  if (m == "count-cont") countContinues(*g);
  if (m == "orphans") {
    leaveOrphans(*g);
    return;
  }
  if (m == "double-fork" || m == "new-session" || m == "stubborn-helper") leaveHelper(*g, m);
  if (m == "helper-exit") {
    leaveHelper(*g, m);
    std::exit(3);
  }
  if (m == "sleeper") {
    leaveSleeper(*g);
    std::exit(3);
  }
  if (m == "linger") {
    sigset_t term;
    sigemptyset(&term);
    sigaddset(&term, SIGTERM);
    pthread_sigmask(SIG_BLOCK, &term, nullptr);
    g->Debug("lingering");
    int signal = 0;
    sigwait(&term, &signal);
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    std::exit(0);
  }
  for (;;) {
    g->Debug("alive", ::getpid());
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
}

void stop(pelorant::Pelorant* g) { g->Debug("stop callback ran"); }

// Runs before the initialisers of default priority, the libraries' too.
__attribute__((constructor(101))) void startSlowly(int argc, char** argv, char** /*envp*/) {
  const char* role = std::getenv("_pelorant");
  const bool task = role != nullptr && *role != '\0' && std::string_view(role) != "p_daemon";
  if (task && argc > 1 && std::string_view(argv[1]) == "slow-start") ::usleep(300'000);
}

// The daemon's own outputs for the category "service", where a test asks.
void addServiceOutputs(scrivane::LoggersConfig& config) {
  if (!pelorant::IsDaemon()) return;
  std::vector<std::string> outputs;
  for (const auto& argument : arguments()) {
    if (argument.starts_with("log-file=")) {
      config.Appenders["file"] = {"file", {{"file", argument.substr(9)}, {"time", "microseconds"}}};
      outputs.emplace_back("file");
    } else if (argument.starts_with("journal=")) {
      const auto comma = argument.find(',');
      config.Appenders["journal"] = {
          "journal",
          {{"socket", argument.substr(8, comma - 8)}, {"identifier", argument.substr(comma + 1)}}};
      outputs.emplace_back("journal");
    }
  }
  if (!outputs.empty()) config.Categories["service"] = {"debug", outputs};
}

}  // namespace

int main() {
  scrivane::LoggersConfig config;
  config.Appenders["out"] = {"console", {}};
  config.Categories["default"] = {"debug", {"out"}};
  addServiceOutputs(config);
  scrivane::Configure(config);
  verbose = &pelorant::Options().Bool("v", false, "log more");
  name = &pelorant::Options().String("name", "anon", "a name");
  auto g = pelorant::NewPelorant(start, stop);
  for (const auto& argument : arguments()) {
    if (argument.starts_with("stop-after=")) {
      g->StopTimeout = std::chrono::milliseconds(std::stoll(argument.substr(11)));
    } else if (argument.starts_with("pid-file=")) {
      g->PidFile = argument.substr(9);
    } else if (argument.starts_with("pass=")) {
      g->PassEnvironment = splitAtCommas(argument.substr(5));
    } else if (argument.starts_with("output=")) {
      g->TaskOutput = argument.substr(7);
    } else if (argument.starts_with("backoff=")) {
      const auto comma = argument.find(',');
      g->Backoff = pelorant::RestartBackoff{
          std::chrono::milliseconds(std::stoll(argument.substr(8, comma - 8))),
          std::chrono::milliseconds(std::stoll(argument.substr(comma + 1)))};
    } else if (argument == "notify-socket") {
      g->NotifySocket = true;
    } else if (argument.starts_with("ready-timeout=")) {
      g->ReadyTimeout = std::chrono::milliseconds(std::stoll(argument.substr(14)));
    } else if (argument.starts_with("watchdog=")) {
      g->WatchdogTimeout = std::chrono::milliseconds(std::stoll(argument.substr(9)));
    } else if (argument.starts_with("listen=")) {
      g->Listen.push_back(argument.substr(7));
    } else if (argument == "reload-overlap") {
      g->ReloadOverlap = true;
    } else if (argument == "keep-children") {
      g->KeepTaskChildren = true;
    } else if (argument.starts_with("user=")) {
      g->User = argument.substr(5);
    } else if (argument.starts_with("group=")) {
      g->Group = argument.substr(6);
    } else if (argument.starts_with("limit=")) {
      const auto colon = argument.find(':');
      g->Limits[argument.substr(6, colon - 6)] = argument.substr(colon + 1);
    }
  }
  g->Start();
}
