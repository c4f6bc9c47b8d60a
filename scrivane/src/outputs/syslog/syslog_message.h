// The text of one syslog message, in RFC 5424 or RFC 3164.
#pragma once

#include <string>
#include <string_view>

#include "outputs/syslog/syslog_options.h"
#include "scrivane/scrivane.h"

namespace scrivane::detail {

struct SyslogHeader {
  SyslogFormat format = SyslogFormat::Rfc5424;
  int facility = 1;
  std::string identifier;  // APP-NAME, or the TAG of RFC 3164
  std::string hostname;    // empty: left out where the format allows (a local socket)
  bool location = false;   // a known place of the call as "file:line"
};

// RFC 5424: "<PRI>1 TIME HOST APP PID - [scrivane@32473 category="C" level="L"] MESSAGE",
// the time local with its offset and microseconds; the category and the
// level are structured data, quoted by the RFC's rules.
// RFC 3164: "<PRI>Mmm dd hh:mm:ss HOST TAG[PID]: C : L - MESSAGE" (no HOST
// when none is given, as a local socket expects), the message after the
// tag as the text line has it, escaped as it escapes.
// The RFC 5424 message keeps its bytes, newlines included; names that the
// formats limit to printable ASCII have every other byte replaced by "_".
void appendSyslogMessage(std::string& out, const LogEvent& event, const SyslogHeader& header);

}  // namespace scrivane::detail
