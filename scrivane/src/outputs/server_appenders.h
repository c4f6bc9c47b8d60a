// The appender types whose lines leave the machine: "journal" and "syslog",
// each a sink under the asynchronous layer.
#pragma once

#include <memory>

#include "scrivane/scrivane.h"

namespace scrivane::detail {

// Options as read by readJournalOptions and readSyslogOptions; an unusable
// one keeps its default.
std::shared_ptr<LoggerAppender> makeJournalAppender(const LogAppenderConfig& config);
std::shared_ptr<LoggerAppender> makeSyslogAppender(const LogAppenderConfig& config);

}  // namespace scrivane::detail
