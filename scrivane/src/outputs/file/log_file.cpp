// Appending batches of lines to a log file: following a renamed path,
// rotating by size, and mending what a full disk left.
#include "outputs/file/log_file.h"

#include <fcntl.h>
#include <pthread.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <system_error>

#include "format/layout.h"
#include "notice.h"
#include "outputs/file/log_path.h"
#include "syscommon/file_lock.h"
#include "syscommon/path_trust.h"

namespace scrivane::detail {
namespace {

using syscommon::sameFile;

constexpr auto followInterval = std::chrono::seconds(1);

// What a rotation renames: only the appender's own files.
constexpr syscommon::FileRule rotatedRule{.owner = syscommon::Owner::ThisUserOnly};

// The whole-file lock on a lock file, through its open file description,
// so that appenders of one process exclude each other as other processes
// do. Released when it goes.
class HeldLock {
 public:
  explicit HeldLock(int fd) : fd_(fd) {}
  HeldLock(const HeldLock&) = delete;
  HeldLock& operator=(const HeldLock&) = delete;
  ~HeldLock() {
    if (type_ != F_UNLCK) set(F_UNLCK);
  }

  bool shared() { return take(F_RDLCK); }
  // Lets the shared lock go first: two holders waiting to upgrade would
  // wait for each other for ever.
  bool exclusive() {
    if (type_ == F_RDLCK) set(F_UNLCK);
    return take(F_WRLCK);
  }
  bool isExclusive() const { return type_ == F_WRLCK; }

 private:
  bool take(short type) {
    if (type_ == type) return true;
    if (!set(type)) return false;
    type_ = type;
    return true;
  }
  bool set(short type) {
    if (syscommon::setWholeFileLock(fd_, type, true) != 0) return false;
    if (type == F_UNLCK) type_ = F_UNLCK;
    return true;
  }

