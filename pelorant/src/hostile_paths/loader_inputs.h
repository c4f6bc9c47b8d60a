// What the system's loader takes from a program or library file before any
// of its code runs: the program interpreter, the run path it searches for
// libraries, and the libraries it needs. Read from the file's ELF headers
// with bounded reads; nothing is mapped or run.
#pragma once

#include <optional>
#include <string>
#include <vector>

namespace pelorant::detail {

struct LoaderInputs {
  std::string interpreter;  // PT_INTERP; empty for a statically linked program
  // DT_RUNPATH, or DT_RPATH when there is none, as written (":" between
  // directories, "$ORIGIN" unexpanded).
  std::string runPath;
  // The run path is a DT_RUNPATH, which applies to this file's own needs
  // only; a DT_RPATH applies to the libraries it loads too, unless they have
  // a run path of their own.
  bool runPathIsRunpath = false;
  std::vector<std::string> needed;  // DT_NEEDED, in order
};

struct LoaderReading {
  // None for a file that is no ELF file of this machine's byte order (a
  // script, say): the loader takes nothing from it.
  std::optional<LoaderInputs> inputs;
  std::string problem;  // why an ELF file's headers could not be read
};

// Reads the ELF file open for reading at `fd`.
LoaderReading readLoaderInputs(int fd);

}  // namespace pelorant::detail
