// Which variables of a process's environment a launch passes on beside the
// role markers, as the service's PassEnvironment names them.
#pragma once

#include <span>
#include <string>
#include <vector>

namespace pelorant::detail {

// Whether variables that steer the system's loader (LD_PRELOAD,
// LD_LIBRARY_PATH, every LD_*) may pass: never to what root launches,
// where they would choose the code it runs.
enum class LoaderVariables { Pass, Withhold };

// The entries ("NAME=value") of `environment` that `names` pass: each named
// variable that is set, in the order of `names` and once; "*" passes every
// entry, in the environment's order. The role markers (_pelorant, p_args,
// p_pidfile), NOTIFY_SOCKET and SCRIVANE_CONSOLE never pass: a launch sets
// the markers itself, only the process a service manager started may speak
// for the service, and only a daemon that reads a task's frames asks it for
// them.
std::vector<std::string> passedEnvironment(std::span<const std::string> names,
                                           std::span<const std::string> environment,
                                           LoaderVariables loader = LoaderVariables::Pass);

// This process's environment, as entries "NAME=value".
std::vector<std::string> ownEnvironment();

}  // namespace pelorant::detail
