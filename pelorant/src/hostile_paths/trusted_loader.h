// What the system's loader takes when it starts a program, held to the
// executable's own rules: a root daemon's task runs whatever library the
// loader finds, so a library that another account could have put in its
// way would run as root as surely as a replaced executable.
#pragma once

#include <string>

namespace pelorant::detail {

// Why the loader, starting the program open for reading at `program` (at
// the absolute path `path`, whose directories have been trusted), would take
// a file that another account could have placed or changed: its program
// interpreter; a directory of its run path ($ORIGIN expanded), where only
// its owners may add a file, so a sticky directory is not enough; a library
// it would take from there; and so on for the libraries those need. Empty
// when nothing shows. The system's own library directories are not looked
// at.
std::string loaderProblem(int program, const std::string& path);

}  // namespace pelorant::detail
