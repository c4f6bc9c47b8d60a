// Reading what /proc tells of a process, and process handles.
#include "processes/process_facts.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <charconv>
#include <csignal>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>

namespace pelorant::detail {

namespace {

// Reads a process's state from its files under /proc and parses the text by hand, giving an empty
// result when a file cannot be read or does not parse. Each call reads afresh, so two calls on one
// pid may see different processes if it was reused in between; the start time from processFacts()
// tells them apart, and a handle from openProcess() pins one of them. childrenOf() prefers the
// kernel's own child lists and falls back to going through processIds(), checking each candidate
// with processFacts() either way.
std::string procPath(pid_t pid, std::string_view entry) {
  std::string path = "/proc/";
  path += pid == 0 ? std::string("self") : std::to_string(pid);
  path += '/';
  path += entry;
  return path;
}

}  // namespace

std::string executablePath(pid_t pid, int* error) {
  auto target = syscommon::readLink(AT_FDCWD, procPath(pid, "exe"));
  if (!target) {
    if (error != nullptr) *error = errno;
    return {};
  }
  constexpr std::string_view deleted = " (deleted)";
  // The kernel appends this once the executable's file is unlinked; with it removed, the path
  // still compares equal to the one the process was started from.
  if (target->ends_with(deleted)) target->resize(target->size() - deleted.size());
  return std::move(*target);
}

std::vector<std::string> commandLine() {
  // No process is started with more than the system's limit of arguments.
  const auto limit = static_cast<std::size_t>(std::max(::sysconf(_SC_ARG_MAX), 4096L)) + 1;
  const syscommon::FileDescriptor file(::open("/proc/self/cmdline", O_RDONLY | O_CLOEXEC));
  const auto content = file ? syscommon::readAtMost(file.get(), limit) : std::nullopt;
  std::vector<std::string> arguments;
  if (!content) return arguments;
  std::string_view rest = *content;
  // Each argument ends in a NUL, so empty ones survive: "a", NUL, NUL, "b", NUL gives "a", "" and
  // "b".
  while (!rest.empty()) {
    const auto end = rest.find('\0');
    arguments.emplace_back(rest.substr(0, end));
    if (end == std::string_view::npos) break;
    rest.remove_prefix(end + 1);
  }
  return arguments;
}

std::optional<ProcessFacts> processFacts(pid_t pid) {
  // procPath() turns 0 into "self", so without this check pid 0 would report this process's own
  // facts.
  if (pid < 1) return {};
  // Read and parsed without streams, which the daemon otherwise never
  // loads: it reads this for its own start.
  const auto content = syscommon::readSmallFile(procPath(pid, "stat"), 4096);
  if (!content) return {};
  // "PID (COMMAND) STATE PPID ...": the command may hold blanks and
  // parentheses, so the fields are counted from its last ")". The start
  // time, in clock ticks since boot, is field 22.
  std::string_view rest = content->text;
  const auto close = rest.rfind(')');
  if (close == std::string_view::npos) return {};
  rest.remove_prefix(close + 1);
  // Takes the next field off the front of `rest`, or gives an empty one at the end. An empty field
  // makes from_chars fail below, so a line that is too short yields no facts rather than zeros.
  const auto nextField = [&rest]() {
    const auto begin = rest.find_first_not_of(' ');
    if (begin == std::string_view::npos) return std::string_view();
    rest.remove_prefix(begin);
    const auto field = rest.substr(0, rest.find_first_of(" \n"));
    rest.remove_prefix(field.size());
    return field;
  };
  ProcessFacts facts;
  const auto state = nextField();
  const auto parent = nextField();
  if (state.size() != 1) return {};
  facts.state = state[0];
  unsigned long long startTicks = 0;
  // State and parent were fields 3 and 4; skipping 5 to 21 leaves field 22 next.
  for (int field = 5; field < 22; ++field) nextField();
  const auto start = nextField();
  if (std::from_chars(parent.data(), parent.data() + parent.size(), facts.parent).ec !=
          std::errc{} ||
      std::from_chars(start.data(), start.data() + start.size(), startTicks).ec != std::errc{}) {
    return {};
  }
  facts.startTicks = startTicks;
  return facts;
}

std::chrono::milliseconds sinceBoot() {
  timespec boot{};
  ::clock_gettime(CLOCK_BOOTTIME, &boot);
  return std::chrono::milliseconds(static_cast<long long>(boot.tv_sec) * 1000 +
                                   boot.tv_nsec / 1'000'000);
}

std::chrono::milliseconds uptimeAt(const ProcessFacts& facts, std::chrono::milliseconds now) {
  const auto ticks = static_cast<long long>(::sysconf(_SC_CLK_TCK));
  // Multiplying before dividing keeps the fraction of a second: at 100 ticks a second, 12345 ticks
  // are 123450 ms, so at a `now` of 125000 ms the process has run 1550 ms.
  return now - std::chrono::milliseconds(static_cast<long long>(facts.startTicks) * 1000 / ticks);
}

namespace {

// The children the kernel lists for each thread of `parent`, where it keeps
// such lists: far cheaper than a scan of /proc.
std::optional<std::vector<pid_t>> listedChildrenOf(pid_t parent) {
  std::vector<pid_t> children;
  std::error_code error;
  // Tells "no children" from "no lists": one readable file, even an empty one, gives an empty
  // vector, while none gives nullopt and sends childrenOf() to the scan.
  bool listed = false;
  for (const auto& thread : std::filesystem::directory_iterator(procPath(parent, "task"), error)) {
    const auto content = syscommon::readSmallFile(thread.path().string() + "/children", 65536);
    if (!content) continue;
    listed = true;
    std::string_view rest = content->text;
    for (;;) {
      // At the end of the text find_first_not_of gives npos, which min() cuts to the size left;
      // `rest` is then empty, from_chars fails and the loop ends.
      rest.remove_prefix(std::min(rest.find_first_not_of(' '), rest.size()));
      pid_t child = 0;
      const auto [end, failed] = std::from_chars(rest.data(), rest.data() + rest.size(), child);
      if (failed != std::errc{}) break;
      children.push_back(child);
      rest.remove_prefix(static_cast<std::size_t>(end - rest.data()));
    }
  }
  if (!listed) return std::nullopt;
  return children;
}

}  // namespace

std::vector<pid_t> childrenOf(pid_t parent) {
  // A pid may have ended, or been reused, since it was listed, so its parent and state are read
  // again before it counts as a live child.
  const auto isLiveChild = [parent](pid_t pid) {
    const auto facts = processFacts(pid);
    return facts && facts->parent == parent && facts->state != 'Z';
  };
  std::vector<pid_t> children;
  if (const auto listed = listedChildrenOf(parent)) {
    std::copy_if(listed->begin(), listed->end(), std::back_inserter(children), isLiveChild);
    return children;
  }
  std::ranges::copy_if(processIds(), std::back_inserter(children), isLiveChild);
  return children;
}

std::vector<pid_t> processIds() {
  std::vector<pid_t> pids;
  std::error_code error;
  // With `error` given, a /proc that cannot be opened makes an empty range instead of throwing.
  for (const auto& entry : std::filesystem::directory_iterator("/proc", error)) {
    const std::string name = entry.path().filename().string();
    pid_t pid = 0;
    const auto [end, failed] = std::from_chars(name.data(), name.data() + name.size(), pid);
    // The number must reach the end of the name, which leaves out "self" and names that merely
    // start with digits.
    if (failed == std::errc{} && end == name.data() + name.size()) pids.push_back(pid);
  }
  return pids;
}

std::string environmentPrefix(std::span<const std::string> entries) {
  std::string prefix;
  // The NUL after each entry, the last one too, makes the comparison cover whole entries: "A=1"
  // does not match an environment that begins with "A=12".
  for (const auto& entry : entries) prefix.append(entry).push_back('\0');
  return prefix;
}

bool environmentBeginsWith(pid_t pid, std::string_view prefix) {
  const syscommon::FileDescriptor file(
      ::open(procPath(pid, "environ").c_str(), O_RDONLY | O_CLOEXEC));
  std::array<char, 512> start{};
  // A prefix longer than the buffer takes the allocating read; a file that did not open comes this
  // way too and gives false.
  if (!file || prefix.size() > start.size()) {
    const auto content = file ? syscommon::readAtMost(file.get(), prefix.size()) : std::nullopt;
    return content && *content == prefix;
  }
  // The marks of a task fit a small buffer: no allocation for each process
  // a search looks at.
  ssize_t got = -1;
  do {
    got = ::pread(file.get(), start.data(), prefix.size(), 0);
  } while (got < 0 && errno == EINTR);
  // An environment shorter than the prefix gives a smaller count, and a failed read -1; both are a
  // mismatch.
  return got == static_cast<ssize_t>(prefix.size()) &&
         std::string_view(start.data(), prefix.size()) == prefix;
}

bool environmentHolds(pid_t pid, std::string_view entry) {
  // No process is started with a larger environment than the system takes.
  const auto limit = static_cast<std::size_t>(std::max(::sysconf(_SC_ARG_MAX), 4096L)) + 1;
  const syscommon::FileDescriptor file(
      ::open(procPath(pid, "environ").c_str(), O_RDONLY | O_CLOEXEC));
  const auto content = file ? syscommon::readAtMost(file.get(), limit) : std::nullopt;
  if (!content) return false;
  std::string_view rest = *content;
  while (!rest.empty()) {
    const auto end = rest.find('\0');
    // Whole entries are compared, so "A=1" is found neither in "A=12" nor in "BA=1".
    if (rest.substr(0, end) == entry) return true;
    if (end == std::string_view::npos) break;
    rest.remove_prefix(end + 1);
  }
  return false;
}

std::optional<uid_t> effectiveUserOf(pid_t pid) {
  const auto status = syscommon::readSmallFile(procPath(pid, "status"), 16384);
  if (!status) return std::nullopt;
  // "Uid:\treal\teffective\tsaved\tfilesystem"
  const auto at = status->text.find("\nUid:");
  unsigned long real = 0;
  unsigned long effective = 0;
  // The newline in the search ties "Uid:" to the start of a line, so a process name holding that
  // text is not taken for it; `at + 1` steps over it again.
  if (at == std::string::npos ||
      std::sscanf(status->text.c_str() + at + 1, "Uid: %lu %lu", &real, &effective) != 2) {
    return std::nullopt;
  }
  return static_cast<uid_t>(effective);
}

// Take the handle before reading the facts, and afterwards check that it has not ended, as
// findLeftoverTasks() does. Facts read from /proc by pid then belong to the process held.
syscommon::FileDescriptor openProcess(pid_t pid) {
  return syscommon::FileDescriptor(static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)));
}

bool sendSignal(const syscommon::FileDescriptor& process, pid_t pid, int signal) {
  if (process) return ::syscall(SYS_pidfd_send_signal, process.get(), signal, nullptr, 0) == 0;
  // Without a handle the signal goes to whichever process has the pid now. kill() takes 0 and
  // negative numbers as process groups, so `pid` must be positive.
  return ::kill(pid, signal) == 0;
}

std::optional<uint64_t> oomKillsSoFar() {
  std::ifstream vmstat("/proc/vmstat");
  std::string name;
  uint64_t count = 0;
  // The file is pairs of a name and a number. The count is for the whole system, so a rise between
  // two calls does not tell which process was killed.
  while (vmstat >> name >> count) {
    if (name == "oom_kill") return count;
  }
  return std::nullopt;
}

}  // namespace pelorant::detail
