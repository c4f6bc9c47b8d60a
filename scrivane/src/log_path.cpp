// Opening a log file's path without following links or blocking, making the
// directories it lacks.
#include "log_path.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <optional>
#include <string_view>
#include <system_error>
#include <utility>
#include <vector>

namespace scrivane::detail {
namespace {

constexpr int directoryFlags = O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;
constexpr int logFlags =
    O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC | O_NOCTTY | O_NONBLOCK | O_NOFOLLOW;

int openRetrying(int directory, const char* name, int flags, mode_t mode = 0) {
  int fd = -1;
  do {
    fd = ::openat(directory, name, flags, mode);
  } while (fd < 0 && errno == EINTR);
  return fd;
}

std::vector<std::string_view> elementsOf(std::string_view path) {
  std::vector<std::string_view> elements;
  while (!path.empty()) {
    const auto slash = path.find('/');
    const std::string_view element = path.substr(0, slash);
    if (!element.empty()) elements.push_back(element);
    if (slash == std::string_view::npos) break;
    path.remove_prefix(slash + 1);
  }
  return elements;
}

std::optional<std::string> linkTarget(int directory, const std::string& name) {
  std::string target(256, '\0');
  for (;;) {
    const ssize_t length = ::readlinkat(directory, name.c_str(), target.data(), target.size());
    if (length < 0) return std::nullopt;
    if (static_cast<std::size_t>(length) < target.size()) {
      target.resize(static_cast<std::size_t>(length));
      return target;
    }
    target.resize(target.size() * 2);
  }
}

// One walk over a path and the targets of the links it follows.
class PathWalk {
 public:
  struct Location {
    FileDescriptor directory;
    std::string name;  // empty when the path names the directory itself
  };

  // The directory holding the last element of `path`, walked from
  // `from` (or from "/" when the path is absolute), and that element.
  std::optional<Location> locate(int from, std::string_view path) {
    FileDescriptor directory(openRetrying(path.starts_with('/') ? AT_FDCWD : from,
                                          path.starts_with('/') ? "/" : ".", directoryFlags));
    if (!directory) return std::nullopt;
    auto elements = elementsOf(path);
    if (elements.empty()) return Location{std::move(directory), {}};
    const std::string last(elements.back());
    elements.pop_back();
    for (const auto element : elements) {
      auto next = enter(directory.get(), std::string(element));
      if (!next) return std::nullopt;
      directory = std::move(*next);
    }
    return Location{std::move(directory), last};
  }

  // The file at `path`, opened for appending.
  OpenedLog openFile(int start, const std::string& path) {
    OpenedLog opened;
    if (path.ends_with('/')) {
      refuse(path, "is a directory");
      opened.refusal = refusal_;
      return opened;
    }
    auto location = locate(start, path);
    while (location && refusal_.empty()) {
      if (location->name.empty()) {
        refuse(path, "is a directory");
        break;
      }
      Entry entry = look(location->directory.get(), location->name);
      if (entry.kind == Entry::Link) {
        location = std::move(entry.target);
        continue;
      }
      if (entry.kind == Entry::Failed) break;
      FileDescriptor file(openRetrying(location->directory.get(), location->name.c_str(),
                                       logFlags, 0644));
      // A link planted between the look and the open: look again.
      if (!file && errno == ELOOP && linksLeft_-- > 0) continue;
      if (!file && errno == ENXIO) {
        refuse(location->name, "is a FIFO without a reader, a socket or a device");
      }
      if (!file && errno == EISDIR) refuse(location->name, "is a directory");
      if (!file) break;
      struct stat status {};
      if (::fstat(file.get(), &status) != 0) break;
      if (!S_ISREG(status.st_mode)) {
        refuse(location->name, "is not a regular file");
        break;
      }
      // Another account's file, even one it let us write, is its to read
      // and truncate: a sticky log directory lets it plant one.
      if (status.st_uid != 0 && status.st_uid != ::geteuid()) {
        refuse(location->name, "is owned by uid " + std::to_string(status.st_uid) +
                                   ", neither root nor this process's user");
        break;
      }
      const int flags = ::fcntl(file.get(), F_GETFL);
      if (flags < 0 || ::fcntl(file.get(), F_SETFL, flags & ~O_NONBLOCK) != 0) break;
      opened.file = std::move(file);
      opened.directory = std::move(location->directory);
      opened.name = std::move(location->name);
      break;
    }
    opened.refusal = refusal_;
    return opened;
  }