  int fd_;
  short type_ = F_UNLCK;
};

// How many times this process came out of fork as the child, counted from
// the first call.
unsigned forksSoFar() {
  static std::atomic<unsigned> forks = 0;
  [[maybe_unused]] static const bool counting = ::pthread_atfork(nullptr, nullptr, [] {
                                                  forks.fetch_add(1, std::memory_order_relaxed);
                                                }) == 0;
  return forks.load(std::memory_order_relaxed);
}

}  // namespace

LogFile::LogFile(const FileOptions& options)
    : path_(options.path),
      maxSize_(options.maxSize),
      maxFiles_(options.maxFiles),
      form_(lineFormOf(options)),
      start_(openStartDirectory()),
      nextFollow_(std::chrono::steady_clock::now() + followInterval) {
  OpenedLog opened = openLogPath(start_.get(), path_);
  reportOnce(opened.refusal);
  file_ = std::move(opened.file);
  directory_ = std::move(opened.directory);
  name_ = std::move(opened.name);
}

void LogFile::close() {
  file_.reset();
  lock_.reset();
  directory_.reset();
  start_.reset();
}

void LogFile::reportOnce(const std::string& refusal) {
  if (refusal.empty() || reported_) return;
  reported_ = true;
  reportOnStandardError("log file \"" + path_ + "\" not opened: " + refusal);
}

void LogFile::write(const LineBatch& batch) {
  if (!file_ || batch.empty()) return;
  if (rotates() && rotationUsable() && lockUsable()) {
    writeRotating(batch);
    return;
  }
  if (const auto now = std::chrono::steady_clock::now(); now >= nextFollow_) {
    nextFollow_ = now + followInterval;
    followPath();
  }
  append(batch);
  mendFragment();
}

bool LogFile::lockUsable() {
  const unsigned forks = forksSoFar();
  if (lockForks_ == forks) return static_cast<bool>(lock_);
  // A lock inherited through fork would be this process's parent's too.
  lockForks_ = forks;
  std::string refusal;
  lock_ = openLockFile(directory_.get(), name_ + ".lock", refusal);
  if (!lock_ && !reported_) {
    reported_ = true;
    reportOnStandardError("log file \"" + path_ + "\" is not rotated: " + refusal);
  }
  return static_cast<bool>(lock_);
}

void LogFile::writeRotating(const LineBatch& batch) {
  // Under the shared lock nobody rotates, so a path that names the open
  // file still does when the write lands.
  HeldLock held(lock_.get());
  if (!(fragment_ ? held.exclusive() : held.shared())) return append(batch);
  off_t size = followPath();
  if (wouldOverflow(size, batch.text.size()) && !held.isExclusive()) {
    if (!held.exclusive()) return append(batch);
    // Another writer may have rotated while the lock was let go.
    size = followPath();
  }
  if (held.isExclusive() && wouldOverflow(size, batch.text.size())) rotate();
  append(batch);
  // Taking a piece of a line back out is sound only while nobody else
  // appends.
  if (fragment_ && held.exclusive()) mendFragment();
}

off_t LogFile::followPath() {
  struct stat named {};
  struct stat open {};
  const bool openKnown = ::fstat(file_.get(), &open) == 0;
  if (openKnown && ::fstatat(start_.get(), path_.c_str(), &named, 0) == 0 &&
      sameFile(named, open)) {
    return open.st_size;
  }
  OpenedLog opened = openLogPath(start_.get(), path_);
  reportOnce(opened.refusal);
  // Until the path can be opened again, lines go on into the old file.
  if (!opened.file) return openKnown ? open.st_size : -1;
  mendFragment();
  fragment_.reset();
  file_ = std::move(opened.file);
  directory_ = std::move(opened.directory);
  name_ = std::move(opened.name);
  return ::fstat(file_.get(), &open) == 0 ? open.st_size : -1;
}

bool LogFile::wouldOverflow(off_t size, std::size_t incoming) const {
  return size > 0 && static_cast<uint64_t>(size) + incoming > maxSize_;
}

bool LogFile::rotationUsable() {
  if (!rotationHeld_) return true;
  const auto now = std::chrono::steady_clock::now();
  if (now < nextRotationLook_) return false;
  nextRotationLook_ = now + followInterval;
  rotationHeld_ = !rotationBlocker().empty();
  return !rotationHeld_;
}

std::string LogFile::rotationBlocker() const {
  for (uint64_t n = 1; n <= maxFiles_; ++n) {
    struct stat status {};
    const std::string name = rotatedName(n);
    if (::fstatat(directory_.get(), name.c_str(), &status, AT_SYMLINK_NOFOLLOW) != 0) {
      if (errno == ENOENT) continue;
      return '"' + name + "\" cannot be looked at: " + std::system_category().message(errno);
    }
    if (auto problem = syscommon::ruleProblem('"' + name + '"', status, rotatedRule);
        !problem.empty()) {
      return problem;
    }
  }
  return {};
}

void LogFile::holdRotation(const std::string& why) {
  rotationHeld_ = true;
  nextRotationLook_ = std::chrono::steady_clock::now() + followInterval;
  if (rotationReported_) return;
  rotationReported_ = true;
  reportOnStandardError("log file \"" + path_ + "\" is not rotated: " + why);
}

void LogFile::rotate() {
  // Renaming over, or moving, what is not this appender's own file would
  // fail on every write or shift another account's entry along.
  if (const std::string blocker = rotationBlocker(); !blocker.empty()) {
    return holdRotation(blocker);
  }
  // A missing older file is no error; renaming never follows a link.
  for (uint64_t n = maxFiles_; n > 1; --n) {
    ::renameat(directory_.get(), rotatedName(n - 1).c_str(), directory_.get(),
               rotatedName(n).c_str());
  }
  if (::renameat(directory_.get(), name_.c_str(), directory_.get(), rotatedName(1).c_str()) != 0) {
    return holdRotation('"' + rotatedName(1) +
                        "\" cannot be made: " + std::system_category().message(errno));
  }
  followPath();
}

void LogFile::append(const LineBatch& batch) {
  if (!mendFragment()) {
    dropped_ += batch.ends.size();
    return;
  }
  if (dropped_ > 0) {
    LineBatch notice;
    appendLine(notice.text, droppedLinesNotice(dropped_, "the log file"), form_);
    notice.endLine();
    if (appendWhole(notice.text, notice.ends) == 0) {
      dropped_ += batch.ends.size();
      return;
    }
    dropped_ = 0;
  }
  dropped_ += batch.ends.size() - appendWhole(batch.text, batch.ends);
}

std::size_t LogFile::appendWhole(std::string_view text, const std::vector<std::size_t>& ends) {
  std::size_t done = 0;
  while (done < text.size()) {
    const ssize_t written = ::write(file_.get(), text.data() + done, text.size() - done);
    if (written < 0 && errno == EINTR) continue;
    if (written <= 0) break;
    done += static_cast<std::size_t>(written);
  }
  if (done == text.size()) return ends.size();
  const auto whole =
      static_cast<std::size_t>(std::upper_bound(ends.begin(), ends.end(), done) - ends.begin());
  const std::size_t lineStart = whole > 0 ? ends[whole - 1] : 0;
  if (done > lineStart) {
    // With O_APPEND the offset is the end of what this write put in, even
    // when others have appended since.
    const off_t end = ::lseek(file_.get(), 0, SEEK_CUR);
    if (end >= 0) fragment_ = Fragment{end - static_cast<off_t>(done - lineStart), end};
  }
  return whole;
}

bool LogFile::mendFragment() {
  if (!fragment_) return true;
  struct stat status {};
  // The file ends with the piece: nobody appended since, so it can go.
  if (::fstat(file_.get(), &status) == 0 && status.st_size == fragment_->end &&
      ::ftruncate(file_.get(), fragment_->start) == 0) {
    fragment_.reset();
    return true;
  }
  if (syscommon::writeAll(file_.get(), "\n")) {
    fragment_.reset();
    return true;
  }
  return false;
}

}  // namespace scrivane::detail
