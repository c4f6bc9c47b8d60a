// Holds a lock on a file until it is killed, as another account might:
//   lock_holder flock PATH   an exclusive flock on a read-only descriptor
//   lock_holder read PATH    a read lock (fcntl) on a read-only descriptor
//   lock_holder write PATH   a write lock (fcntl) on a read-write descriptor
// It prints "locked" once it holds the lock, or exits with status 1.
#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cstdio>
#include <string>

int main(int argc, char** argv) {
  if (argc != 3) return 2;
  const std::string mode = argv[1];
  const bool write = mode == "write";
  const int fd = ::open(argv[2], (write ? O_RDWR : O_RDONLY) | O_CLOEXEC);
  if (fd < 0) return 1;
  struct flock lock {};
  lock.l_type = write ? F_WRLCK : F_RDLCK;
  lock.l_whence = SEEK_SET;
  const bool locked =
      mode == "flock" ? ::flock(fd, LOCK_EX | LOCK_NB) == 0 : ::fcntl(fd, F_OFD_SETLK, &lock) == 0;
  if (!locked) return 1;
  std::printf("locked\n");
  std::fflush(stdout);
  for (;;) ::pause();
}
