// The rules for files at paths another account may control.
#include "syscommon/path_trust.h"

#include <fcntl.h>
#include <stdio.h>
#include <sys/random.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdint>
#include <deque>
#include <system_error>
#include <utility>
#include <vector>

namespace syscommon {
namespace {

// An empty answer means the owner passes. ruleProblem and directoryProblem keep the same
// convention, so a caller tests for empty text and otherwise has a sentence ready to show.
std::string ownerProblem(std::string_view subject, uid_t owner, Owner rule) {
  if (ownedAs(owner, rule)) return {};
  return std::string(subject) + " is owned by user " + std::to_string(owner) +
         (rule == Owner::ThisUserOrRoot ? ", neither this user nor root" : ", not this user");
}

// 64 random bits in hex: a name no one can hold in advance.
std::string randomSuffix() {
  std::array<uint8_t, 8> bytes{};
  std::size_t got = 0;
  while (got < bytes.size()) {
    // A call may deliver fewer bytes than asked for, so each round asks only for the rest, behind
    // what has already arrived.
    const ssize_t n = ::getrandom(bytes.data() + got, bytes.size() - got, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    got += static_cast<std::size_t>(n);
  }
  constexpr char digits[] = "0123456789abcdef";
  std::string text;
  for (const uint8_t byte : bytes) {
    // High half first, two digits a byte: 0x3A becomes "3a", and eight bytes make 16 characters.
    text += digits[byte >> 4];
    text += digits[byte & 0xF];
  }
  return text;
}

// Empty pieces are dropped, so "/srv//app/" gives "srv" and "app", and "/" gives nothing. "." and
// ".." are kept for the walk to interpret.
std::vector<std::string> elementsOf(std::string_view path) {
  std::vector<std::string> elements;
  while (!path.empty()) {
    const auto slash = path.find('/');
    const std::string_view element = path.substr(0, slash);
    if (!element.empty()) elements.emplace_back(element);
    // Without this stop, npos + 1 would wrap to 0, nothing would be removed and the last element
    // would be found forever.
    if (slash == std::string_view::npos) break;
    path.remove_prefix(slash + 1);
  }
  return elements;
}

// As many links as the kernel follows in one lookup.
constexpr int linksAtMost = 40;

// One walk: the directories it went through (the last is where it is) and
// the elements it has still to go, which a followed link adds to.
class Walk {
 public:
  explicit Walk(const WalkRules& rules) : rules_(rules) {}

  // Good for one call, as the result is moved out. A walk that reaches a last element yields its
  // parent directory and its name, whether or not the entry exists; one that ends on "/", "." or
  // ".." yields the directory itself and sets no name.
  Walked run(int start, std::string_view path) {
    if (path.starts_with('/')) {
      if (!enterRoot()) return std::move(result_);
    } else if (rules_.trustedDirectories) {
      // The start directory is never checked, so a walk that vouches for its directories has to
      // begin at "/".
      return refuse(std::string(path) + " is not an absolute path");
    } else {
      // The walk opens its own descriptor for the start, which it can close or hand over without
      // touching the caller's. The empty path keeps results relative: "logs", not "./logs".
      FileDescriptor at(openAt(start, ".", O_PATH | O_DIRECTORY | O_CLOEXEC));
      if (!at) return fail(errno);
      directories_.push_back({std::move(at), ""});
    }
    for (auto& element : elementsOf(path)) left_.push_back(std::move(element));
    int madeAtMost = 64;  // a directory removed as fast as it is made
    while (!left_.empty()) {
      std::string element = std::move(left_.front());
      left_.pop_front();
      if (element == ".") continue;
      if (element == "..") {
        if (!leave()) return std::move(result_);
        continue;
      }
      // Judged anew for each element, because a followed link puts more in front. If "current"
      // leads to "releases/7", then "releases" is not last and "7" is.
      const bool last = left_.empty();
      const int here = directories_.back().fd.get();
      const std::string where = pathOf(element);
      // O_PATH with O_NOFOLLOW takes hold of the entry itself, even a link, without opening its
      // content. The checks below and the next lookup then concern the same object, whatever
      // happens to the name meanwhile.
      FileDescriptor entry(openAt(here, element.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC));
      if (!entry) {
        // Kept because mkdirat may overwrite errno, and the error reported is that of the lookup.
        const int error = errno;
        // A missing last element is a normal end, not an error, and is never created here, even
        // under makeDirectories.
        if (error == ENOENT && last) return endAt(std::move(element), where);
        if (error == ENOENT && rules_.makeDirectories && madeAtMost-- > 0 &&
            (::mkdirat(here, element.c_str(), 0755) == 0 || errno == EEXIST)) {
          // The element goes back to the front, so that the next round opens and checks what is
          // now there. EEXIST means someone else made it first, and it gets the same checks.
          left_.push_front(std::move(element));
          continue;
        }
        result_.name = element;
        result_.path = where;
        return fail(error);
      }
      struct stat status {};
      if (::fstat(entry.get(), &status) != 0) return fail(errno);
      if (S_ISLNK(status.st_mode)) {
        if (!rules_.followOwnLinks) {
          // A link in last place is left for the caller to judge; further up it would have to be
          // followed, which these rules forbid.
          if (last) return endAt(std::move(element), where);
          return refuse(named(element, where) + " is a symbolic link, not a directory");
        }
        if (!ownedAs(status.st_uid, Owner::ThisUserOrRoot)) {
          return refuse(named(element, where) + " is a symbolic link owned by user " +
                        std::to_string(status.st_uid) + ", neither this user nor root");
        }
        // The count covers the whole walk: the 40th link brings it to 0 and is followed, the 41st
        // brings it to -1 and is refused. This also ends links that lead in a circle.
        if (--linksLeft_ < 0) {
          return refuse(named(element, where) + " leads through too many symbolic links");
        }
        // Read through the descriptor that was checked: a link swapped in
        // since is not what is followed.
        const auto target = readLink(entry.get(), "");
        if (!target) return fail(errno);
        const auto elements = elementsOf(*target);
        // The link itself never entered directories_, so a relative target continues from the
        // directory that holds it. With "bin" still to go, a link to "releases/7" leaves
        // "releases", "7", "bin".
        left_.insert(left_.begin(), elements.begin(), elements.end());
        if (target->starts_with('/') && !enterRoot()) return std::move(result_);
        continue;
      }
      // Returned before any check of kind or owner: the rules here concern the directories on the
      // way, and the entry itself is the caller's to check.
      if (last) return endAt(std::move(element), where);
      if (!S_ISDIR(status.st_mode)) {
        if (!rules_.trustedDirectories) return fail(ENOTDIR);
        return refuse(named(element, where) + " is " + std::string(kindOf(status.st_mode)) +
                      ", not a directory");
      }
      if (rules_.trustedDirectories) {
        if (auto problem = directoryProblem(named(element, where), status); !problem.empty()) {
          return refuse(std::move(problem));
        }
      }
      // Added only after the checks, so going back to it through ".." needs no second one.
      directories_.push_back({std::move(entry), where});
    }
    // The path names the directory the walk ended in.
    result_.path = directories_.back().path;
    result_.directory = std::move(directories_.back().fd);
    return std::move(result_);
  }

 private:
  // The descriptor is what lookups use; the path serves only messages and the result.
  struct Directory {
    FileDescriptor fd;
    std::string path;  // as walked: "/srv/app", "logs", "" for a relative start
  };

  std::string pathOf(const std::string& element) const {
    const std::string& at = directories_.back().path;
    if (at.empty()) return element;
    // Only "/" ends in a slash: "/" and "srv" give "/srv", then "app" gives "/srv/app".
    return at.ends_with('/') ? at + element : at + "/" + element;
  }
  std::string named(const std::string& element, const std::string& where) const {
    return rules_.quoteNames ? '"' + element + '"' : where;
  }

  bool enterRoot() {
    FileDescriptor root(openAt(AT_FDCWD, "/", O_PATH | O_DIRECTORY | O_CLOEXEC));
    if (!root) {
      fail(errno);
      return false;
    }
    if (rules_.trustedDirectories) {
      struct stat status {};
      if (::fstat(root.get(), &status) != 0) {
        fail(errno);
        return false;
      }
      if (auto problem = directoryProblem("/", status); !problem.empty()) {
        refuse(std::move(problem));
        return false;
      }
    }
    // An absolute link target drops everything walked so far, so a later ".." cannot return to the
    // directory that held the link.
    directories_.clear();
    directories_.push_back({std::move(root), "/"});
    return true;
  }

  // "..": back to the directory the walk came from; at its start, the one
  // above it (at "/", "/" itself). Only a walk that checks no directory
  // starts anywhere but "/".
  bool leave() {
    if (directories_.size() > 1) {
      // The parent's descriptor is still held, so no lookup of ".." is made that could lead
      // elsewhere if the directory was moved.
      directories_.pop_back();
      return true;
    }
    Directory& bottom = directories_.back();
    if (bottom.path == "/") return true;
    FileDescriptor up(openAt(bottom.fd.get(), "..", O_PATH | O_DIRECTORY | O_CLOEXEC));
    if (!up) {
      fail(errno);
      return false;
    }
    bottom.fd = std::move(up);
    // Climbing from a relative start gives "..", then "../..", and so on.
    bottom.path = bottom.path.empty() ? ".." : bottom.path + "/..";
    return true;
  }

  // Handing over the directory's descriptor with a bare name lets later calls work in the very
  // directory the walk reached.
  Walked endAt(std::string name, const std::string& where) {
    result_.directory = std::move(directories_.back().fd);
    result_.name = std::move(name);
    result_.path = where;
    return std::move(result_);
  }
  Walked refuse(std::string why) {
    result_.refusal = std::move(why);
    return std::move(result_);
  }
  Walked fail(int error) {
    result_.error = error;
    // The walk may fail before it holds any directory, and back() on an empty vector is undefined.
    if (error == ENOENT && !directories_.empty()) {
      result_.directory = std::move(directories_.back().fd);
    }
    return std::move(result_);
  }

  // A reference, so the rules must outlive the walk; walkPath creates and finishes it within one
  // call.
  const WalkRules& rules_;
  std::vector<Directory> directories_;
  std::deque<std::string> left_;
  int linksLeft_ = linksAtMost;
  Walked result_;
};

}  // namespace

// Each text carries its article, to fit into "is a FIFO, not a directory".
std::string_view kindOf(mode_t mode) {
  switch (mode & S_IFMT) {
    case S_IFREG: return "a regular file";
    case S_IFDIR: return "a directory";
    case S_IFLNK: return "a symbolic link";
    case S_IFIFO: return "a FIFO";
    case S_IFSOCK: return "a socket";
    case S_IFCHR: return "a character device";
    case S_IFBLK: return "a block device";
    default: return "an entry of an unknown kind";
  }
}

// The effective user counts, not the real one. For user 1000, a file of root passes only under
// ThisUserOrRoot.
bool ownedAs(uid_t owner, Owner rule) {
  return owner == ::geteuid() || (rule == Owner::ThisUserOrRoot && owner == 0);
}

// The first rule broken is the one reported; empty text means that all hold.
std::string ruleProblem(std::string_view subject, const struct stat& status, const FileRule& rule) {
  const std::string it(subject);
  // Both sides are masked, so permission bits in either do not disturb the comparison.
  if ((status.st_mode & S_IFMT) != (rule.kind & S_IFMT)) {
    return it + " is " + std::string(kindOf(status.st_mode)) + ", not " +
           std::string(kindOf(rule.kind));
  }
  if (auto owner = ownerProblem(subject, status.st_uid, rule.owner); !owner.empty()) return owner;
  // Any group or other bit counts here: 0640 is refused and 0600 passes. The writers' rule below
  // lets 0640 and 0644 pass but not 0660.
  if (rule.noOtherAccess && (status.st_mode & (S_IRWXG | S_IRWXO)) != 0) {
    return it + " may be opened by other accounts";
  }
  if (rule.noOtherWriters && (status.st_mode & (S_IWGRP | S_IWOTH)) != 0) {
    return it + " is writable by other accounts";
  }
  // A second link means the file can also be reached under another name. A count of 0, a file
  // already removed, is refused too.
  if (rule.oneLink && status.st_nlink != 1) {
    return it + " has " + std::to_string(status.st_nlink) + " links, not one";
  }
  return {};
}

std::string directoryProblem(std::string_view where, const struct stat& status, bool stickyIsEnough,
                             std::string_view title) {
  const std::string at(where);
  if (!S_ISDIR(status.st_mode)) {
    return at + " is " + std::string(kindOf(status.st_mode)) + ", not a directory";
  }
  const std::string subject = std::string(title) + " " + at;
  if (auto owner = ownerProblem(subject, status.st_uid, Owner::ThisUserOrRoot); !owner.empty()) {
    return owner;
  }
  // 0755 is settled here. 1777, the usual mode of /tmp, passes only with stickyIsEnough, since the
  // sticky bit keeps users from renaming or removing each other's entries; 0777 fails either way.
  if ((status.st_mode & (S_IWGRP | S_IWOTH)) == 0) return {};
  if (!stickyIsEnough) return subject + " is writable by other accounts";
  if ((status.st_mode & S_ISVTX) == 0)
    return subject + " is writable by other accounts and not sticky";
  return {};
}

// The kernel ignores mode unless the flags create a file. On failure the result is -1 and errno
// holds the reason.
int openAt(int directory, const char* name, int flags, mode_t mode) {
  int fd = -1;
  do {
    fd = ::openat(directory, name, flags, mode);
  } while (fd < 0 && errno == EINTR);
  return fd;
}

std::optional<std::string> readAtMost(int fd, std::size_t limit, off_t offset) {
  // Grown as the reads fill it: a large bound (a command line's, say) costs
  // nothing for a small file.
  std::string text;
  std::size_t size = 0;
  for (std::size_t room = std::min<std::size_t>(limit, 4096); size < limit;) {
    // Grows only when full. With a limit of 10000 the buffer is 4096 bytes, then 10000, as the
    // doubled room of 8192 is cut to the 5904 left.
    if (text.size() == size) text.resize(size + std::min(room, limit - size));
    const ssize_t n =
        ::pread(fd, text.data() + size, text.size() - size, offset + static_cast<off_t>(size));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return std::nullopt;
    if (n == 0) break;
    size += static_cast<std::size_t>(n);
    if (text.size() == size) room *= 2;
  }
  text.resize(size);
  return text;
}

std::optional<SmallFile> readSmallFile(int directory, const std::string& path, std::size_t limit) {
  // O_NONBLOCK keeps a FIFO without a writer from blocking the open before its kind can be
  // checked.
  const FileDescriptor file(
      openAt(directory, path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
  SmallFile content;
  if (!file || ::fstat(file.get(), &content.status) != 0 || !S_ISREG(content.status.st_mode)) {
    return std::nullopt;
  }
  auto text = readAtMost(file.get(), limit);
  // Text that fills the limit may have been cut off, so it counts as too long: a limit of 4096
  // accepts at most 4095 bytes.
  if (!text || text->size() == limit) return std::nullopt;
  content.text = std::move(*text);
  return content;
}

std::optional<std::string> readLink(int directory, const std::string& name) {
  // Far beyond what the system takes as a path (4096 bytes), so that a
  // link of /proc, which may name a longer one, still reads whole.
  constexpr std::size_t longest = 65536;
  for (std::size_t size = 256; size <= longest; size *= 2) {
    std::string target(size, '\0');
    const ssize_t length = ::readlinkat(directory, name.c_str(), target.data(), target.size());
    if (length < 0) return std::nullopt;
    // readlinkat cuts a long target without saying so, so only a result shorter than the buffer is
    // known to be whole. A target of exactly 256 bytes is read again with 512.
    if (static_cast<std::size_t>(length) < target.size()) {
      target.resize(static_cast<std::size_t>(length));
      return target;
    }
  }
  errno = ENAMETOOLONG;
  return std::nullopt;
}

std::string directoryOf(const std::string& path) {
  const auto slash = path.find_last_of('/');
  // "/etc" gives "/" rather than an empty string, and "/srv/app" gives "/srv".
  return slash == 0 ? "/" : path.substr(0, slash);
}

Walked walkPath(int start, std::string_view path, const WalkRules& rules) {
  return Walk(rules).run(start, path);
}

// The name stays in the same directory, hence normally on the same file system, as a rename
// requires.
std::string randomNameBeside(const std::string& path, std::string_view tag) {
  return path + "." + std::string(tag) + "." + randomSuffix();
}

FreshFile createFreshFileBeside(const std::string& path, std::string_view tag, mode_t mode) {
  FreshFile fresh;
  // A taken name is chance or a guess that failed; a few tries settle it.
  for (int attempt = 0; attempt < 16; ++attempt) {
    fresh.path = randomNameBeside(path, tag);
    // O_EXCL makes the open fail with EEXIST if anything has the name, even a dangling link, so a
    // returned file is newly made by this call.
    fresh.file = FileDescriptor(
        openAt(AT_FDCWD, fresh.path.c_str(),
               O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC, mode));
    if (fresh.file) return fresh;
    fresh.error = errno;
    if (fresh.error != EEXIST) break;
  }
  // Cleared so that the caller is not left with the name of a file it did not create.
  fresh.path.clear();
  return fresh;
}

int exchangeNames(const std::string& a, const std::string& b) {
  // The swap is atomic: both names must exist, and neither is missing at any moment.
  return ::renameat2(AT_FDCWD, a.c_str(), AT_FDCWD, b.c_str(), RENAME_EXCHANGE) == 0 ? 0 : errno;
}

// The entry's status only supplies the wording. The returned sentence tells whether the entry was
// moved or where it still lies.
std::string moveAside(const std::string& from, const std::string& path, const struct stat& entry) {
  const std::string found = "found " + std::string(kindOf(entry.st_mode)) + " of user " +
                            std::to_string(entry.st_uid) + " at " + path;
  for (int attempt = 0; attempt < 16; ++attempt) {
    const std::string aside = randomNameBeside(path, "planted");
    // RENAME_NOREPLACE fails with EEXIST instead of overwriting, so another entry set aside
    // earlier is never lost; a new name is then tried.
    if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, aside.c_str(), RENAME_NOREPLACE) == 0) {
      return found + ", moved aside to " + aside;
    }
    if (errno != EEXIST) break;
  }
  return found + ", left at " + from + ": " +
         std::error_code(errno, std::system_category()).message();
}

// Returns 0 or an errno value. On failure, part of the data may already be in the file.
int writeAllAt(int fd, std::string_view data, off_t offset) {
  while (!data.empty()) {
    const ssize_t n = ::pwrite(fd, data.data(), data.size(), offset);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return errno;
    // A write of nothing sets no errno, and repeating it might never end.
    if (n == 0) return EIO;
    data.remove_prefix(static_cast<std::size_t>(n));
    // Data and offset advance together: after 4 of 10 bytes, the remaining 6 go 4 bytes further
    // on.
    offset += n;
  }
  return 0;
}

}  // namespace syscommon
