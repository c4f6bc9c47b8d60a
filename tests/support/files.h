// Test helpers for files: a temporary directory of a test's own, whole
// files read and written, and a file held locked.
#pragma once

#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <set>
#include <string>
#include <string_view>
#include <system_error>

namespace testing_support {

// A fresh directory under the system's temporary directory, removed with
// all it holds, even what a test made read-only.
class TempDir {
 public:
  explicit TempDir(std::string_view prefix = "scrivane") {
    namespace fs = std::filesystem;
    std::string pattern =
        (fs::canonical(fs::temp_directory_path()) / (std::string(prefix) + "-XXXXXX")).string();
    if (::mkdtemp(pattern.data()) == nullptr) {
      throw std::system_error(errno, std::generic_category(), "mkdtemp");
    }
    path_ = pattern;
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  ~TempDir() {
    namespace fs = std::filesystem;
    std::error_code ignored;
    fs::permissions(path_, fs::perms::owner_all, fs::perm_options::add, ignored);
    for (auto it = fs::recursive_directory_iterator(path_, ignored);
         it != fs::recursive_directory_iterator(); it.increment(ignored)) {
      if (it->is_directory(ignored) && !it->is_symlink(ignored)) {
        fs::permissions(it->path(), fs::perms::owner_all, fs::perm_options::add, ignored);
      }
    }
    fs::remove_all(path_, ignored);
  }

  const std::filesystem::path& path() const { return path_; }
  std::filesystem::path operator/(const std::filesystem::path& name) const { return path_ / name; }

  // The names directly inside, sorted.
  std::set<std::string> entries() const {
    std::set<std::string> names;
    for (const auto& entry : std::filesystem::directory_iterator(path_)) {
      names.insert(entry.path().filename().string());
    }
    return names;
  }

 private:
  std::filesystem::path path_;
};

inline std::string readFile(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

inline void writeFile(const std::filesystem::path& path, std::string_view content) {
  std::ofstream(path, std::ios::binary | std::ios::trunc) << content;
}

// An exclusive open-file-description lock on `path` (made if missing), held
// for the object's lifetime or until release(). A rotating file appender takes
// a shared lock on its "<file>.lock" around each write: holding this one
// holds that writer, so the test decides when it gets on.
class ExclusiveLock {
 public:
  explicit ExclusiveLock(const std::filesystem::path& path)
      : fd_(::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600)) {
    if (fd_ < 0) return;
    struct flock exclusive = whole(F_WRLCK);
    held_ = ::fcntl(fd_, F_OFD_SETLK, &exclusive) == 0;
  }
  ExclusiveLock(const ExclusiveLock&) = delete;
  ExclusiveLock& operator=(const ExclusiveLock&) = delete;
  ~ExclusiveLock() {
    if (fd_ >= 0) ::close(fd_);
  }

  // Whether the file was opened and the lock taken.
  bool held() const { return held_; }
  int fd() const { return fd_; }

  // Lets the writer on; whether the lock was given up.
  bool release() {
    struct flock unlock = whole(F_UNLCK);
    held_ = !(fd_ >= 0 && ::fcntl(fd_, F_OFD_SETLK, &unlock) == 0);
    return !held_;
  }

 private:
  static struct flock whole(short type) {
    struct flock lock {};
    lock.l_type = type;
    lock.l_whence = SEEK_SET;
    return lock;
  }

  int fd_;
  bool held_ = false;
};

}  // namespace testing_support
