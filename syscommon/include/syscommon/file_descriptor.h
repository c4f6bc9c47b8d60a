// Owned descriptors, whole writes to them and the system's words for an
// error: the system helpers both libraries are built on. Internal to this
// project, never installed.
#pragma once

#include <string>
#include <string_view>
#include <utility>

namespace syscommon {

// Owns one open descriptor; -1 when empty.
class FileDescriptor {
 public:
  FileDescriptor() = default;
  explicit FileDescriptor(int fd) : fd_(fd) {}
  FileDescriptor(FileDescriptor&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  FileDescriptor& operator=(FileDescriptor&& other) noexcept {
    if (this != &other) reset(std::exchange(other.fd_, -1));
    return *this;
  }
  ~FileDescriptor() { reset(); }

  int get() const { return fd_; }
  explicit operator bool() const { return fd_ >= 0; }
  void reset(int fd = -1);

 private:
  int fd_ = -1;
};

// Writes all of `data`, going on after partial and interrupted writes, and
// waiting on a non-blocking descriptor until it takes more. False when the
// descriptor fails; what was written stays written.
bool writeAll(int fd, std::string_view data);

// The system's message for an errno value: "No such file or directory".
std::string systemMessage(int error);

}  // namespace syscommon
