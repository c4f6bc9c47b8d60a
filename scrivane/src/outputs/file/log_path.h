// Which paths a log file may be opened at, and opening it there.
//
// A log path is walked one element at a time from its starting directory
// (the working directory for a relative path, "/" for an absolute one),
// never following a symbolic link unless root or this process's effective
// user owns it: a program started as root from a directory that another
// account can write must not append to, or create directories at, a place
// of that account's choosing. Missing directories are created (0755 less
// the umask) as the walk goes. The file itself must be a regular file owned
// by root or this process's user (the same owner rule as links); it is
// opened without blocking (a FIFO without a reader fails at once) and
// without becoming a controlling terminal.
#pragma once

#include <string>

#include "syscommon/file_descriptor.h"

namespace scrivane::detail {

struct OpenedLog {
  syscommon::FileDescriptor file;       // open for appending; empty when nothing was opened
  syscommon::FileDescriptor directory;  // the directory holding it (O_PATH)
  std::string name;                     // its name in that directory
  // Why the path was refused, when these rules refused it; empty when it
  // opened, or when the system's open failed (a missing permission, say).
  std::string refusal;
};

// The directory a relative log path starts from: the working directory
// now, even after the process changes it.
syscommon::FileDescriptor openStartDirectory();

// Creates the missing directories and the file (0644 less the umask, never
// truncated) and opens it for appending; a relative path is taken from
// `start`.
OpenedLog openLogPath(int start, const std::string& path);

// Opens (creating it 0600) the lock file `name` in `directory` for reading
// and writing. Refused unless it is a regular file of this process's user,
// with one link and no permission for anyone else: any account that can
// open it can hold a lock on it for ever, and so stall every writer.
syscommon::FileDescriptor openLockFile(int directory, const std::string& name,
                                       std::string& refusal);

}  // namespace scrivane::detail
