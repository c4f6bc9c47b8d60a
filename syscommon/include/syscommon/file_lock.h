// Whole-file locks held by an open file description, and the identity of a
// file: how both libraries tell that a path still names the file they hold.
// Internal to this project, never installed.
#pragma once

#include <sys/stat.h>

namespace syscommon {

// Sets a lock of `type` (F_RDLCK, F_WRLCK or F_UNLCK) on the whole file,
// held by the open file description, so by no other descriptor and not by
// a child. With `wait`, it waits for a conflicting lock to go. 0, or the
// error (EAGAIN when another holds it and `wait` is false).
int setWholeFileLock(int fd, short type, bool wait);

// The same file: same device and inode.
inline bool sameFile(const struct stat& a, const struct stat& b) {
  return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

}  // namespace syscommon
