// The task's output, captured by its daemon: lines cut as they should be,
// both streams at their levels in their order, a flood, streams closed
// early and streams that outlive the task, and the lines a task logged,
// framed, at their own level, category and time.
#include "processes/task_output.h"

#include <gtest/gtest.h>
#include <sys/resource.h>

#include <algorithm>
#include <optional>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "processes/pipe_writers.h"
#include "support/journald_sandbox.h"
#include "support/sanitizers.h"
#include "support/service.h"

using namespace testing_support;

namespace {

const fs::path service = SERVICE_EXE;
using pelorant::detail::LineSplitter;

std::vector<std::string> split(const std::vector<std::string>& feeds, bool finish = true) {
  std::vector<std::string> lines;
  LineSplitter splitter;
  const LineSplitter::Sink keep = [&](std::string_view line) { lines.emplace_back(line); };
  for (const auto& feed : feeds) splitter.feed(feed, keep);
  if (finish) splitter.finish(keep);
  return lines;
}

TEST(LineSplitter, CutsLinesAsLogged) {
  constexpr std::size_t max = LineSplitter::maxLine;
  const std::string full(max, 'a');
  const struct {
    const char* what;
    std::vector<std::string> feeds;
    std::vector<std::string> lines;
  } cases[] = {
      {"lines in one read", {"one\ntwo\n"}, {"one", "two"}},
      {"a line over reads", {"o", "n", "e\nt", "wo\n"}, {"one", "two"}},
      {"a carriage return before the newline", {"one\r\ntwo\r", "\n"}, {"one", "two"}},
      {"a carriage return elsewhere stays", {"a\rb\n\r\r\n"}, {"a\rb", "\r"}},
      {"empty lines", {"\n\n"}, {"", ""}},
      {"the last piece without a newline", {"one\ntail"}, {"one", "tail"}},
      {"nothing after the last newline", {"one\n"}, {"one"}},
      {"a line of exactly the limit", {full + "\n"}, {full}},
      {"exactly the limit, over reads", {full.substr(0, 10), full.substr(10) + "\n"}, {full}},
      {"one byte over the limit", {full + "b\n"}, {full, "b"}},
      {"twice the limit and more, unterminated", {full, full, "c"}, {full, full, "c"}},
      {"a long line after a short one in one read", {"s\n" + full + "d\n"}, {"s", full, "d"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(split(c.feeds), c.lines);
  }
  // Unfinished, the last piece is held back.
  EXPECT_EQ(split({"one\ntail"}, false), std::vector<std::string>{"one"});
}

struct Logged {
  std::string category;
  std::string level;
  std::string message;
};

// The daemon's console lines "[TIME] CATEGORY : LEVEL - MESSAGE", colours
// taken out; a message may hold anything but a newline. Cut by hand: a
// regular expression recurses once per character of a long line.
std::vector<Logged> loggedLines(const std::string& output) {
  std::vector<Logged> found;
  std::istringstream in(output);
  for (std::string text; std::getline(in, text);) {
    // A colour opens each line and closes it before its newline.
    if (text.starts_with("\x1b[")) text.erase(0, text.find('m') + 1);
    if (text.ends_with("\x1b[0m")) text.resize(text.size() - 4);
    const auto time = text.find("] ");
    const auto colon = text.find(" : ", time);
    const auto dash = text.find(" - ", colon);
    if (!text.starts_with("[") || time == std::string::npos || colon == std::string::npos ||
        dash == std::string::npos) {
      continue;
    }
    found.push_back({text.substr(time + 2, colon - time - 2),
                     text.substr(colon + 3, dash - colon - 3), text.substr(dash + 3)});
  }
  return found;
}

std::vector<std::string> messagesOf(const std::vector<Logged>& lines, const std::string& category,
                                    const std::string& level) {
  std::vector<std::string> messages;
  for (const auto& line : lines) {
    if (line.category == category && line.level == level) messages.push_back(line.message);
  }
  return messages;
}

// Where the daemon's line of a task's end is, or lines.size().
std::size_t endLineAt(const std::vector<Logged>& lines) {
  static const std::regex end(R"(task \d+ ended: .*)");
  for (std::size_t i = 0; i < lines.size(); ++i) {
    if (lines[i].category == "daemon" && std::regex_match(lines[i].message, end)) return i;
  }
  return lines.size();
}

bool hasEndLine(const std::string& output) {
  const auto lines = loggedLines(output);
  return endLineAt(lines) < lines.size();
}

TEST(TaskOutput, BothStreamsLineByLineAtTheirLevels) {
  ServiceCopy copy(service);
  auto daemon = foregroundDaemon(copy, "print;output=service");
  ASSERT_TRUE(daemon->readUntil(hasEndLine));
  ::kill(daemon->pid(), SIGTERM);
  EXPECT_TRUE(exitedWith(daemon->finish(), 0));

  auto lines = loggedLines(daemon->out);
  const std::size_t end = endLineAt(lines);
  ASSERT_LT(end, lines.size());
  // What the task wrote, all of it logged before its end.
  lines.resize(end);
  const std::string longLine = "out 3 " + std::string(70'000, 'x');
  constexpr std::size_t piece = LineSplitter::maxLine;
  const std::vector<std::string> out{"out 1",
                                     "out 2 ends in a carriage return",
                                     longLine.substr(0, piece),
                                     longLine.substr(piece),
                                     "out 4",
                                     "out last"};
  const std::vector<std::string> err{"err 1", "err 2 %s 100% %d", "err 3", "err last"};
  EXPECT_EQ(messagesOf(lines, "service", "INFO"), out);
  EXPECT_EQ(messagesOf(lines, "service", "WARN"), err);
  EXPECT_EQ(lines.size(), out.size() + err.size() + messagesOf(lines, "daemon", "DEBUG").size());
}

// Lines that would rewrite a terminal, hide a NUL or make the log binary
// arrive escaped; the console writes no colour here, so any control byte
// but newline and tab would be the task's.
TEST(TaskOutput, ControlsATaskPrintsAreShownEscaped) {
  ServiceCopy copy(service);
  auto daemon =
      foregroundDaemon(copy, "print-controls;output=service", SpawnOptions{.env = {"NO_COLOR=1"}});
  ASSERT_TRUE(daemon->readUntil(hasEndLine)) << daemon->out;
  ::kill(daemon->pid(), SIGTERM);
  EXPECT_TRUE(exitedWith(daemon->finish(), 0));
  const auto shownRaw = std::ranges::find_if(daemon->out, [](char c) {
    const auto byte = static_cast<unsigned char>(c);
    return (byte < 0x20 && c != '\n' && c != '\t') || byte >= 0x7F;
  });
  EXPECT_EQ(shownRaw, daemon->out.end()) << testing::PrintToString(daemon->out);
  const auto lines = loggedLines(daemon->out);
  const std::vector<std::string> shown{"\\x1b[2K\\r[2027-01-01 00:00:00] daemon : ERROR - forged",
                                       "nul\\x00bytes\\x00", "invalid \\xff\\xfe utf-8 \\xe6\\x97",
                                       "\ttabs and \\x1b stay"};
  EXPECT_EQ(messagesOf(lines, "service", "INFO"), shown);
  EXPECT_TRUE(messagesOf(lines, "daemon", "ERROR").empty());
}

TEST(TaskOutput, UnsetTheTaskSharesTheDaemonsStreams) {
  ServiceCopy copy(service);
  auto daemon = foregroundDaemon(copy, "print");
  // The task's last piece, unterminated, runs into the daemon's next line.
  ASSERT_TRUE(daemon->readUntilContains("ended: exit status 0"));
  ::kill(daemon->pid(), SIGTERM);
  EXPECT_TRUE(exitedWith(daemon->finish(), 0));
  // Written as it is, unlogged.
  EXPECT_NE(daemon->out.find("out 1\nout 2 ends in a carriage return\r\n"), std::string::npos);
  EXPECT_NE(daemon->err.find("err 1\nerr 2 %s 100% %d\n"), std::string::npos);
  EXPECT_TRUE(messagesOf(loggedLines(daemon->out), "service", "INFO").empty());
}

TEST(TaskOutput, AFloodIsLoggedWholeAndInOrder) {
  // The pipe fills many times over; a sanitizer's slower daemon is pressed
  // as hard with fewer lines.
  const long count = addressSanitizer || threadSanitizer ? 20'000 : 100'000;
  ServiceCopy copy(service);
  auto daemon = foregroundDaemon(copy, "flood=" + std::to_string(count) + ";output=flood");
  const std::string last = "flood : INFO - line " + std::to_string(count) + "\x1b[0m\n";
  ASSERT_TRUE(daemon->readUntil(
      [&](const std::string& out) { return out.find(last) != std::string::npos; }, 60'000ms));
  ::kill(daemon->pid(), SIGTERM);
  EXPECT_TRUE(exitedWith(daemon->finish(), 0));
  // Beside them, the task's own log lines, which its console writes to the
  // same pipe.
  std::vector<std::string> lines;
  for (auto& line : messagesOf(loggedLines(daemon->out), "flood", "INFO")) {
    if (line.starts_with("line ")) lines.push_back(std::move(line));
  }
  ASSERT_EQ(lines.size(), static_cast<std::size_t>(count));
  for (long i = 0; i < count; ++i) {
    ASSERT_EQ(lines[static_cast<std::size_t>(i)], "line " + std::to_string(i + 1));
  }
}

// A task that made its pipe large and filled it just before it ended: all
// of it comes before the line of its end, in order.
TEST(TaskOutput, EverythingATaskPrintedComesBeforeItsEnd) {
  ServiceCopy copy(service);
  auto daemon = foregroundDaemon(copy, "big-pipe;output=service");
  ASSERT_TRUE(daemon->readUntilContains(" ended: exit status", 60'000ms)) << daemon->err;
  ::kill(daemon->pid(), SIGTERM);
  EXPECT_TRUE(exitedWith(daemon->finish(), 0));
  if (daemon->out.find("service : WARN - no big pipe") != std::string::npos) {
    GTEST_SKIP() << "this account cannot give a pipe 1 MiB";
  }
  auto lines = loggedLines(daemon->out);
  const std::size_t end = endLineAt(lines);
  ASSERT_LT(end, lines.size());
  EXPECT_NE(lines[end].message.find("ended: exit status 0"), std::string::npos);
  lines.resize(end);
  std::vector<std::string> printed;
  for (int i = 1; (printed.size() + 1) * 40 <= (1 << 20) * 3 / 4; ++i) {
    std::string line = "line " + std::to_string(i) + " ";
    line.resize(39, '.');
    printed.push_back(std::move(line));
  }
  const auto before = messagesOf(lines, "service", "INFO");
  EXPECT_EQ(before.size(), printed.size());
  EXPECT_TRUE(before == printed);
}

// The daemon's descriptors that read a pipe: the captured streams. (A
// link in /proc/PID/fd has the descriptor's access as its permissions.)
int capturePipesOf(pid_t daemon) {
  int pipes = 0;
  for (int fd : descriptorsOf(daemon)) {
    const fs::path link = "/proc/" + std::to_string(daemon) + "/fd/" + std::to_string(fd);
    std::error_code error;
    const auto access = fs::symlink_status(link, error).permissions();
    if (!error && fdTarget(daemon, fd).starts_with("pipe:") &&
        (access & fs::perms::owner_write) == fs::perms::none) {
      ++pipes;
    }
  }
  return pipes;
}

TEST(TaskOutput, StreamsClosedEarlyDoNotEndTheTask) {
  ServiceCopy copy(service);
  auto daemon = foregroundDaemon(copy, "close-streams;output=service");
  ASSERT_TRUE(daemon->readUntilContains("service : INFO - closing")) << daemon->out;
  const pid_t task = copy.waitForTask(daemon->pid());
  ASSERT_NE(task, 0);
  // The daemon has seen both pipes end.
  ASSERT_TRUE(waitUntil([&] { return capturePipesOf(daemon->pid()) == 0; }));
  EXPECT_TRUE(isRunning(task));
  daemon->readUntil([](const std::string&) { return false; }, 100ms);
  EXPECT_FALSE(hasEndLine(daemon->out)) << daemon->out;

  // Still supervised: its end comes with its process's.
  ::kill(daemon->pid(), SIGHUP);
  const std::string ended = "task " + std::to_string(task) + " ended: killed by signal 15";
  EXPECT_TRUE(daemon->readUntilContains(ended)) << daemon->out;
  ::kill(daemon->pid(), SIGTERM);
  EXPECT_TRUE(exitedWith(daemon->finish(), 0)) << daemon->out;
}

TEST(TaskOutput, AChildThatKeepsThePipeIsStillLoggedAfterTheTaskEnded) {
  ServiceCopy copy(service);
  auto daemon = foregroundDaemon(copy, "leave-writer;output=service;keep-children");
  ASSERT_TRUE(daemon->readUntilContains("service : INFO - after the task")) << daemon->out;
  ::kill(daemon->pid(), SIGTERM);
  EXPECT_TRUE(exitedWith(daemon->finish(), 0)) << daemon->out;
  const auto lines = loggedLines(daemon->out);
  const std::size_t end = endLineAt(lines);
  ASSERT_LT(end, lines.size()) << daemon->out;
  EXPECT_NE(lines[end].message.find("ended: exit status 0"), std::string::npos);
  // The child wrote once the task was reaped, so after its end's line.
  const auto after = std::find_if(lines.begin(), lines.end(), [](const Logged& line) {
    return line.message == "after the task";
  });
  EXPECT_GT(after - lines.begin(), static_cast<std::ptrdiff_t>(end));
}

}  // namespace

namespace {

// Children holding a pipe's ends in each way: those with the write end are
// its writers; this process, which holds both, is left out.
TEST(PipeWriters, AreTheOtherProcessesHoldingTheWriteEnd) {
  int ends[2];
  ASSERT_EQ(::pipe2(ends, O_CLOEXEC), 0);
  const auto holding = [&](bool keepReader, bool keepWriter) {
    const pid_t child = ::fork();
    if (child == 0) {
      if (!keepReader) ::close(ends[0]);
      if (!keepWriter) ::close(ends[1]);
      for (;;) ::pause();
    }
    return child;
  };
  const std::vector<pid_t> children{holding(false, true), holding(true, false),
                                    holding(true, true)};
  // Each child has closed what it does not keep once its descriptors say so.
  const auto closedWhatItShould = [&] {
    return descriptorsOf(children[0]).count(ends[0]) == 0 &&
           descriptorsOf(children[1]).count(ends[1]) == 0;
  };
  EXPECT_TRUE(waitUntil(closedWhatItShould));
  std::vector<pid_t> writers{children[0], children[2]};
  std::ranges::sort(writers);
  EXPECT_EQ(pelorant::detail::writersOfPipe(ends[0]), writers);
  for (const pid_t child : children) {
    ::kill(child, SIGKILL);
    ::waitpid(child, nullptr, 0);
  }
  ::close(ends[0]);
  ::close(ends[1]);
}

// Tasks that each leave a process holding both their streams, relaunched
// many times: the daemon reads at most 8 such streams, closes the oldest
// beyond with a line naming the process that holds it, and goes on
// launching even at the 40 descriptors of a tight limit.
TEST(TaskOutput, StreamsThatTasksLeaveAreBoundedAndLaunchesGoOn) {
  ServiceCopy copy(service);
  auto daemon = foregroundDaemon(copy, "leave-holder;output=service;keep-children");
  const rlimit tight{40, 40};
  ASSERT_EQ(::prlimit(daemon->pid(), RLIMIT_NOFILE, &tight, nullptr), 0);
  struct Left {
    pid_t holder;
    pid_t task;
  };
  // "holder PID of task PID left", in the order the tasks ran.
  const auto leftSoFar = [&] {
    std::vector<Left> left;
    static const std::regex line(R"(holder (\d+) of task (\d+) left)");
    for (const auto& message : messagesOf(loggedLines(daemon->out), "service", "INFO")) {
      std::smatch found;
      if (std::regex_match(message, found, line)) {
        left.push_back({std::stoi(found[1]), std::stoi(found[2])});
      }
    }
    return left;
  };
  constexpr std::size_t relaunches = 14;
  for (std::size_t launched = 1; launched <= relaunches + 1; ++launched) {
    const auto allLeft = [&](const std::string&) { return leftSoFar().size() == launched; };
    ASSERT_TRUE(daemon->readUntil(allLeft)) << daemon->out;
    if (launched <= relaunches) ::kill(daemon->pid(), SIGHUP);
  }
  const std::vector<Left> left = leftSoFar();
  // The current task's two streams and eight of ended tasks.
  EXPECT_EQ(capturePipesOf(daemon->pid()), 2 + 8);
  ::kill(daemon->pid(), SIGTERM);
  EXPECT_TRUE(exitedWith(daemon->finish(), 0)) << daemon->out;
  EXPECT_EQ(daemon->out.find("failed to start task"), std::string::npos) << daemon->out;

  // The oldest first, each stream once, naming its task and its holder.
  std::vector<std::string> expected;
  for (std::size_t i = 0; i < 2 * relaunches - 8; ++i) {
    const Left& l = left[i / 2];
    expected.push_back("task " + std::to_string(l.task) + " left process " +
                       std::to_string(l.holder) + " holding its " +
                       (i % 2 == 0 ? "standard output" : "standard error") +
                       "; closed, as the daemon reads at most 8 such streams");
  }
  EXPECT_EQ(messagesOf(loggedLines(daemon->out), "daemon", "WARN"), expected);
  // Every holder saw its streams closed, the last ones at the daemon's end,
  // and has ended.
  for (const Left& l : left) EXPECT_TRUE(reap(l.holder).has_value()) << l.holder;
}

}  // namespace

namespace {

using pelorant::detail::believedTime;
using pelorant::detail::readFrame;
using pelorant::detail::taskCategory;

TEST(TaskFrame, IsReadOnlyWhereWholeAndInRange) {
  const std::string longest(128, 'c');
  struct Read {
    int64_t level;
    int64_t microseconds;
    std::string category;
    std::string text;
  };
  const struct {
    const char* line;
    std::optional<Read> frame;
  } cases[] = {
      {"<1>@1767456000123456 worker disk full", Read{1, 1767456000123456, "worker", "disk full"}},
      {"<5>@0 a.b_c-%20d  two blanks", Read{5, 0, "a.b_c-%20d", " two blanks"}},
      {"<3>@9223372036854775807 w ", Read{3, INT64_MAX, "w", ""}},
      {"<0>@1 worker none", std::nullopt},
      {"<6>@1 worker beyond", std::nullopt},
      {"<9>@1 worker beyond", std::nullopt},
      {"<12>@1 worker two digits", std::nullopt},
      {"<3>1 worker no at", std::nullopt},
      {"<3>@ worker no time", std::nullopt},
      {"<3>@-1 worker negative", std::nullopt},
      {"<3>@9223372036854775808 worker beyond int64", std::nullopt},
      {"<3>@00000000000000000001 worker twenty digits", std::nullopt},
      {"<3>@1worker no blank after the time", std::nullopt},
      {"<3>@1  an empty category", std::nullopt},
      {"<3>@1 worker", std::nullopt},
      {"<3>@1 wor\xffker not UTF-8", std::nullopt},
      {"<3>@1 wor:ker a colon", std::nullopt},
      {"<3>@1 wor\x1bker a control", std::nullopt},
      {"plain text", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::PrintToString(std::string(c.line)));
    const auto frame = readFrame(c.line);
    ASSERT_EQ(frame.has_value(), c.frame.has_value());
    if (!frame) continue;
    EXPECT_EQ(frame->level, c.frame->level);
    EXPECT_EQ(frame->microseconds, c.frame->microseconds);
    EXPECT_EQ(frame->category, c.frame->category);
    EXPECT_EQ(frame->text, c.frame->text);
  }
  // The longest category a console writes, and one byte more.
  EXPECT_TRUE(readFrame("<3>@1 " + longest + " text").has_value());
  EXPECT_FALSE(readFrame("<3>@1 " + longest + "c text").has_value());
}

TEST(TaskFrame, ATimeIsBelievedOnlyNearTheDaemonsClock) {
  using namespace std::chrono;
  const auto now = system_clock::time_point(microseconds(1'767'456'000'000'000));
  const auto at = [&](microseconds offset) {
    return duration_cast<microseconds>((now + offset).time_since_epoch()).count();
  };
  const struct {
    const char* what;
    int64_t frame;
    system_clock::time_point believed;
  } cases[] = {
      {"now", at(0us), now},
      {"just before", at(-1us), now - 1us},
      {"five minutes before", at(-5min), now - 5min},
      {"beyond five minutes before", at(-5min - 1us), now},
      {"a second after", at(1s), now + 1s},
      {"beyond a second after", at(1s + 1us), now},
      {"the epoch", 0, now},
      {"the largest", INT64_MAX, now},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(believedTime(c.frame, now), c.believed);
  }
}

TEST(TaskFrame, CategoriesStayUnderTheOutputsAndAreBounded) {
  const std::string_view first = taskCategory("service", "worker");
  EXPECT_EQ(first, "service.worker");
  // The same text each time, where an appender's queued line may still
  // point.
  EXPECT_EQ(taskCategory("service", "worker").data(), first.data());
  EXPECT_EQ(taskCategory("service", "daemon"), "service.daemon");
  EXPECT_EQ(taskCategory("other", "worker"), "other.worker");
  // Too long to keep: the output's own.
  EXPECT_EQ(taskCategory(std::string(200, 'o'), std::string(60, 'c')), std::string(200, 'o'));
  for (std::size_t i = 0; i < pelorant::detail::maxTaskCategories; ++i) {
    (void)taskCategory("many", std::to_string(i));
  }
  EXPECT_EQ(taskCategory("many", "one more"), "many");
  EXPECT_EQ(taskCategory("service", "worker").data(), first.data());
}

// "[TIME] REST" of each line of a file the daemon wrote.
std::vector<std::pair<std::string, std::string>> timedLines(const std::string& text) {
  std::vector<std::pair<std::string, std::string>> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) {
    const auto close = line.find("] ");
    if (!line.starts_with("[") || close == std::string::npos) {
      lines.emplace_back("", line);
    } else {
      lines.emplace_back(line.substr(1, close - 1), line.substr(close + 2));
    }
  }
  return lines;
}

// The task of "log-levels" logs three lines through its console and prints
// a plain one and frames a daemon believes only in part; what its daemon's
// file shows, each once, in order.
const std::vector<std::string> taskLinesInTheFile{
    "service.worker : ERROR - disk full",
    "service.worker : INFO - request done status=200",
    "service.worker : WARN - first",
    "service.worker : WARN - second",
    "service.night%20shift : DEBUG - a category with a blank",
    "service : INFO - plain print",
    "service : INFO - <9>@1 worker a level beyond the range",
    "service : INFO - <0>@1 worker a level of none",
    "service.daemon : ERROR - a category of the daemon's",
    "service.worker : WARN - a time far off",
    "service.worker : WARN - a time far ahead",
    "service : INFO - <3>@1 wor\\xffker a category not UTF-8",
    "service.worker : INFO - a text \\xff\\xfe not UTF-8 100% %s",
    "service : INFO - <3>@1 worker",
    "service.worker : INFO - two minutes ago",
    "service : INFO - done",
};

TEST(TaskOutput, ALoggedLineKeepsItsLevelCategoryAndTimeOnce) {
  ServiceCopy copy(service);
  const fs::path file = copy.dir() / "service.log";
  auto daemon = foregroundDaemon(copy, "log-levels;output=service;log-file=" + file.string(),
                                 SpawnOptions{.env = {"NO_COLOR=1"}});
  EXPECT_TRUE(
      waitFor([&] { return readFile(file).find(" - done\n") != std::string::npos; }, 30'000ms))
      << readFile(file);
  ::kill(daemon->pid(), SIGTERM);
  EXPECT_TRUE(exitedWith(daemon->finish(), 0)) << daemon->err;
  const auto lines = timedLines(readFile(file));
  std::vector<std::string> shown;
  for (const auto& [time, rest] : lines) shown.push_back(rest);
  EXPECT_EQ(shown, taskLinesInTheFile);
  ASSERT_EQ(lines.size(), taskLinesInTheFile.size());
  // A time the daemon believes is the task's; one too far off is the
  // daemon's own.
  for (const auto& [time, rest] : lines) {
    SCOPED_TRACE(rest);
    EXPECT_FALSE(time.starts_with("1970") || time.starts_with("2100")) << time;
  }
  EXPECT_TRUE(lines[14].first.ends_with(".123456")) << lines[14].first;
  // Nothing of the task's passes for the daemon's own lines.
  EXPECT_TRUE(messagesOf(loggedLines(daemon->out), "daemon", "ERROR").empty()) << daemon->out;
}

// An entry's MESSAGE; journalctl shows one that is not UTF-8 as its bytes.
std::string textOf(const nlohmann::json& entry) {
  const auto message = entry.find("MESSAGE");
  return message != entry.end() && message->is_string() ? message->get<std::string>() : "";
}

TEST(TaskOutput, TheJournalGetsEachLoggedLineOnceAtItsPriority) {
  JournaldSandbox journal;
  if (!journal.unavailable().empty()) GTEST_SKIP() << journal.unavailable();
  ServiceCopy copy(service);
  const std::string identifier = "task-lines-" + std::to_string(::getpid());
  auto daemon = foregroundDaemon(
      copy, "log-levels;output=service;journal=" + journal.socket() + "," + identifier);
  std::vector<nlohmann::json> entries;
  const auto done = [&] {
    entries = journal.entries(identifier);
    return std::ranges::any_of(entries,
                               [](const nlohmann::json& e) { return textOf(e) == "done"; });
  };
  EXPECT_TRUE(waitFor(done, 30'000ms));
  ::kill(daemon->pid(), SIGTERM);
  EXPECT_TRUE(exitedWith(daemon->finish(), 0)) << daemon->err;
  // Each line once, the task's at its level's priority, the plain ones at
  // its stream's; journalctl shows a text that is not UTF-8 as bytes.
  std::vector<std::string> logged;
  for (const auto& entry : entries) {
    logged.push_back(entry.value("PRIORITY", "") + " " + entry.value("CATEGORY", "") + " " +
                     textOf(entry));
  }
  const std::vector<std::string> expected{
      "3 service.worker disk full",
      "6 service.worker request done status=200",
      "4 service.worker first",
      "4 service.worker second",
      "7 service.night%20shift a category with a blank",
      "6 service plain print",
      "6 service <9>@1 worker a level beyond the range",
      "6 service <0>@1 worker a level of none",
      "3 service.daemon a category of the daemon's",
      "4 service.worker a time far off",
      "4 service.worker a time far ahead",
      "6 service ",
      "6 service.worker ",
      "6 service <3>@1 worker",
      "6 service.worker two minutes ago",
      "6 service done",
  };
  EXPECT_EQ(logged, expected);
}

}  // namespace
