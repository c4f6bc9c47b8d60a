// Opening the program the supervisor runs, only when no other account could
// have put it where it lies.
#pragma once

#include <string>

#include "processes/process_facts.h"

namespace pelorant::detail {

struct TrustedProgram {
  syscommon::FileDescriptor file;  // an O_PATH descriptor of the checked file, to execute
  std::string problem;             // why it cannot be trusted, when `file` is invalid
  int error = 0;                   // the errno when a step could not be opened at all
};

// Opens the regular file at the absolute `path`, step by step and without
// following a link, and trusts it when the file is owned by root or this
// process's effective user and writable by no one else, and so is every
// directory on the way, except that a sticky directory may be writable by
// others (they cannot replace a file they do not own there), and when what
// the loader would take to start it is trusted too (trusted_loader.h). The
// file is checked through the descriptor that is then executed, so a swap
// after the check changes nothing.
TrustedProgram openTrustedProgram(const std::string& path);

// The very file this process runs, even when its path now names another one
// or none; invalid when the system cannot give it.
syscommon::FileDescriptor openOwnProgram();

}  // namespace pelorant::detail
