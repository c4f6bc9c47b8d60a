// Reading a task's captured streams and logging them line by line.
#include "processes/task_output.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>

#include "scrivane/scrivane.h"

namespace pelorant::detail {

void LineSplitter::feed(std::string_view data, const Sink& emit) {
  while (!data.empty()) {
    const auto newline = data.find('\n');
    if (newline == std::string_view::npos) {
      append(data, emit);
      return;
    }
    const auto line = data.substr(0, newline);
    data.remove_prefix(newline + 1);
    // Most lines lie whole in what was read: logged from there, uncopied.
    if (pending_.empty() && line.size() <= maxLine) {
      emit(withoutReturn(line));
      continue;
    }
    append(line, emit);
    emit(withoutReturn(pending_));
    pending_.clear();
  }
}

void LineSplitter::finish(const Sink& emit) {
  if (pending_.empty()) return;
  emit(pending_);
  pending_.clear();
}

// A full piece is given out only once more of its line follows, so that a
// line of exactly `maxLine` bytes stays one line.
void LineSplitter::append(std::string_view part, const Sink& emit) {
  while (!part.empty()) {
    if (pending_.size() == maxLine) {
      emit(pending_);
      pending_.clear();
    }
    const std::size_t taken = std::min(maxLine - pending_.size(), part.size());
    pending_.append(part.substr(0, taken));
    part.remove_prefix(taken);
  }
}

std::string_view LineSplitter::withoutReturn(std::string_view line) {
  if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
  return line;
}

bool CapturedStream::readAvailable() {
  // A bounded read each time, so that one flooding stream cannot keep the
  // daemon from its other events; the rest waits in the pipe.
  std::array<char, LineSplitter::maxLine> chunk;
  for (;;) {
    const ssize_t got = ::read(reader_.get(), chunk.data(), chunk.size());
    if (got > 0) {
      lines_.feed(std::string_view(chunk.data(), static_cast<std::size_t>(got)),
                  [this](std::string_view line) { emit(line); });
      return true;
    }
    if (got < 0 && errno == EINTR) continue;
    if (got < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return true;
    // The end, or a pipe that cannot be read any more.
    lines_.finish([this](std::string_view line) { emit(line); });
    return false;
  }
}

bool CapturedStream::readHeld() {
  int held = 0;
  if (::ioctl(reader_.get(), FIONREAD, &held) != 0) held = 0;
  std::array<char, LineSplitter::maxLine> chunk;
  for (auto left = static_cast<std::size_t>(std::max(held, 0)); left > 0;) {
    const ssize_t got = ::read(reader_.get(), chunk.data(), std::min(left, chunk.size()));
    if (got > 0) {
      lines_.feed(std::string_view(chunk.data(), static_cast<std::size_t>(got)),
                  [this](std::string_view line) { emit(line); });
      left -= static_cast<std::size_t>(got);
    } else if (got < 0 && errno == EINTR) {
      continue;
    } else {
      break;
    }
  }
  // A pipe without writers and emptied has ended: its last piece is the
  // writer's last output too. Data that came since is a later writer's.
  pollfd ended{reader_.get(), POLLIN, 0};
  if (::poll(&ended, 1, 0) == 1 && (ended.revents & POLLIN) == 0) return readAvailable();
  return true;
}

void CapturedStream::emit(std::string_view line) const {
  // As a value of a template, the text is logged as it is, "%" and all.
  logger_->log(level_, "%s", line);
  if (tail_) tail_->add(line);
}

OutputPipe makeOutputPipe() {
  OutputPipe pipe;
  int ends[2];
  if (::pipe2(ends, O_CLOEXEC) != 0) {
    pipe.error = errno;
    return pipe;
  }
  pipe.reader = syscommon::FileDescriptor(ends[0]);
  pipe.writer = syscommon::FileDescriptor(ends[1]);
  const int flags = ::fcntl(pipe.reader.get(), F_GETFL);
  if (flags < 0 || ::fcntl(pipe.reader.get(), F_SETFL, flags | O_NONBLOCK) != 0) pipe.error = errno;
  return pipe;
}

}  // namespace pelorant::detail
