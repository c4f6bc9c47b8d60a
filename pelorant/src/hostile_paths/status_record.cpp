// Writing and reading the status record beside the PID file.
#include "hostile_paths/status_record.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <iterator>
#include <limits>
#include <map>
#include <optional>

#include "processes/line_tail.h"
#include "processes/process_facts.h"
#include "roles/notify_message.h"

namespace pelorant::detail {
namespace {

// Far more than a record takes; a larger file is not one.
constexpr std::size_t recordLimit = 4096;
// The longest problem a record keeps.
constexpr std::size_t problemLimit = 1000;

// Accepts the text only when the number fills it entirely and lies within low and high, both
// included. from_chars skips no blanks and takes no "+", so "12x", " 5", "+5" and an empty text
// all give none, as does a value too large for int64_t.
std::optional<int64_t> number(std::string_view text, int64_t low, int64_t high) {
  int64_t value = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (error != std::errc{} || end != text.data() + text.size() || value < low || value > high) {
    return {};
  }
  return value;
}

// Upper bounds for number(), chosen by the type the value is cast to afterwards, so that no
// static_cast below can cut a value short.
constexpr int64_t maxPid = std::numeric_limits<pid_t>::max();
constexpr int64_t maxInt = std::numeric_limits<int>::max();
constexpr int64_t maxCount = std::numeric_limits<int64_t>::max();

// Writes the form that parseEnd reads back: an exit with status 3 becomes "exit 3", a death by
// signal 11 "signal 11", or "core 11" when it dumped core.
std::string endText(const ProcessEnd& end) {
  if (!end.killed) return "exit " + std::to_string(end.number);
  return (end.coreDumped ? "core " : "signal ") + std::to_string(end.number);
}

// The inverse of endText, strict about ranges: "exit 255" is taken and "exit 256" is not, and
// signals run from 1 to 64. Two blanks after the word fail too, since number() then sees a leading
// blank.
std::optional<ProcessEnd> parseEnd(std::string_view text) {
  const auto blank = text.find(' ');
  if (blank == std::string_view::npos) return {};
  const auto kind = text.substr(0, blank);
  const auto value = number(text.substr(blank + 1), 0, maxInt);
  if (!value) return {};
  const int n = static_cast<int>(*value);
  if (kind == "exit" && n <= 255) return ProcessEnd{false, n, false};
  if (kind == "signal" && n >= 1 && n < 65) return ProcessEnd{true, n, false};
  if (kind == "core" && n >= 1 && n < 65) return ProcessEnd{true, n, true};
  return {};
}

// What lies at `path`, without following a link; none when nothing does.
std::optional<struct stat> entryAt(const std::string& path) {
  struct stat status {};
  if (::lstat(path.c_str(), &status) != 0) return std::nullopt;
  return status;
}

// Judges the owner alone, not the kind of entry; callers that need a regular file test S_ISREG as
// well.
bool isOwn(const struct stat& entry) {
  return syscommon::ownedAs(entry.st_uid, syscommon::Owner::ThisUserOrRoot);
}

// Puts the written file at `fresh` in place of `path`. A record already
// there is swapped out and then removed rather than renamed over: ext4
// starts writing out a file renamed over another at once (its guard for
// programs that skip fsync), a third of a millisecond on every launch, for
// a record of running processes that a crash of the machine ends anyway.
// What another account planted there is swapped out too, and moved aside,
// by root; anyone else leaves it alone.
Publication putInPlace(const std::string& fresh, const std::string& path) {
  Publication done;
  // A few passes settle an entry that comes or goes while it is looked at.
  for (int pass = 0; pass < 8; ++pass) {
    const auto entry = entryAt(path);
    if (!entry) {
      // RENAME_NOREPLACE makes the kernel refuse with EEXIST when something appeared at the path
      // after the lstat, so the next pass looks at the newcomer instead of silently overwriting
      // it.
      if (::renameat2(AT_FDCWD, fresh.c_str(), AT_FDCWD, path.c_str(), RENAME_NOREPLACE) == 0) {
        return done;
      }
      if (errno == EEXIST) continue;
      done.problem = syscommon::systemMessage(errno);
      return done;
    }
    // A rename replaces a link itself and leaves its target alone. Over a directory it fails, and
    // that error becomes the problem.
    if (isOwn(*entry) && !S_ISREG(entry->st_mode)) {
      // The service's own link or directory, as rename takes it.
      if (::rename(fresh.c_str(), path.c_str()) != 0)
        done.problem = syscommon::systemMessage(errno);
      return done;
    }
    // The fresh file stays where it is on this and every other return with a problem;
    // publishStatusRecord relies on that when it removes it.
    if (!isOwn(*entry) && ::geteuid() != 0) {
      done.problem =
          syscommon::ruleProblem("it", *entry, {.owner = syscommon::Owner::ThisUserOrRoot});
      return done;
    }
    // The swap keeps some entry at the path throughout, so a reader finds either the old one or
    // the new record. ENOENT means that the entry went away after the lstat; the next pass then
    // takes the plain rename above.
    if (const int error = syscommon::exchangeNames(fresh, path); error != 0) {
      if (error == ENOENT) continue;
      done.problem = syscommon::systemMessage(error);
      return done;
    }
    // What the swap took out, whatever it was by then.
    const auto replaced = entryAt(fresh);
    // After the swap the name `fresh` belongs to whatever lay at the path. It is looked at anew
    // because it may have changed since `entry` was taken: only a regular file of this user or
    // root is deleted, anything else is moved aside.
    if (replaced && (!isOwn(*replaced) || !S_ISREG(replaced->st_mode))) {
      done.movedAside = syscommon::moveAside(fresh, path, *replaced);
    } else {
      ::unlink(fresh.c_str());
    }
    return done;
  }
  done.problem = "it kept changing while it was being replaced";
  return done;
}

}  // namespace

namespace {
// parseStatusRecord accepts only the states listed here, so a new DaemonState needs an entry in
// this array as well as a word in stateText; otherwise records that name it are refused.
constexpr DaemonState daemonStates[] = {DaemonState::Running, DaemonState::Stopping,
                                        DaemonState::Stopped};
// The causes a record names: none is written as no line.
constexpr EndCause endCauses[] = {EndCause::NotReady, EndCause::Watchdog};
// None yields an empty text, which formatStatusRecord never writes; as None is also absent from
// endCauses, a "last-cause" line with an empty value is refused.
std::string_view causeKey(EndCause cause) {
  switch (cause) {
    case EndCause::NotReady: return "not-ready";
    case EndCause::Watchdog: return "watchdog";
    case EndCause::None: break;
  }
  return "";
}
}  // namespace

// These words are part of the record's format: formatStatusRecord writes them and
// parseStatusRecord finds the state by comparing against them.
std::string_view stateText(DaemonState state) {
  switch (state) {
    case DaemonState::Running: return "running";
    case DaemonState::Stopping: return "stopping";
    case DaemonState::Stopped: return "stopped";
  }
  return "running";
}

// Swaps the four characters of ".pid" for ".status": "/run/a.pid" gives "/run/a.status", and
// "/run/a" gives the same by appending. No PID file means no status path.
std::string statusPathFor(const std::string& pidFile) {
  if (pidFile.empty()) return {};
  if (!pidFile.ends_with(".pid")) return pidFile + ".status";
  return pidFile.substr(0, pidFile.size() - 4) + ".status";
}

// Writes one "key value" line per field and leaves out optional fields that are unset or zero,
// which the parser then leaves at their defaults. Every key written here must also be taken in
// parseStatusRecord, within the range checked there, because a leftover line makes it refuse the
// whole record.
std::string formatStatusRecord(const StatusRecord& record) {
  std::string text;
  // The key ends at the first blank, so a value may contain blanks but never a newline.
  const auto line = [&](std::string_view key, const std::string& value) {
    text.append(key).append(" ").append(value).append("\n");
  };
  line("daemon", std::to_string(record.daemon));
  if (record.daemonStart != 0) line("daemon-start", std::to_string(record.daemonStart));
  line("state", std::string(stateText(record.state)));
  line("launches", std::to_string(record.launches));
  line("task", std::to_string(record.task));
  if (record.taskStart != 0) line("task-start", std::to_string(record.taskStart));
  if (record.reloads > 0) line("reloads", std::to_string(record.reloads));
  if (record.stopTimeout) line("stop-timeout-ms", std::to_string(record.stopTimeout->count()));
  // The first four lines stand or fall together: the parser refuses a record that has only some of
  // them.
  if (record.lastEnd) {
    line("last-pid", std::to_string(record.lastEnd->pid));
    line("last-end", endText(record.lastEnd->end));
    line("last-ran-ms", std::to_string(record.lastEnd->ran.count()));
    line("last-at-ms", std::to_string(record.lastEnd->atUnixMs));
    if (record.lastEnd->cause != EndCause::None) {
      line("last-cause", std::string(causeKey(record.lastEnd->cause)));
    }
  }
  // resetAfter is written only along with a failure count, so without failures it does not survive
  // a round trip.
  if (record.failures > 0) {
    line("failures", std::to_string(record.failures));
    line("reset-after-ms", std::to_string(record.resetAfter.count()));
  }
  // Numbered from 1 without gaps, as the parser stops at the first number it misses. More than
  // LineTail::keptLines entries, or one that LineTail::isKept rejects, would make the record
  // unreadable.
  for (std::size_t i = 0; i < record.lastLines.size(); ++i) {
    line("last-line-" + std::to_string(i + 1), record.lastLines[i]);
  }
  for (std::size_t i = 0; i < record.lastRecorded.size(); ++i) {
    line("last-recorded-" + std::to_string(i + 1), record.lastRecorded[i]);
  }
  if (record.nextLaunchAtUnixMs)
    line("next-launch-at-ms", std::to_string(*record.nextLaunchAtUnixMs));
  // Three states: no line when readiness is unset, else "1" or "0".
  if (record.ready) line("ready", *record.ready ? "1" : "0");
  if (record.readyTimeout) line("ready-timeout-ms", std::to_string(record.readyTimeout->count()));
  // Written as it stands, unlike the problems below, so it must already be printable ASCII of at
  // most statusTextLimit characters for the parser to accept it.
  if (!record.taskStatus.empty()) line("task-status", record.taskStatus);
  if (record.notificationsIgnored > 0) {
    line("notifications-ignored", std::to_string(record.notificationsIgnored));
  }
  // Problems are free text, so they are cut to problemLimit and made printable here; that keeps a
  // newline in one from starting a line of its own.
  for (const auto& [key, text] : {std::pair{"problem", &record.problem},
                                  std::pair{"reload-problem", &record.reloadProblem}}) {
    if (text->empty()) continue;
    std::string kept = text->substr(0, problemLimit);
    for (char& c : kept) {
      if (c < 0x20 || c > 0x7e) c = '?';
    }
    line(key, kept);
  }
  if (record.previousTask != 0) line("previous-task", std::to_string(record.previousTask));
  return text;
}

// Splits the text into fields, takes each known key out with its checks, and at the end demands
// that none is left. Any failure gives none, never a half-filled record.
std::optional<StatusRecord> parseStatusRecord(std::string_view text) {
  // Keys and values are views into `text`, so nothing is copied until a value is stored in the
  // record.
  std::map<std::string_view, std::string_view> fields;
  while (!text.empty()) {
    const auto newline = text.find('\n');
    // The last line needs its newline too, so a record cut off in the middle of a line is refused
    // rather than read with a shortened number.
    if (newline == std::string_view::npos) return {};
    const auto line = text.substr(0, newline);
    text.remove_prefix(newline + 1);
    const auto blank = line.find(' ');
    if (blank == std::string_view::npos) return {};
    // emplace does not insert a key that is already there, so a repeated key refuses the record
    // instead of one value winning.
    if (!fields.emplace(line.substr(0, blank), line.substr(blank + 1)).second) return {};
  }
  // Removes the field it returns, which is what lets the final check find unknown lines. The
  // returned view stays valid after the erase because it points into `text`, not into the map.
  const auto take = [&](std::string_view key) -> std::optional<std::string_view> {
    const auto found = fields.find(key);
    if (found == fields.end()) return {};
    const auto value = found->second;
    fields.erase(found);
    return value;
  };
  StatusRecord record;
  const auto daemon = take("daemon");
  const auto state = take("state");
  const auto launches = take("launches");
  const auto task = take("task");
  if (!daemon || !state || !launches || !task) return {};
  const auto daemonPid = number(*daemon, 1, maxPid);
  const auto launchCount = number(*launches, 0, maxCount);
  // A task of 0 is allowed and means no task process, while the daemon's pid starts at 1.
  const auto taskPid = number(*task, 0, maxPid);
  if (!daemonPid || !launchCount || !taskPid) return {};
  const auto named = std::find_if(std::begin(daemonStates), std::end(daemonStates),
                                  [&](DaemonState known) { return stateText(known) == *state; });
  if (named == std::end(daemonStates)) return {};
  record.daemon = static_cast<pid_t>(*daemonPid);
  record.state = *named;
  record.launches = *launchCount;
  record.task = static_cast<pid_t>(*taskPid);
  // Start times: a record without them is one of an older daemon.
  for (const auto& [key, start] : {std::pair{"daemon-start", &record.daemonStart},
                                   std::pair{"task-start", &record.taskStart}}) {
    if (const auto text = take(key)) {
      // 0 is refused because the writer expresses it by leaving the line out.
      const auto ticks = number(*text, 1, maxCount);
      if (!ticks) return {};
      *start = static_cast<uint64_t>(*ticks);
    }
  }
  // A start time belongs to a process, so whoever sets the task to 0 must clear taskStart too, or
  // the record cannot be read back.
  if (record.taskStart != 0 && record.task == 0) return {};
  if (const auto reloads = take("reloads")) {
    const auto count = number(*reloads, 1, maxCount);
    if (!count) return {};
    record.reloads = *count;
  }
  if (const auto timeout = take("stop-timeout-ms")) {
    // 0 is a valid timeout here, distinct from a missing line, which leaves the optional empty.
    const auto ms = number(*timeout, 0, maxCount);
    if (!ms) return {};
    record.stopTimeout = std::chrono::milliseconds(*ms);
  }
  const auto lastPid = take("last-pid");
  const auto lastEnd = take("last-end");
  const auto lastRan = take("last-ran-ms");
  const auto lastAt = take("last-at-ms");
  if (lastPid || lastEnd || lastRan || lastAt) {
    if (!lastPid || !lastEnd || !lastRan || !lastAt) return {};
    const auto pid = number(*lastPid, 1, maxPid);
    const auto end = parseEnd(*lastEnd);
    const auto ran = number(*lastRan, 0, maxCount);
    // Wall clock milliseconds may be negative, for a clock set before 1970, so the whole int64_t
    // range is allowed.
    const auto at = number(*lastAt, std::numeric_limits<int64_t>::min(), maxCount);
    if (!pid || !end || !ran || !at) return {};
    record.lastEnd =
        TaskEndRecord{static_cast<pid_t>(*pid), *end, std::chrono::milliseconds(*ran), *at};
    // Taken only beside a full set of the four fields above; a lone "last-cause" stays in the map
    // and fails the final check.
    if (const auto cause = take("last-cause")) {
      const auto named = std::find_if(std::begin(endCauses), std::end(endCauses),
                                      [&](EndCause known) { return causeKey(known) == *cause; });
      if (named == std::end(endCauses)) return {};
      record.lastEnd->cause = *named;
    }
  }
  const auto failures = take("failures");
  const auto resetAfter = take("reset-after-ms");
  if (failures || resetAfter) {
    // A missing partner turns into nullopt and so fails the same test as a bad number.
    const auto count = failures ? number(*failures, 1, maxCount) : std::nullopt;
    const auto ms = resetAfter ? number(*resetAfter, 0, maxCount) : std::nullopt;
    if (!count || !ms) return {};
    record.failures = *count;
    record.resetAfter = std::chrono::milliseconds(*ms);
  }
  for (std::size_t i = 1; i <= LineTail::keptLines; ++i) {
    const auto text = take("last-line-" + std::to_string(i));
    if (!text) break;
    if (!LineTail::isKept(*text)) return {};
    record.lastLines.emplace_back(*text);
  }
  for (std::size_t i = 1; i <= LineTail::keptLines; ++i) {
    const auto text = take("last-recorded-" + std::to_string(i));
    if (!text) break;
    if (!LineTail::isKept(*text)) return {};
    record.lastRecorded.emplace_back(*text);
  }
  if (const auto next = take("next-launch-at-ms")) {
    const auto at = number(*next, std::numeric_limits<int64_t>::min(), maxCount);
    if (!at) return {};
    record.nextLaunchAtUnixMs = *at;
  }
  if (const auto ready = take("ready")) {
    if (*ready != "0" && *ready != "1") return {};
    record.ready = *ready == "1";
  }
  if (const auto timeout = take("ready-timeout-ms")) {
    const auto ms = number(*timeout, 0, maxCount);
    if (!ms) return {};
    record.readyTimeout = std::chrono::milliseconds(*ms);
  }
  if (const auto status = take("task-status")) {
    if (status->empty() || status->size() > statusTextLimit ||
        std::any_of(status->begin(), status->end(), [](char c) { return c < 0x20 || c > 0x7e; })) {
      return {};
    }
    record.taskStatus = *status;
  }
  if (const auto ignored = take("notifications-ignored")) {
    const auto count = number(*ignored, 1, maxCount);
    if (!count) return {};
    record.notificationsIgnored = *count;
  }
  for (const auto& [key, text] : {std::pair{"problem", &record.problem},
                                  std::pair{"reload-problem", &record.reloadProblem}}) {
    const auto problem = take(key);
    if (!problem) continue;
    // Mirrors what formatStatusRecord produces: never empty, at most problemLimit characters,
    // printable ASCII only.
    if (problem->empty() || problem->size() > problemLimit ||
        std::any_of(problem->begin(), problem->end(),
                    [](char c) { return c < 0x20 || c > 0x7e; })) {
      return {};
    }
    *text = *problem;
  }
  if (const auto previous = take("previous-task")) {
    const auto pid = number(*previous, 1, maxPid);
    if (!pid) return {};
    record.previousTask = static_cast<pid_t>(*pid);
  }
  // A key not taken above refuses the record, so a reader that does not know a newly added field
  // rejects records that carry it.
  if (!fields.empty()) return {};
  return record;
}

// The record is written in full under a fresh name before it goes to the path, so a reader does
// not meet a half-written one there.
Publication publishStatusRecord(const std::string& path, const StatusRecord& record) {
  syscommon::FreshFile fresh = syscommon::createFreshFileBeside(path, "new", 0644);
  if (!fresh.file) return {syscommon::systemMessage(fresh.error), {}};
  if (const int error = syscommon::writeAllAt(fresh.file.get(), formatStatusRecord(record), 0);
      error != 0) {
    ::unlink(fresh.path.c_str());
    return {syscommon::systemMessage(error), {}};
  }
  // Lets go of the descriptor once the content is written; putInPlace works by name alone.
  fresh.file = syscommon::FileDescriptor();
  Publication done = putInPlace(fresh.path, path);
  // A problem means that no swap or rename took place, so the fresh name still holds the unused
  // record. After success that name has already been dealt with.
  if (!done.problem.empty()) ::unlink(fresh.path.c_str());
  return done;
}

void withdrawStatusRecord(const std::string& path) {
  // The entry is examined without following a link, so a link, a directory or another account's
  // file at the path is left alone.
  if (const auto entry = entryAt(path); entry && isOwn(*entry) && S_ISREG(entry->st_mode)) {
    ::unlink(path.c_str());
  }
}

std::optional<StatusRecord> readStatusRecord(const std::string& path) {
  const auto content = syscommon::readSmallFile(path, recordLimit);
  // A record owned by another account is ignored, so a file planted at the path cannot pass for
  // the daemon's word.
  if (!content || !isOwn(content->status)) return {};
  return parseStatusRecord(content->text);
}

}  // namespace pelorant::detail
