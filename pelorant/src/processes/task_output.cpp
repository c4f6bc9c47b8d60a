// Reading a task's captured streams and logging them line by line.
#include "processes/task_output.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <charconv>
#include <mutex>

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

namespace {

bool frameCategoryByte(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' ||
         c == '_' || c == '%' || c == '-';
}

constexpr std::size_t maxFrameCategory = 128;
constexpr std::size_t maxFrameDigits = 19;

}  // namespace

std::optional<TaskFrame> readFrame(std::string_view line) {
  if (line.size() < 4 || line[0] != '<' || line[1] < '1' || line[1] > '5' || line[2] != '>' ||
      line[3] != '@') {
    return std::nullopt;
  }
  TaskFrame frame{};
  frame.level = line[1] - '0';
  line.remove_prefix(4);
  const auto digits = std::min(line.find_first_not_of("0123456789"), line.size());
  if (digits == 0 || digits > maxFrameDigits) return std::nullopt;
  const auto parsed = std::from_chars(line.data(), line.data() + digits, frame.microseconds);
  if (parsed.ec != std::errc{} || digits >= line.size() || line[digits] != ' ') return std::nullopt;
  line.remove_prefix(digits + 1);
  const auto blank = line.find(' ');
  if (blank == 0 || blank == std::string_view::npos || blank > maxFrameCategory)
    return std::nullopt;
  frame.category = line.substr(0, blank);
  if (!std::ranges::all_of(frame.category, frameCategoryByte)) return std::nullopt;
  frame.text = line.substr(blank + 1);
  return frame;
}

std::chrono::system_clock::time_point believedTime(int64_t microseconds,
                                                   std::chrono::system_clock::time_point now) {
  // Compared in microseconds, where any value of 19 digits fits, before it
  // becomes a time.
  const auto nowMicros =
      std::chrono::duration_cast<std::chrono::microseconds>(now.time_since_epoch()).count();
  const int64_t behind = std::chrono::microseconds(frameTimeBehind).count();
  const int64_t ahead = std::chrono::microseconds(frameTimeAhead).count();
  if (microseconds < nowMicros - behind || microseconds > nowMicros + ahead) return now;
  return std::chrono::system_clock::time_point(
      std::chrono::duration_cast<std::chrono::system_clock::duration>(
          std::chrono::microseconds(microseconds)));
}

std::string_view taskCategory(std::string_view output, std::string_view own) {
  // Fixed storage that is never destroyed: the views stay valid while the
  // appenders write their last lines at the daemon's exit.
  constexpr std::size_t bytes = 256;
  struct Kept {
    std::array<char, bytes> text;
    std::size_t size;
  };
  static std::array<Kept, maxTaskCategories> kept;
  static std::size_t count = 0;
  static std::mutex mutex;
  if (output.size() + 1 + own.size() > bytes) return output;
  const std::scoped_lock lock(mutex);
  for (std::size_t i = 0; i < count; ++i) {
    const std::string_view name(kept[i].text.data(), kept[i].size);
    if (name.size() == output.size() + 1 + own.size() && name.starts_with(output) &&
        name[output.size()] == '.' && name.ends_with(own)) {
      return name;
    }
  }
  if (count == kept.size()) return output;
  Kept& next = kept[count++];
  auto at = std::ranges::copy(output, next.text.begin()).out;
  *at++ = '.';
  at = std::ranges::copy(own, at).out;
  next.size = static_cast<std::size_t>(at - next.text.begin());
  return {next.text.data(), next.size};
}

void CapturedStream::emit(std::string_view line) const {
  if (const auto frame = readFrame(line)) {
    logFrame(*frame);
    if (tail_) tail_->add(frame->text);
    return;
  }
  // As a value of a template, the text is logged as it is, "%" and all.
  logger_->log(level_, "%s", line);
  if (tail_) tail_->add(line);
}

// The event the task's logger made, relayed by TaskOutput's logger.
void CapturedStream::logFrame(const TaskFrame& frame) const {
  logger_->relay({taskCategory(logger_->category, frame.category),
                  believedTime(frame.microseconds, std::chrono::system_clock::now()), frame.level,
                  scrivane::ItemList::of("%s", frame.text)});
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
