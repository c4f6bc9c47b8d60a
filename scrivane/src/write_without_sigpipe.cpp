// Writes that a reader who has gone cannot turn into SIGPIPE.
#include "write_without_sigpipe.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <ctime>

#include "syscommon/file_descriptor.h"

namespace scrivane::detail {

bool canRaiseSigpipe(int fd) {
  struct stat status {};
  if (::fstat(fd, &status) != 0) return false;
  return S_ISFIFO(status.st_mode) || S_ISSOCK(status.st_mode);
}

bool writeAllWithoutSigpipe(int fd, std::string_view data) {
  sigset_t brokenPipe;
  sigemptyset(&brokenPipe);
  sigaddset(&brokenPipe, SIGPIPE);
  sigset_t previous;
  ::pthread_sigmask(SIG_BLOCK, &brokenPipe, &previous);
  const bool wasBlocked = sigismember(&previous, SIGPIPE) == 1;
  // Unblocked, a pending SIGPIPE would have been delivered already.
  bool pendingBefore = false;
  if (wasBlocked) {
    sigset_t pending;
    pendingBefore = ::sigpending(&pending) == 0 && sigismember(&pending, SIGPIPE) == 1;
  }

  const bool written = syscommon::writeAll(fd, data);
  const int error = errno;
  // Only a failed write with EPIPE raises the signal.
  if (!written && error == EPIPE && !pendingBefore) {
    const timespec now{};
    while (::sigtimedwait(&brokenPipe, nullptr, &now) < 0 && errno == EINTR) {
    }
  }
  if (!wasBlocked) ::pthread_sigmask(SIG_SETMASK, &previous, nullptr);
  errno = error;
  return written;
}

}  // namespace scrivane::detail