 private:
  struct Entry {
    enum Kind { Missing, Present, Link, Failed } kind;
    std::optional<Location> target;  // where a link that may be followed leads
  };

  // The directory `name` in `directory`, made when it is missing.
  std::optional<FileDescriptor> enter(int directory, const std::string& name) {
    if (name != "." && name != "..") {
      Entry entry = look(directory, name);
      if (entry.kind == Entry::Failed) return std::nullopt;
      if (entry.kind == Entry::Link) {
        if (entry.target->name.empty()) return std::move(entry.target->directory);
        return enter(entry.target->directory.get(), entry.target->name);
      }
      if (entry.kind == Entry::Missing && ::mkdirat(directory, name.c_str(), 0755) != 0 &&
          errno != EEXIST) {
        return std::nullopt;
      }
    }
    FileDescriptor next(openRetrying(directory, name.c_str(), directoryFlags));
    if (!next) return std::nullopt;
    return next;
  }

  // What `name` in `directory` is; for a link that may be followed, where
  // it leads. A link that may not be followed fails with a refusal.
  Entry look(int directory, const std::string& name) {
    struct stat status {};
    if (::fstatat(directory, name.c_str(), &status, AT_SYMLINK_NOFOLLOW) != 0) {
      return {errno == ENOENT ? Entry::Missing : Entry::Failed, {}};
    }
    if (!S_ISLNK(status.st_mode)) return {Entry::Present, {}};
    if (status.st_uid != 0 && status.st_uid != ::geteuid()) {
      refuse(name, "is a symbolic link owned by uid " + std::to_string(status.st_uid) +
                       ", neither root nor this process's user");
      return {Entry::Failed, {}};
    }
    if (linksLeft_-- <= 0) {
      refuse(name, "leads through too many symbolic links");
      return {Entry::Failed, {}};
    }
    const auto target = linkTarget(directory, name);
    if (!target) return {Entry::Failed, {}};
    auto location = locate(directory, *target);
    if (!location) return {Entry::Failed, {}};
    return {Entry::Link, std::move(location)};
  }

  void refuse(const std::string& element, const std::string& why) {
    if (refusal_.empty()) refusal_ = '"' + element + "\" " + why;
  }

  int linksLeft_ = 40;  // as many as the kernel follows in one lookup
  std::string refusal_;
};

}  // namespace

FileDescriptor openStartDirectory() {
  return FileDescriptor(openRetrying(AT_FDCWD, ".", directoryFlags));
}

OpenedLog openLogPath(int start, const std::string& path) {
  if (path.empty()) return {};
  return PathWalk().openFile(start, path);
}

FileDescriptor openLockFile(int directory, const std::string& name,
                            std::string& refusal) {
  FileDescriptor lock(openRetrying(
      directory, name.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOCTTY | O_NONBLOCK | O_NOFOLLOW,
      0600));
  if (!lock) {
    refusal = '"' + name + "\" cannot be opened: " + std::system_category().message(errno);
    return {};
  }
  struct stat status {};
  if (::fstat(lock.get(), &status) != 0 || !S_ISREG(status.st_mode) ||
      status.st_uid != ::geteuid() || status.st_nlink != 1 || (status.st_mode & 077) != 0) {
    refusal = '"' + name +
              "\" is not a regular file of this process's user, with one link, that "
              "nobody else may open";
    return {};
  }
  return lock;
}

}  // namespace scrivane::detail
