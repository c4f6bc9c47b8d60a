// The variables that a launch passes on from its own environment.
#include "processes/passed_environment.h"

#include <unistd.h>

#include <algorithm>
#include <array>
#include <string_view>

#include "processes/task_output.h"
#include "role_protocol.h"

namespace pelorant::detail {

namespace {

// Picks the environment entries a launch hands on, in one of two ways: all of them for "*", or one
// lookup for each name. Both ways go through passable(), so a variable barred here stays barred
// even when it is asked for by name. The environment is a parameter, which ownEnvironment() can
// supply as copies.
constexpr std::array<std::string_view, 5> neverPassed{
    roleVariable, argumentsVariable, taskServiceVariable, "NOTIFY_SOCKET", framedOutputVariable};

std::string_view nameOf(std::string_view entry) { return entry.substr(0, entry.find('=')); }

bool passable(std::string_view name, LoaderVariables loader) {
  if (loader == LoaderVariables::Withhold && name.starts_with("LD_")) return false;
  return !name.empty() &&
         std::find(neverPassed.begin(), neverPassed.end(), name) == neverPassed.end();
}

}  // namespace

std::vector<std::string> passedEnvironment(std::span<const std::string> names,
                                           std::span<const std::string> environment,
                                           LoaderVariables loader) {
  std::vector<std::string> passed;
  const bool all = std::find(names.begin(), names.end(), "*") != names.end();
  if (all) {
    for (const auto& entry : environment) {
      // Without "=", nameOf() would return the whole entry as if it were a name, so such entries
      // are dropped first.
      if (entry.find('=') != std::string::npos && passable(nameOf(entry), loader))
        passed.push_back(entry);
    }
    return passed;
  }
  std::vector<std::string_view> done;
  for (const auto& name : names) {
    // A name holding "=" could only smuggle in an entry of its own making.
    if (!passable(name, loader) || name.find('=') != std::string::npos) continue;
    if (std::find(done.begin(), done.end(), name) != done.end()) continue;
    done.push_back(name);
    const auto found =
        std::find_if(environment.begin(), environment.end(), [&](const std::string& entry) {
          // The byte after the name must be "=", so HOME does not match "HOMEPAGE=x". Of duplicate
          // entries the first one is taken.
          return entry.size() > name.size() && entry.starts_with(name) && entry[name.size()] == '=';
        });
    if (found != environment.end()) passed.push_back(*found);
  }
  return passed;
}

std::vector<std::string> ownEnvironment() {
  std::vector<std::string> entries;
  // The array itself may be null, as after clearenv(); the result is then empty.
  for (char** entry = ::environ; entry != nullptr && *entry != nullptr; ++entry) {
    entries.emplace_back(*entry);
  }
  return entries;
}

}  // namespace pelorant::detail
