// A library that service_with_runpath needs and finds through its run path,
// for the tests of what the loader takes. Built with PLANTED, it stands for
// one that another account put in its place: once loaded, it leaves the file
// "planted-library-ran" beside the executable that loaded it.
#ifdef PLANTED
#include <fcntl.h>
#include <limits.h>
#include <unistd.h>

#include <string>

namespace {

__attribute__((constructor)) void markTheLoad() {
  char executable[PATH_MAX] = {};
  if (::readlink("/proc/self/exe", executable, sizeof executable - 1) <= 0) return;
  std::string mark(executable);
  mark = mark.substr(0, mark.rfind('/') + 1) + "planted-library-ran";
  const int fd = ::open(mark.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
  if (fd >= 0) ::close(fd);
}

}  // namespace
#endif

extern "C" int runpathProbe() { return 0; }
