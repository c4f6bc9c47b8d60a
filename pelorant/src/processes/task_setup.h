// What a task is launched with beyond its command: the account it runs as
// and its resource limits, resolved and checked once, before the first
// launch, since the launch child may not look a name up.
#pragma once

#include <sys/resource.h>
#include <sys/types.h>

#include <map>
#include <optional>
#include <string>
#include <vector>

#include "pelorant/pelorant.h"

namespace pelorant::detail {

// The account a task is switched to in its launch child.
struct TaskAccount {
  uid_t user = 0;
  gid_t group = 0;
  std::vector<gid_t> groups;  // the supplementary groups, the primary one among them
  // USER, LOGNAME, HOME and SHELL from the account, as service managers
  // give them; none for a group alone.
  std::vector<std::string> environment;
};

// One resource limit, set as both its soft and its hard value.
struct TaskLimit {
  int resource = 0;
  rlimit value{};
  const char* name = "";  // "nofile", as the service names it
};

struct TaskSetup {
  std::optional<TaskAccount> account;  // none: the task runs as the daemon does
  std::vector<TaskLimit> limits;
};

// A problem found before the start: the line that names it, and the exit
// status of the start it fails (1 for an account or a limit the system
// refuses, 2 for a limit the program names wrong).
struct TaskSetupProblem {
  std::string line;
  int exitStatus = 1;
};

struct PreparedTaskSetup {
  TaskSetup setup;
  std::optional<TaskSetupProblem> problem;
};

// Resolves the service's User and Group (names or numbers) and parses its
// Limits, then tries the limits in a short-lived child, so that a value the
// system refuses fails the start and not every launch.
PreparedTaskSetup prepareTaskSetup(const Pelorant& service);

// The names the account's variables take, which the passed environment
// does not also give.
inline constexpr const char* accountVariables[] = {"USER", "LOGNAME", "HOME", "SHELL"};

}  // namespace pelorant::detail
