// New files made beside a path under a name no other account can guess or
// occupy in advance, to be renamed over that path once written.
#pragma once

#include <sys/types.h>

#include <string>

#include "platform.h"

namespace pelorant::detail {

struct FreshFile {
  FileDescriptor file;  // open for writing; invalid when none could be made
  std::string path;     // where it lies: PATH.new.RANDOM
  int error = 0;        // errno when none could be made
};

// Creates a new regular file (never through a link, never a file that was
// there) with `mode`, in the directory of `path`. A name that is taken is
// given up for another random one, so nothing planted there blocks it.
FreshFile createFreshFileBeside(const std::string& path, mode_t mode);

}  // namespace pelorant::detail
