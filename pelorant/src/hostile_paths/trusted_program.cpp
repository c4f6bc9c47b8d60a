// The trust check of the executable: a root daemon relaunches its task from
// a file, and a file that another account could replace would run as root,
// as would a library that the loader takes on its way.
#include "hostile_paths/trusted_program.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "hostile_paths/trusted_loader.h"

namespace pelorant::detail {
namespace {

constexpr syscommon::WalkRules walkRules{.trustedDirectories = true};
constexpr syscommon::FileRule programRule{.owner = syscommon::Owner::ThisUserOrRoot,
                                          .noOtherWriters = true};

TrustedProgram untrusted(std::string problem) {
  return {syscommon::FileDescriptor(), std::move(problem), 0};
}

TrustedProgram unopened(const std::string& where, int error) {
  return {syscommon::FileDescriptor(),
          "cannot open " + where + ": " + syscommon::systemMessage(error), error};
}

// The path as /proc gives it: absolute, without "." or ".." or "//".
bool isCanonical(std::string_view path) {
  for (std::size_t at = 1; at <= path.size();) {
    const auto slash = std::min(path.find('/', at), path.size());
    const auto element = path.substr(at, slash - at);
    if (element.empty() || element == "." || element == "..") return false;
    at = slash + 1;
  }
  return true;
}

}  // namespace

TrustedProgram openTrustedProgram(const std::string& path) {
  if (!path.starts_with('/')) return untrusted("its path is not absolute");
  if (!isCanonical(path)) return untrusted("its path is not canonical");
  const syscommon::Walked walked = syscommon::walkPath(AT_FDCWD, path, walkRules);
  if (!walked.refusal.empty()) return untrusted(walked.refusal);
  if (walked.error != 0) return unopened(walked.path, walked.error);
  syscommon::FileDescriptor file(
      ::openat(walked.directory.get(), walked.name.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC));
  struct stat status {};
  if (!file || ::fstat(file.get(), &status) != 0) return unopened(path, errno);
  if (auto problem = syscommon::ruleProblem("it", status, programRule); !problem.empty()) {
    return untrusted(problem);
  }
  // Read through the descriptor that was checked, which is what runs.
  const syscommon::FileDescriptor readable(
      ::open(("/proc/self/fd/" + std::to_string(file.get())).c_str(), O_RDONLY | O_CLOEXEC));
  if (!readable)
    return untrusted("it cannot be read to check what it loads: " +
                     syscommon::systemMessage(errno));
  if (auto problem = loaderProblem(readable.get(), path); !problem.empty())
    return untrusted(problem);
  return {std::move(file), {}};
}

syscommon::FileDescriptor openOwnProgram() {
  return syscommon::FileDescriptor(::open("/proc/self/exe", O_PATH | O_CLOEXEC));
}

}  // namespace pelorant::detail
