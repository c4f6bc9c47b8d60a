// The operating-system facts and operations the roles are built from.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "pelorant/pelorant.h"

namespace pelorant::detail {

// An owned file descriptor.
class FileDescriptor {
 public:
  FileDescriptor() = default;
  explicit FileDescriptor(int fd) : fd_(fd) {}
  FileDescriptor(FileDescriptor&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  FileDescriptor& operator=(FileDescriptor&& other) noexcept;
  ~FileDescriptor();
  int get() const { return fd_; }
  explicit operator bool() const { return fd_ >= 0; }

 private:
  int fd_ = -1;
};

// The target of /proc/PID/exe (self when pid is 0) with a trailing
// " (deleted)" removed, read anew at each call; empty when unreadable.
std::string executablePath(pid_t pid = 0);

// The executable's path without the last element's extension, plus ".pid".
std::string pidFilePathFor(std::string_view executable);

// A PID file's content as a signed decimal number; 0 for anything else.
int64_t parsePid(std::string_view content);
int64_t readPidFile(const std::string& path);

// True when process `pid` holds an exclusive flock on the file at `path`
// through one of its descriptors.
bool holdsExclusiveLock(pid_t pid, const std::string& path);

// The PID file opened and locked for the daemon's life.
struct PidFileLock {
  FileDescriptor file;   // invalid when the file could not be opened
  bool lockedByOther = false;
};
PidFileLock lockPidFile(const std::string& path);
void recordPid(const FileDescriptor& file, pid_t pid);

// This process's argument vector, program name first.
std::vector<std::string> commandLine();

std::string joinArguments(std::span<const std::string> arguments);
std::vector<std::string> splitArguments(std::string_view joined);

// Standard streams of a launched process: all three on the null device, or
// input on the null device and output and error shared with the parent.
enum class Streams { NullDevice, SharedOutput };

struct SpawnResult {
  pid_t pid = 0;
  int error = 0;  // errno of a failed launch
};
// Launches `command` with exactly its environment, every signal at its
// default disposition and unblocked, and no descriptor but 0, 1 and 2.
SpawnResult spawn(const Command& command, Streams streams);

// Opens the null device in place of a closed standard stream.
void openMissingStandardStreams();

// Writes the whole text, going on after partial and interrupted writes.
void writeAll(int fd, std::string_view text);

}  // namespace pelorant::detail
