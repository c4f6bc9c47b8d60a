// The dropped-lines line, and reports on standard error.
#include "notice.h"

#include <unistd.h>

#include <chrono>

#include "message.h"
#include "write_without_sigpipe.h"

namespace scrivane::detail {

LogEvent droppedLinesNotice(uint64_t dropped, std::string_view lostTo) {
  LogEvent notice;
  notice.Category = "scrivane";
  notice.Ts = std::chrono::system_clock::now();
  notice.Level = Error;
  notice.Data = {"dropped", static_cast<int64_t>(dropped),
                 "lines that " + std::string(lostTo) + " did not take"};
  return notice;
}

std::string droppedLinesMessage(uint64_t dropped, std::string_view lostTo) {
  return sprint(droppedLinesNotice(dropped, lostTo).Data.items());
}

void reportOnStandardError(std::string_view text) {
  std::string report = "scrivane: ";
  report += text;
  report += '\n';
  writeAllWithoutSigpipe(STDERR_FILENO, report);
}

}  // namespace scrivane::detail
