// Whole-file locks held by an open file description.
#include "syscommon/file_lock.h"

#include <fcntl.h>

#include <cerrno>

namespace syscommon {

int setWholeFileLock(int fd, short type, bool wait) {
  struct flock lock {};
  lock.l_type = type;
  lock.l_whence = SEEK_SET;
  while (::fcntl(fd, wait ? F_OFD_SETLKW : F_OFD_SETLK, &lock) != 0) {
    if (errno != EINTR) return errno;
  }
  return 0;
}

}  // namespace syscommon
