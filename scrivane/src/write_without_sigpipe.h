// Writing to a standard stream that may be a pipe or a socket whose reader
// has gone: the console's lines, and the library's reports on standard
// error, which must never end the program with SIGPIPE.
#pragma once

#include <string_view>

namespace scrivane::detail {

// Whether a write to `fd` can raise SIGPIPE: the descriptor is a pipe or a
// socket.
bool canRaiseSigpipe(int fd);

// syscommon::writeAll, without letting the SIGPIPE of a closed reader reach
// the process: the signal is blocked in this thread during the write, and
// one that the write left pending is taken unless one was pending before.
// The thread's signal mask is restored; errno tells the write's error.
bool writeAllWithoutSigpipe(int fd, std::string_view data);

}  // namespace scrivane::detail
