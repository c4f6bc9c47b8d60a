// Descriptors and writing to them.
#pragma once

#include <string_view>

#include "syscommon/file_descriptor.h"

namespace scrivane::detail {

using syscommon::FileDescriptor;
using syscommon::writeAll;

// Whether a write to `fd` can raise SIGPIPE: the descriptor is a pipe or a
// socket.
bool canRaiseSigpipe(int fd);

// writeAll, without letting the SIGPIPE of a closed reader reach the
// process: the signal is blocked in this thread during the write, and one
// that the write left pending is taken unless one was pending before. The
// thread's signal mask is restored; errno tells the write's error.
bool writeAllWithoutSigpipe(int fd, std::string_view data);

}  // namespace scrivane::detail
