// Test helpers for the log file's tests: bounded waits, a reader of numbered lines that checks
// each is whole, and one line as a batch to write.
#pragma once

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <string_view>
#include <system_error>
#include <thread>
#include <vector>

#include "outputs/file/log_file.h"
#include "scrivane/scrivane.h"
#include "support/capture.h"
#include "support/files.h"

namespace log_file_support {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

using testing_support::readFile;
using testing_support::TempDir;

// The account a test of another account's files runs as or gives them to.
constexpr uid_t nobody = 65534;

// `text` and a newline, as one line to write.
inline scrivane::detail::LineBatch lineOf(const std::string& text) {
  scrivane::detail::LineBatch batch;
  batch.text = text + "\n";
  batch.endLine();
  return batch;
}

template <class Ready>
bool pollUntil(Ready ready, std::chrono::milliseconds limit = 20s) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (!ready()) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(1ms);
  }
  return true;
}

using testing_support::captureStderr;

// Line i of tag T reads "T i PAYLOAD", PAYLOAD being i % 61 + 1 copies of
// T's first letter (as the scrivane_file_writer program logs them).
inline std::string payloadOf(const std::string& tag, long i) {
  return std::string(static_cast<std::size_t>(i % 61 + 1), tag.at(0));
}

inline scrivane::LogEvent numbered(const std::string& tag, long i) {
  scrivane::LogEvent event;
  event.Category = "writer";
  event.Ts = std::chrono::system_clock::now();
  event.Level = scrivane::Info;
  event.Data = {tag, static_cast<int64_t>(i), payloadOf(tag, i)};
  return event;
}

// The numbered lines of one or more files.
struct Numbered {
  std::map<std::string, std::vector<long>> numbers;  // by tag, in file order
  std::vector<std::string> broken;                   // lines of another shape
  std::vector<std::string> others;                   // whole lines of other categories
};

// "[YYYY-MM-DD hh:mm:ss] category : LEVEL - message"
inline std::optional<std::string_view> messageOf(std::string_view line, std::string_view category,
                                                 std::string_view level) {
  constexpr std::string_view timeShape = "0000-00-00 00:00:00";
  if (line.size() < timeShape.size() + 2 || line[0] != '[') return {};
  for (std::size_t i = 0; i < timeShape.size(); ++i) {
    const char c = line[1 + i];
    const bool digit = c >= '0' && c <= '9';
    if (timeShape[i] == '0' ? !digit : c != timeShape[i]) return {};
  }
  line.remove_prefix(1 + timeShape.size());
  const std::string head = "] " + std::string(category) + " : " + std::string(level) + " - ";
  if (!line.starts_with(head)) return {};
  return line.substr(head.size());
}

// The tag and number of a whole line "T i PAYLOAD" at INFO of `category`;
// nothing for a line of any other shape.
struct NumberedLine {
  std::string tag;
  long number;
};
inline std::optional<NumberedLine> numberedLine(std::string_view line, std::string_view category) {
  const auto message = messageOf(line, category, "INFO");
  if (!message) return {};
  std::istringstream fields{std::string(*message)};
  NumberedLine numbered{{}, -1};
  std::string payload;
  std::string rest;
  if (!(fields >> numbered.tag >> numbered.number >> payload) || (fields >> rest) ||
      payload != payloadOf(numbered.tag, numbered.number)) {
    return {};
  }
  return numbered;
}

// Adds the lines of `text` to `into`: numbered lines of category "writer",
// and lines of category "scrivane" at ERROR as others.
inline void readNumbered(const std::string& text, Numbered& into) {
  std::istringstream lines(text);
  std::string line;
  while (std::getline(lines, line)) {
    if (lines.eof() && !text.ends_with('\n')) {
      into.broken.push_back(line);
      break;
    }
    if (messageOf(line, "scrivane", "ERROR")) {
      into.others.push_back(line);
      continue;
    }
    const auto numbered = numberedLine(line, "writer");
    if (!numbered) {
      into.broken.push_back(line);
      continue;
    }
    into.numbers[numbered->tag].push_back(numbered->number);
  }
}

// The scrivane_file_writer program, run through the command `through`
// when one is given (looked up on PATH), killed and reaped if the test has
// not reaped it.
class Writer {
 public:
  explicit Writer(std::vector<std::string> args, std::vector<std::string> through = {}) {
    args.insert(args.begin(), FILE_WRITER);
    args.insert(args.begin(), through.begin(), through.end());
    std::vector<char*> argv;
    for (auto& arg : args) argv.push_back(arg.data());
    argv.push_back(nullptr);
    pid_ = ::fork();
    if (pid_ == 0) {
      ::execvp(argv[0], argv.data());
      std::_Exit(127);
    }
  }
  Writer(const Writer&) = delete;
  Writer& operator=(const Writer&) = delete;
  ~Writer() {
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
  }

  // True once it exited with status 0 within the limit.
  bool succeeds(std::chrono::milliseconds limit = 60s) {
    int status = 0;
    if (pid_ <= 0 || !pollUntil([&] { return ::waitpid(pid_, &status, WNOHANG) == pid_; }, limit)) {
      return false;
    }
    pid_ = 0;
    return WIFEXITED(status) && WEXITSTATUS(status) == 0;
  }

 private:
  pid_t pid_ = -1;
};

}  // namespace log_file_support
