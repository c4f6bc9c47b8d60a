// The PID file's whole life: where it lies, how the daemon claims it (a safe
// open, checks of what was opened, a write lock held for life, the record of
// its pid), how any role reads it, and how a master tells its own daemon.
//
// The PID file often lies in a directory that a less privileged account can
// write, while the daemon runs as root, so nothing here follows a symbolic
// link, blocks on what it opens, or writes to anything but a regular file.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <string>
#include <string_view>

#include "processes/process_facts.h"

namespace pelorant::detail {

// The executable's path without the last element's extension, plus ".pid";
// empty (no PID file) when the executable's path is not absolute, as when it
// could not be read.
std::string pidFilePathFor(std::string_view executable);

// A PID file's content as a signed decimal number; 0 for anything else.
int64_t parsePid(std::string_view content);
// The number a PID file records; 0 when the path holds no regular file, the
// file cannot be read, or its content is no number. Never blocks.
int64_t readPidFile(const std::string& path);

// The daemon's claim on its PID file.
struct PidFileClaim {
  enum class Outcome { Held, HeldByAnotherDaemon, Unusable };
  Outcome outcome = Outcome::Unusable;
  syscommon::FileDescriptor file;  // Held: locked for as long as it stays open
  std::string problem;             // Unusable: why, e.g. "it is a FIFO, not a regular file"
  // Held in place of what another account had planted at the path: the
  // line that tells where it was moved, e.g. "found a directory of user
  // 65534 at PATH, moved aside to PATH.planted.RANDOM".
  std::string movedAside;
};
// Opens or creates the PID file, checks that it is a regular file of this
// user or root with one link, takes a write lock on it and records `pid`.
// A read lock of another process (which no daemon takes) does not keep the
// daemon out: the file is replaced by a fresh one that the daemon locks.
// Nor, for root, does whatever another account planted at the path (a
// file, a directory, a link, a FIFO): a fresh file takes its place and it
// is moved aside, never followed or removed. Without root, that is an
// unusable PID file.
PidFileClaim claimPidFile(const std::string& path, pid_t pid);

// Why a daemon could not claim the PID file at `path`, found the way the
// daemon would find it but without creating, locking or writing anything;
// empty when no reason shows.
std::string pidFileProblem(const std::string& path);

// True when process `pid` is this user's daemon for the PID file at `path`:
// it is alive, runs `executable` with this process's effective user, and
// holds the write lock on that file.
bool isDaemonOf(pid_t pid, const std::string& path, const std::string& executable);

}  // namespace pelorant::detail
