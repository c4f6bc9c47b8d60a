// The trust check of the executable: a root daemon relaunches its task from
// a file, and a file that another account could replace would run as root.
#include "trusted_program.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

namespace pelorant::detail {
namespace {

constexpr int stepFlags = O_PATH | O_NOFOLLOW | O_CLOEXEC;

std::string ownerProblem(const std::string& what, const struct stat& status) {
  if (status.st_uid == 0 || status.st_uid == ::geteuid()) return {};
  return what + " is owned by user " + std::to_string(status.st_uid) +
         ", neither this user nor root";
}

// Why the directory at `where` lets another account replace what it holds.
std::string directoryProblem(const std::string& where, const struct stat& status) {
  if (S_ISLNK(status.st_mode)) return where + " is a symbolic link, not a directory";
  if (!S_ISDIR(status.st_mode)) return where + " is not a directory";
  if (auto owner = ownerProblem("the directory " + where, status); !owner.empty()) return owner;
  if ((status.st_mode & (S_IWGRP | S_IWOTH)) != 0 && (status.st_mode & S_ISVTX) == 0) {
    return "the directory " + where + " is writable by other accounts and not sticky";
  }
  return {};
}

std::string fileProblem(const struct stat& status) {
  if (S_ISLNK(status.st_mode)) return "it is a symbolic link";
  if (!S_ISREG(status.st_mode)) return "it is not a regular file";
  if (auto owner = ownerProblem("it", status); !owner.empty()) return owner;
  if ((status.st_mode & (S_IWGRP | S_IWOTH)) != 0) return "it is writable by other accounts";
  return {};
}

TrustedProgram untrusted(std::string problem) { return {FileDescriptor(), std::move(problem), 0}; }

}  // namespace

TrustedProgram openTrustedProgram(const std::string& path) {
  if (!path.starts_with('/')) return untrusted("its path is not absolute");
  FileDescriptor at(::open("/", stepFlags | O_DIRECTORY));
  std::string where = "/";
  std::string_view rest = std::string_view(path).substr(1);
  for (;;) {
    struct stat status {};
    if (!at || ::fstat(at.get(), &status) != 0) {
      const int error = errno;
      TrustedProgram unopened = untrusted("cannot open " + where + ": " + systemMessage(error));
      unopened.error = error;
      return unopened;
    }
    if (rest.empty()) {
      // `at` is the file itself.
      if (auto problem = fileProblem(status); !problem.empty()) return untrusted(problem);
      return {std::move(at), {}};
    }
    if (auto problem = directoryProblem(where, status); !problem.empty()) return untrusted(problem);
    const auto slash = rest.find('/');
    const std::string name(rest.substr(0, slash));
    rest = slash == std::string_view::npos ? std::string_view() : rest.substr(slash + 1);
    if (name.empty() || name == "." || name == "..") return untrusted("its path is not canonical");
    at = FileDescriptor(::openat(at.get(), name.c_str(), stepFlags));
    where += (where.ends_with('/') ? "" : "/") + name;
  }
}

FileDescriptor openOwnProgram() {
  return FileDescriptor(::open("/proc/self/exe", O_PATH | O_CLOEXEC));
}

}  // namespace pelorant::detail
