// The task's output, when the service captures it: each stream a pipe that
// the daemon reads, cut into lines that it logs one by one.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "processes/line_tail.h"
#include "processes/process_facts.h"

namespace scrivane {
class Logger;
}

namespace pelorant::detail {

// Cuts a stream of bytes into lines: the text before each newline, with a
// carriage return before it dropped. A line longer than `maxLine` comes in
// pieces of that size; what is left without a newline comes at `finish`.
class LineSplitter {
 public:
  static constexpr std::size_t maxLine = 64 * 1024;
  using Sink = std::function<void(std::string_view)>;

  void feed(std::string_view data, const Sink& emit);
  void finish(const Sink& emit);

 private:
  void append(std::string_view part, const Sink& emit);
  static std::string_view withoutReturn(std::string_view line);

  std::string pending_;
};

// Set in a task's environment when its daemon captures its output: the
// task's console then frames each line it logs, and the daemon logs the
// frame's line with the level, category and time it carries.
inline constexpr std::string_view framedOutputVariable = "SCRIVANE_CONSOLE";
inline constexpr std::string_view framedOutputEntry = "SCRIVANE_CONSOLE=framed";

// A line the task's console framed, "<LEVEL>@MICROSECONDS CATEGORY TEXT":
// LEVEL 1 to 5, MICROSECONDS since the Unix epoch (at most 19 digits),
// CATEGORY 1 to 128 bytes of [A-Za-z0-9._%-], one blank before TEXT. Any
// other line, a frame's look-alike too, is none.
struct TaskFrame {
  int64_t level;
  int64_t microseconds;
  std::string_view category;
  std::string_view text;
};
std::optional<TaskFrame> readFrame(std::string_view line);

// What the daemon believes of a frame, beside its level and text: its time
// where it lies at most `frameTimeBehind` before `now` and `frameTimeAhead`
// after, else `now`.
inline constexpr std::chrono::minutes frameTimeBehind{5};
inline constexpr std::chrono::seconds frameTimeAhead{1};
std::chrono::system_clock::time_point believedTime(int64_t microseconds,
                                                   std::chrono::system_clock::time_point now);
// Its category under `output`, the service's TaskOutput, as "OUTPUT.CATEGORY":
// no line of a task can pass for one of the daemon's own categories. Each
// is kept for the daemon's life, as an appender that queues a line keeps
// its category's text; `output` itself once `maxTaskCategories` are kept,
// so that a task cannot grow the daemon by naming new ones.
inline constexpr std::size_t maxTaskCategories = 64;
std::string_view taskCategory(std::string_view output, std::string_view own);

// One captured stream of a task: the pipe's read end, the stream's name
// ("standard output"), the level its plain lines are logged at, and where
// the task's last lines are kept, which its streams share. A framed line
// keeps what the frame says of it, as far as the daemon believes it.
class CapturedStream {
 public:
  CapturedStream(syscommon::FileDescriptor reader, const char* name, scrivane::Logger& logger,
                 int64_t level, std::shared_ptr<LineTail> tail = nullptr)
      : reader_(std::move(reader)),
        name_(name),
        logger_(&logger),
        level_(level),
        tail_(std::move(tail)) {}

  int fd() const { return reader_.get(); }
  const char* name() const { return name_; }
  // Reads what the pipe holds now, at most a bounded amount, and logs every
  // line it completes. False once the pipe's every writer has closed it:
  // the last piece has been logged then.
  bool readAvailable();
  // Reads and logs all that the pipe holds now, however large its writer
  // made it, and nothing written after: once a task has ended, what it
  // wrote, and only that, comes before the line of its end. The same
  // result as readAvailable.
  bool readHeld();

 private:
  void emit(std::string_view line) const;
  void logFrame(const TaskFrame& frame) const;

  syscommon::FileDescriptor reader_;
  const char* name_;
  scrivane::Logger* logger_;
  int64_t level_;
  std::shared_ptr<LineTail> tail_;
  LineSplitter lines_;
};

// A pipe whose write end a task gets as a standard stream. Both ends are
// close-on-exec in the daemon; the reader does not block.
struct OutputPipe {
  syscommon::FileDescriptor reader;
  syscommon::FileDescriptor writer;
  int error = 0;  // errno when it could not be made
};
OutputPipe makeOutputPipe();

}  // namespace pelorant::detail
