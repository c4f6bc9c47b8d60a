// Opening a log file's path without following links or blocking, making the
// directories it lacks.
#include "outputs/file/log_path.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>
#include <utility>

#include "syscommon/path_trust.h"

namespace scrivane::detail {
namespace {

constexpr int directoryFlags = O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;
constexpr int logFlags =
    O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC | O_NOCTTY | O_NONBLOCK | O_NOFOLLOW;

// Links of root or this user are followed; directories are made as needed
// and are not otherwise checked: a log directory may be one others write.
constexpr syscommon::WalkRules walkRules{
    .followOwnLinks = true, .makeDirectories = true, .quoteNames = true};
// The log file: another account's file, even one it let us write, is its
// to read and truncate, and a sticky log directory lets it plant one.
constexpr syscommon::FileRule logRule{.owner = syscommon::Owner::ThisUserOrRoot};
// The lock file: any account that can open it can hold a lock on it for
// ever, and so stall every writer.
constexpr syscommon::FileRule lockRule{
    .owner = syscommon::Owner::ThisUserOnly, .noOtherAccess = true, .oneLink = true};

std::string quoted(const std::string& name) { return '"' + name + '"'; }

}  // namespace

syscommon::FileDescriptor openStartDirectory() {
  return syscommon::FileDescriptor(syscommon::openAt(AT_FDCWD, ".", directoryFlags));
}

OpenedLog openLogPath(int start, const std::string& path) {
  OpenedLog opened;
  if (path.empty()) return opened;
  if (path.ends_with('/')) {
    opened.refusal = quoted(path) + " is a directory";
    return opened;
  }
  // A link planted between the walk's look and the open: walk again.
  for (int attempt = 0; attempt < 8; ++attempt) {
    syscommon::Walked walked = syscommon::walkPath(start, path, walkRules);
    if (!walked.refusal.empty() || walked.error != 0) {
      opened.refusal = std::move(walked.refusal);
      return opened;
    }
    if (walked.name.empty()) {
      opened.refusal = quoted(path) + " is a directory";
      return opened;
    }
    const std::string name = quoted(walked.name);
    syscommon::FileDescriptor file(
        syscommon::openAt(walked.directory.get(), walked.name.c_str(), logFlags, 0644));
    if (!file && errno == ELOOP) continue;
    if (!file && errno == ENXIO) {
      opened.refusal = name + " is a FIFO without a reader, a socket or a device";
    }
    if (!file && errno == EISDIR) opened.refusal = name + " is a directory";
    if (!file) return opened;
    struct stat status {};
    if (::fstat(file.get(), &status) != 0) return opened;
    opened.refusal = syscommon::ruleProblem(name, status, logRule);
    if (!opened.refusal.empty()) return opened;
    const int flags = ::fcntl(file.get(), F_GETFL);
    if (flags < 0 || ::fcntl(file.get(), F_SETFL, flags & ~O_NONBLOCK) != 0) return opened;
    opened.file = std::move(file);
    opened.directory = std::move(walked.directory);
    opened.name = std::move(walked.name);
    return opened;
  }
  opened.refusal = quoted(path) + " kept changing while it was opened";
  return opened;
}

syscommon::FileDescriptor openLockFile(int directory, const std::string& name,
                                       std::string& refusal) {
  syscommon::FileDescriptor lock(
      syscommon::openAt(directory, name.c_str(),
                        O_RDWR | O_CREAT | O_CLOEXEC | O_NOCTTY | O_NONBLOCK | O_NOFOLLOW, 0600));
  if (!lock) {
    refusal = quoted(name) + " cannot be opened: " + std::system_category().message(errno);
    return {};
  }
  struct stat status {};
  if (::fstat(lock.get(), &status) != 0) {
    refusal = quoted(name) + " cannot be looked at: " + std::system_category().message(errno);
    return {};
  }
  refusal = syscommon::ruleProblem(quoted(name), status, lockRule);
  if (!refusal.empty()) return {};
  return lock;
}

}  // namespace scrivane::detail
