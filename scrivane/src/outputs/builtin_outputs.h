// The built-in output types, one row each: the type a record names, the
// factory that makes its appender, and the problems of its options.
#pragma once

#include <array>
#include <memory>
#include <string_view>
#include <vector>

#include "outputs/output_options.h"
#include "scrivane/scrivane.h"

namespace scrivane::detail {

struct BuiltInOutput {
  std::string_view type;  // "console", "file", "journal", "syslog"
  // Reads the record's options; one that is missing or unusable keeps its
  // default.
  std::shared_ptr<LoggerAppender> (*make)(const LogAppenderConfig& config);
  std::vector<OptionProblem> (*problems)(const OptionTable& options);
};

// The registry names every row's factory, so that each output's units are
// linked into every program, static linking included.
extern const std::array<BuiltInOutput, 4> builtInOutputs;

// The problems of a record's options when its type is built in; none for
// other types, whose factories read their own options.
std::vector<OptionProblem> builtInOptionProblems(const LogAppenderConfig& config);

}  // namespace scrivane::detail
