// The table of the built-in output types.
#include "outputs/builtin_outputs.h"

#include <algorithm>

#include "outputs/console/console_sink.h"
#include "outputs/file/file_sink.h"
#include "outputs/journal/journal_sink.h"
#include "outputs/syslog/syslog_sink.h"

namespace scrivane::detail {
namespace {

template <auto read>
std::vector<OptionProblem> problemsOf(const OptionTable& options) {
  return read(options).problems;
}

}  // namespace

const std::array<BuiltInOutput, 4> builtInOutputs{{
    {"console", makeConsoleAppender, problemsOf<readConsoleOptions>},
    {"file", makeFileAppender, problemsOf<readFileOptions>},
    {"journal", makeJournalAppender, problemsOf<readJournalOptions>},
    {"syslog", makeSyslogAppender, problemsOf<readSyslogOptions>},
}};

std::vector<OptionProblem> builtInOptionProblems(const LogAppenderConfig& config) {
  const auto* output = std::ranges::find(builtInOutputs, config.Type, &BuiltInOutput::type);
  return output != builtInOutputs.end() ? output->problems(config.Options)
                                        : std::vector<OptionProblem>{};
}

}  // namespace scrivane::detail
