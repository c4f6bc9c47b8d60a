// The rules for a file at a path that another account may control, written
// once for both libraries: the words for what lies at a path, who may own
// what is believed, reads that stop at a bound, link reading, the walk that
// follows no link another account could have made, and a fresh file swapped
// into the place of whatever lies at a name. Internal to this project, never
// installed.
#pragma once

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/types.h>

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "syscommon/file_descriptor.h"

namespace syscommon {

// What lies at a path, in the words every message uses: "a regular file",
// "a directory", "a symbolic link", "a FIFO", "a socket", "a character
// device", "a block device".
std::string_view kindOf(mode_t mode);

// Who may own a file that is believed.
enum class Owner {
  ThisUserOrRoot,  // the process's effective user, or root
  ThisUserOnly,
};
bool ownedAs(uid_t owner, Owner rule);

// What a file must be to be believed.
struct FileRule {
  mode_t kind = S_IFREG;
  Owner owner = Owner::ThisUserOrRoot;
  bool noOtherWriters = false;  // writable by neither its group nor others
  bool noOtherAccess = false;   // no permission at all for its group or others
  bool oneLink = false;
};

// Why `status` breaks `rule`, said of `subject` ("it", "\"app.log\""):
// "it is a FIFO, not a regular file", "it is owned by user 1000, neither
// this user nor root", "it is owned by user 1000, not this user", "it is
// writable by other accounts", "it may be opened by other accounts", "it
// has 2 links, not one". Empty when it keeps the rule.
std::string ruleProblem(std::string_view subject, const struct stat& status, const FileRule& rule);

// Why the directory `where` (as `status` tells of it) would let another
// account replace or add what it holds: "/srv is a symbolic link, not a
// directory", "the directory /srv is owned by user 1000, neither this user
// nor root", "the directory /srv is writable by other accounts and not
// sticky" (`title` names it: "the directory" unless told). With
// `stickyIsEnough` false, a sticky directory open to others is refused too
// ("... is writable by other accounts"): others cannot replace what it
// holds, but they can add to it. Empty when it is trusted.
std::string directoryProblem(std::string_view where, const struct stat& status,
                             bool stickyIsEnough = true, std::string_view title = "the directory");

// openat(2), tried again when a signal interrupts it (an open that waits,
// as on a FIFO or a device, may be).
int openAt(int directory, const char* name, int flags, mode_t mode = 0);

// Up to `limit` bytes of what `fd` holds from `offset` on (pread, so the
// descriptor's own offset stays), fewer where it ends, going on after short
// and interrupted reads; none when a read fails.
std::optional<std::string> readAtMost(int fd, std::size_t limit, off_t offset = 0);

// A small file that another account may control: the regular file at
// `path` (from `directory` when relative), opened without following a link
// at its last element, without blocking and without becoming a controlling
// terminal; none when no regular file lies there, a read fails, or it holds
// `limit` bytes or more.
struct SmallFile {
  std::string text;
  struct stat status {};
};
std::optional<SmallFile> readSmallFile(int directory, const std::string& path, std::size_t limit);
inline std::optional<SmallFile> readSmallFile(const std::string& path, std::size_t limit) {
  return readSmallFile(AT_FDCWD, path, limit);
}

// The target of the link `name` in `directory` (or of the link open at
// `directory` itself when `name` is empty); none when it cannot be read or
// is longer than any path the system takes.
std::optional<std::string> readLink(int directory, const std::string& name);

// How a walk treats what it passes through.
struct WalkRules {
  // A link owned by root or this user is followed, its target walked by the
  // same rules; one of another account never is. Without, every link before
  // the last element is refused, and the last is left to the caller, who
  // opens it without following it.
  bool followOwnLinks = false;
  // Every directory walked through is held to directoryProblem, "/" first.
  bool trustedDirectories = false;
  // Missing directories are made (0755 less the umask).
  bool makeDirectories = false;
  // Messages name an element by its path as walked ("/srv/app/logs"), or by
  // its name in quotes ("\"logs\"").
  bool quoteNames = false;
};

// Where a walk ended: the directory holding the last element, and that
// element, which was no link when the walk looked at it (or was missing).
// The caller opens it from `directory` without following a link; one that
// became a link since shows as ELOOP, and the walk may be made again.
struct Walked {
  FileDescriptor directory;  // O_PATH
  std::string name;          // empty when the path names the starting directory
  std::string path;          // the last element's path as walked, for messages
  std::string refusal;       // why the rules refuse the path
  int error = 0;             // the errno of a step that failed (ENOENT: `name` is missing in
                             // `directory`, which is the last directory walked)
};
// The directory part of an absolute path: "/srv/app" of "/srv/app/x.pid",
// "/" of "/x.pid".
std::string directoryOf(const std::string& path);

// Walks `path` one element at a time from `start` (from "/" when it is
// absolute), never following a link the rules do not allow and never
// through ".." above its start.
Walked walkPath(int start, std::string_view path, const WalkRules& rules);

// A new regular file beside `path` under a name no other account can guess
// or hold in advance (PATH.TAG.RANDOM), made with `mode`, never through a
// link and never a file that was there; a taken name is given up for
// another, so nothing planted beside `path` blocks it.
struct FreshFile {
  FileDescriptor file;  // open for writing; invalid when none could be made
  std::string path;
  int error = 0;  // errno when none could be made
};
FreshFile createFreshFileBeside(const std::string& path, std::string_view tag, mode_t mode);

// A name beside `path` that nothing holds now: PATH.TAG.RANDOM.
std::string randomNameBeside(const std::string& path, std::string_view tag);

// Swaps what two names hold (renameat2 with RENAME_EXCHANGE), whatever
// kinds they are; 0 or the errno.
int exchangeNames(const std::string& a, const std::string& b);

// Moves what another account planted at `path` (`entry`, as it was seen
// there), which a swap has taken to `from`, to a free name beside `path`
// that says so (PATH.planted.RANDOM), never replacing anything, never
// following or removing it. The line that tells of it: "found a directory
// of user 65534 at PATH, moved aside to PATH.planted.RANDOM".
std::string moveAside(const std::string& from, const std::string& path, const struct stat& entry);

// Writes all of `data` at `offset` (pwrite), going on after short and
// interrupted writes; 0 or the errno.
int writeAllAt(int fd, std::string_view data, off_t offset);

}  // namespace syscommon
