// Joining the master's arguments, and the environments each role starts
// with.
#include "role_protocol.h"

namespace pelorant::detail {

std::string joinArguments(std::span<const std::string> arguments) {
  std::string joined;
  for (std::size_t i = 0; i < arguments.size(); ++i) {
    if (i > 0) joined += ';';
    joined += arguments[i];
  }
  return joined;
}

std::vector<std::string> splitArguments(std::string_view joined) {
  std::vector<std::string> pieces;
  if (joined.empty()) return pieces;
  for (;;) {
    const auto separator = joined.find(';');
    pieces.emplace_back(joined.substr(0, separator));
    if (separator == std::string_view::npos) return pieces;
    joined.remove_prefix(separator + 1);
  }
}

std::vector<std::string> daemonEnvironment(std::span<const std::string> arguments) {
  return {std::string(daemonRoleMarker),
          std::string(argumentsVariable) + "=" + joinArguments(arguments)};
}

std::vector<std::string> taskMarks(const std::string& pidFile) {
  return {std::string(taskRoleMarker), std::string(taskServiceVariable) + "=" + pidFile};
}

}  // namespace pelorant::detail
