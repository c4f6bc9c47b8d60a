// Which processes hold a pipe open for writing: for the daemon's line about
// a stream that a process a task left keeps open.
#pragma once

#include <sys/types.h>

#include <vector>

namespace pelorant::detail {

// The processes, other than this one, with a descriptor open for writing on
// the pipe whose read end is `readEnd`, found by a scan of /proc; in the
// order of their pids. Processes whose descriptors this one may not see
// (another account's, as a rule) are missing, and so are those beyond a
// bounded number of descriptors looked at.
std::vector<pid_t> writersOfPipe(int readEnd);

}  // namespace pelorant::detail
