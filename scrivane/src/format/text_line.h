// The designed text line: "[time] category : LEVEL - message".
#pragma once

#include <string>

#include "format/time_text.h"
#include "message.h"
#include "scrivane/scrivane.h"

namespace scrivane::detail {

// "[time] category : LEVEL - message name=value\n" (a field's " name=value"
// for each field), without colour. Controls but tab
// and newline, DEL, the C1 controls and invalid UTF-8 in the category and
// the message are escaped as a literal has them ("\x1b", "\r", "\xff").
std::string format(const LogEvent& logEvent);
// The same line, appended to `out` (which keeps its capacity between lines),
// its time in `time`.
void formatTo(std::string& out, const LogEvent& logEvent, TimeForm time = TimeForm::Designed,
              bool location = false);
// The line's part after the time, "category : LEVEL - message", appended to
// `out`; the syslog BSD message carries it too. With `location`, a call
// whose place is known ends with " location=file:line".
void appendLineBody(std::string& out, const LogEvent& logEvent, bool location = false);
// The message part of that body, " name=value" fields and " location=" as
// there, not yet escaped.
void appendMessageText(std::string& out, const LogEvent& logEvent, bool location);

}  // namespace scrivane::detail
