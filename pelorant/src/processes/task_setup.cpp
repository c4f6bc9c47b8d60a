// Resolving the task's account and parsing its limits before any launch.
#include "processes/task_setup.h"

#include <grp.h>
#include <pwd.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <charconv>
#include <limits>
#include <string_view>

#include "processes/launch.h"
#include "syscommon/file_descriptor.h"
#include "syscommon/path_trust.h"

namespace pelorant::detail {
namespace {

struct LimitName {
  std::string_view name;
  int resource;
};
constexpr std::array<LimitName, 8> limitNames{{
    {"nofile", RLIMIT_NOFILE},
    {"nproc", RLIMIT_NPROC},
    {"core", RLIMIT_CORE},
    {"as", RLIMIT_AS},
    {"cpu", RLIMIT_CPU},
    {"fsize", RLIMIT_FSIZE},
    {"memlock", RLIMIT_MEMLOCK},
    {"stack", RLIMIT_STACK},
}};

constexpr std::string_view limitList = "nofile, nproc, core, as, cpu, fsize, memlock, stack";

// A buffer for one entry of the user or group database: larger ones are
// tried up to this size, beyond which an entry is taken as unreadable.
constexpr std::size_t entryBufferLimit = 1 << 20;

template <class T>
std::optional<T> wholeNumber(std::string_view text) {
  T value{};
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (text.empty() || error != std::errc{} || end != text.data() + text.size()) return {};
  return value;
}

// An id as the service names one: a whole number below the one that, to
// setresuid and setresgid, means "leave this id as it is".
template <class Id>
std::optional<Id> idNumber(std::string_view text) {
  const auto number = wholeNumber<Id>(text);
  if (!number || *number == static_cast<Id>(-1)) return std::nullopt;
  return number;
}

std::string inQuotes(std::string_view text) {
  std::string quoted;
  quoted.reserve(text.size() + 2);
  quoted += '"';
  quoted += text;
  quoted += '"';
  return quoted;
}

// An entry of the user database by name or, failing that, by number.
struct UserEntry {
  uid_t user;
  gid_t group;
  std::string name, home, shell;
};
std::optional<UserEntry> findUser(const std::string& wanted) {
  std::vector<char> buffer(4096);
  for (;;) {
    passwd entry{};
    passwd* found = nullptr;
    int error = ::getpwnam_r(wanted.c_str(), &entry, buffer.data(), buffer.size(), &found);
    if (error == 0 && found == nullptr) {
      if (const auto number = idNumber<uid_t>(wanted)) {
        error = ::getpwuid_r(*number, &entry, buffer.data(), buffer.size(), &found);
        // A number the database does not know is an account still, as
        // container images often have them: its group is its own number.
        if (error == 0 && found == nullptr)
          return UserEntry{*number, *number, wanted, "/", "/bin/sh"};
      }
    }
    if (error == ERANGE && buffer.size() < entryBufferLimit) {
      buffer.resize(buffer.size() * 2);
      continue;
    }
    if (found == nullptr) return std::nullopt;
    return UserEntry{found->pw_uid, found->pw_gid, found->pw_name, found->pw_dir,
                     found->pw_shell[0] != '\0' ? found->pw_shell : "/bin/sh"};
  }
}

std::optional<gid_t> findGroup(const std::string& wanted) {
  std::vector<char> buffer(4096);
  for (;;) {
    group entry{};
    group* found = nullptr;
    const int error = ::getgrnam_r(wanted.c_str(), &entry, buffer.data(), buffer.size(), &found);
    if (error == ERANGE && buffer.size() < entryBufferLimit) {
      buffer.resize(buffer.size() * 2);
      continue;
    }
    if (found != nullptr) return found->gr_gid;
    return idNumber<gid_t>(wanted);
  }
}

// The user's groups as the group database lists them, and `primary`.
std::vector<gid_t> groupsOf(const std::string& name, gid_t userGroup, gid_t primary) {
  const long most = std::max(::sysconf(_SC_NGROUPS_MAX), 1L);
  std::vector<gid_t> groups(16);
  for (;;) {
    int count = static_cast<int>(groups.size());
    if (::getgrouplist(name.c_str(), userGroup, groups.data(), &count) >= 0) {
      groups.resize(static_cast<std::size_t>(count));
      break;
    }
    if (groups.size() >= static_cast<std::size_t>(most)) break;
    groups.resize(std::min<std::size_t>(static_cast<std::size_t>(std::max(count, 1)) * 2,
                                        static_cast<std::size_t>(most)));
  }
  if (std::ranges::find(groups, primary) == groups.end()) groups.push_back(primary);
  return groups;
}

struct AccountResult {
  std::optional<TaskAccount> account;
  std::string problem;
};

AccountResult resolveAccount(const std::string& user, const std::string& group) {
  if (user.empty() && group.empty()) return {};
  TaskAccount account{.user = ::geteuid(), .group = ::getegid(), .groups = {}, .environment = {}};
  std::optional<UserEntry> entry;
  if (!user.empty()) {
    entry = findUser(user);
    if (!entry) return {{}, "unknown user " + inQuotes(user)};
    account.user = entry->user;
    account.group = entry->group;
  }
  if (!group.empty()) {
    const auto found = findGroup(group);
    if (!found) return {{}, "unknown group " + inQuotes(group)};
    account.group = *found;
  }
  account.groups = entry ? groupsOf(entry->name, entry->group, account.group)
                         : std::vector<gid_t>{account.group};
  if (entry) {
    account.environment = {"USER=" + entry->name, "LOGNAME=" + entry->name, "HOME=" + entry->home,
                           "SHELL=" + entry->shell};
  }
  if (::geteuid() != 0) {
    // Without root there is no other account to take: asked for its own,
    // the daemon's tasks run as they would without.
    if (account.user == ::geteuid() && account.group == ::getegid()) return {};
    return {{},
            "cannot run the task as " +
                (user.empty() ? "group " + inQuotes(group) : "user " + inQuotes(user)) +
                ": only a daemon run by root can"};
  }
  return {std::move(account), {}};
}

struct LimitsResult {
  std::vector<TaskLimit> limits;
  std::optional<TaskSetupProblem> problem;
};

LimitsResult parseLimits(const std::map<std::string, std::string>& wanted) {
  LimitsResult result;
  for (const auto& [name, text] : wanted) {
    const auto known = std::ranges::find(limitNames, name, &LimitName::name);
    if (known == limitNames.end()) {
      result.problem = {
          "unknown limit " + inQuotes(name) + ": the limits are " + std::string(limitList), 2};
      return result;
    }
    rlim_t value = RLIM_INFINITY;
    if (text != "infinity") {
      const auto number = wholeNumber<uint64_t>(text);
      // The kernel's own word for no limit is not a number one may give.
      if (!number || *number >= RLIM_INFINITY) {
        result.problem = {
            "limit " + name + ": " + inQuotes(text) + " is neither a whole number nor \"infinity\"",
            2};
        return result;
      }
      value = *number;
    }
    result.limits.push_back({known->resource, {value, value}, known->name.data()});
  }
  return result;
}

// The first limit the system refuses, with its reason.
std::optional<TaskSetupProblem> refusedLimit(const std::vector<TaskLimit>& limits) {
  const auto refused = firstRefusedLimit(limits);
  if (!refused) return std::nullopt;
  const TaskLimit& limit = limits[refused->index];
  const std::string value = limit.value.rlim_max == RLIM_INFINITY
                                ? std::string("infinity")
                                : std::to_string(limit.value.rlim_max);
  return TaskSetupProblem{"limit " + std::string(limit.name) + " " + value +
                          " refused: " + syscommon::systemMessage(refused->error)};
}

}  // namespace

PreparedTaskSetup prepareTaskSetup(const Pelorant& service) {
  PreparedTaskSetup prepared;
  auto account = resolveAccount(service.User, service.Group);
  if (!account.problem.empty()) {
    prepared.problem = {account.problem, 1};
    return prepared;
  }
  auto limits = parseLimits(service.Limits);
  if (limits.problem) {
    prepared.problem = std::move(limits.problem);
    return prepared;
  }
  prepared.problem = refusedLimit(limits.limits);
  prepared.setup = {std::move(account.account), std::move(limits.limits)};
  return prepared;
}

}  // namespace pelorant::detail
