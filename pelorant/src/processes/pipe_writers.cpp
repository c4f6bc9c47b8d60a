// Finding the writers of a pipe through the descriptor links of /proc.
#include "processes/pipe_writers.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <memory>
#include <string>
#include <string_view>
#include <system_error>

namespace pelorant::detail {
namespace {

// Entries of /proc, processes and their descriptors, looked at in one
// search at most: some tens of milliseconds, however many processes and
// descriptors the system holds.
constexpr std::size_t maxLooks = std::size_t{1} << 16;

// The number a directory entry of /proc names, or 0.
pid_t pidNamed(const char* name) {
  pid_t pid = 0;
  const std::string_view text(name);
  const auto [end, failed] = std::from_chars(text.data(), text.data() + text.size(), pid);
  return failed == std::errc{} && end == text.data() + text.size() ? pid : 0;
}

// Whether one of the descriptors of /proc/PID/fd, open as `fds`, is the pipe
// whose link reads `link`, open for writing: the kernel gives each link the
// access of its descriptor as its permissions. Each link takes one of
// `looksLeft`.
bool holdsForWriting(int fds, std::string_view link, std::size_t& looksLeft) {
  std::unique_ptr<DIR, int (*)(DIR*)> dir(::fdopendir(fds), ::closedir);
  if (!dir) {
    ::close(fds);
    return false;
  }
  char target[64];
  while (looksLeft > 0) {
    const dirent* entry = ::readdir(dir.get());
    if (entry == nullptr) break;
    --looksLeft;
    const ssize_t n = ::readlinkat(::dirfd(dir.get()), entry->d_name, target, sizeof target);
    if (n != static_cast<ssize_t>(link.size()) || link != std::string_view(target, link.size())) {
      continue;
    }
    struct stat st {};
    if (::fstatat(::dirfd(dir.get()), entry->d_name, &st, AT_SYMLINK_NOFOLLOW) == 0 &&
        (st.st_mode & S_IWUSR) != 0) {
      return true;
    }
  }
  return false;
}

}  // namespace

std::vector<pid_t> writersOfPipe(int readEnd) {
  std::vector<pid_t> writers;
  struct stat pipe {};
  if (::fstat(readEnd, &pipe) != 0 || !S_ISFIFO(pipe.st_mode)) return writers;
  const std::string link = "pipe:[" + std::to_string(pipe.st_ino) + "]";
  std::unique_ptr<DIR, int (*)(DIR*)> proc(::opendir("/proc"), ::closedir);
  if (!proc) return writers;
  const pid_t self = ::getpid();
  std::size_t looksLeft = maxLooks;
  while (looksLeft > 0) {
    const dirent* entry = ::readdir(proc.get());
    if (entry == nullptr) break;
    --looksLeft;
    const pid_t pid = pidNamed(entry->d_name);
    if (pid == 0 || pid == self) continue;
    const std::string fdPath = std::string(entry->d_name) + "/fd";
    const int fds = ::openat(::dirfd(proc.get()), fdPath.c_str(),
                             O_RDONLY | O_DIRECTORY | O_CLOEXEC | O_NOFOLLOW);
    if (fds >= 0 && holdsForWriting(fds, link, looksLeft)) writers.push_back(pid);
  }
  std::ranges::sort(writers);
  return writers;
}

}  // namespace pelorant::detail
