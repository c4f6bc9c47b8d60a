// Descriptors and writing to them.
#pragma once

#include <string_view>
#include <utility>

namespace scrivane::detail {

// Owns one open descriptor; -1 when empty.
class FileDescriptor {
 public:
  FileDescriptor() = default;
  explicit FileDescriptor(int fd) : fd_(fd) {}
  FileDescriptor(FileDescriptor&& other) noexcept
      : fd_(std::exchange(other.fd_, -1)) {}
  FileDescriptor& operator=(FileDescriptor&& other) noexcept {
    reset(std::exchange(other.fd_, -1));
    return *this;
  }
  ~FileDescriptor() { reset(); }

  int get() const { return fd_; }
  explicit operator bool() const { return fd_ >= 0; }
  void reset(int fd = -1);

 private:
  int fd_ = -1;
};

// Writes all of `data`, going on after partial and interrupted writes.
// False when the descriptor fails; what was written stays written.
bool writeAll(int fd, std::string_view data);

// Whether a write to `fd` can raise SIGPIPE: the descriptor is a pipe or a
// socket.
bool canRaiseSigpipe(int fd);

// writeAll, without letting the SIGPIPE of a closed reader reach the
// process: the signal is blocked in this thread during the write, and one
// that the write left pending is taken unless one was pending before. The
// thread's signal mask is restored; errno tells the write's error.
bool writeAllWithoutSigpipe(int fd, std::string_view data);

}  // namespace scrivane::detail
