// The walk over what the loader takes: the interpreter, then each object's
// run path and the libraries found there, breadth first, each file once.
#include "hostile_paths/trusted_loader.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <set>
#include <utility>
#include <vector>

#include "hostile_paths/loader_inputs.h"
#include "processes/process_facts.h"

namespace pelorant::detail {
namespace {

// Links of root or this user are followed (a library's name is often one,
// and so are /lib64 and its kin); every directory is trusted as the
// executable's are.
constexpr syscommon::WalkRules walkRules{.followOwnLinks = true, .trustedDirectories = true};
constexpr syscommon::FileRule fileRule{.owner = syscommon::Owner::ThisUserOrRoot,
                                       .noOtherWriters = true};
// More libraries from run paths than any program has: the walk stays
// bounded whatever the files name.
constexpr std::size_t objectsAtMost = 64;

std::vector<std::string> entriesOf(const std::string& runPath) {
  std::vector<std::string> entries;
  if (runPath.empty()) return entries;
  std::size_t at = 0;
  for (;;) {
    const auto colon = runPath.find(':', at);
    entries.push_back(runPath.substr(at, colon - at));
    if (colon == std::string::npos) return entries;
    at = colon + 1;
  }
}

// `entry` with $ORIGIN (or ${ORIGIN}) replaced by `origin`.
std::string expandOrigin(std::string entry, const std::string& origin) {
  for (const std::string token : {"${ORIGIN}", "$ORIGIN"}) {
    for (auto at = entry.find(token); at != std::string::npos; at = entry.find(token, at)) {
      entry.replace(at, token.size(), origin);
      at += origin.size();
    }
  }
  return entry;
}

class LoaderCheck {
 public:
  std::string run(int program, const std::string& path) {
    const LoaderReading reading = readLoaderInputs(program);
    if (!reading.problem.empty()) return reading.problem;
    if (!reading.inputs) return {};
    const std::string& interpreter = reading.inputs->interpreter;
    if (!interpreter.empty()) {
      // The kernel takes a relative one from the working directory.
      if (!interpreter.starts_with('/')) {
        return "its program interpreter " + interpreter + " is not an absolute path";
      }
      if (!openChecked("its program interpreter", interpreter) && !problem_.empty())
        return problem_;
    }
    objects_.push_back({path, *reading.inputs, {}});
    // Breadth first; the list grows as libraries are found.
    for (std::size_t i = 0; i < objects_.size() && problem_.empty(); ++i) visit(i);
    return problem_;
  }

 private:
  struct Object {
    std::string path;
    LoaderInputs inputs;
    // The run paths (DT_RPATH) of the objects that led to it, which the
    // loader searches too when this one has no DT_RUNPATH.
    std::vector<std::string> inherited;
  };

  void visit(std::size_t index) {
    const Object object = objects_[index];
    const std::vector<std::string> own =
        directoriesOf(object.inputs.runPath, syscommon::directoryOf(object.path));
    if (!problem_.empty()) return;
    std::vector<std::string> searched = own;
    std::vector<std::string> passedOn = object.inherited;
    if (!object.inputs.runPathIsRunpath) {
      searched.insert(searched.end(), object.inherited.begin(), object.inherited.end());
      passedOn.insert(passedOn.begin(), own.begin(), own.end());
    }
    for (const auto& name : object.inputs.needed) {
      if (name.find('/') != std::string::npos) {
        if (!name.starts_with('/')) {
          problem_ = "it needs the library " + name + " by a relative path";
          return;
        }
        add(name, passedOn);
      } else {
        // Every one the loader may take, not only the first it finds.
        for (const auto& directory : searched) add(directory + "/" + name, passedOn);
      }
      if (!problem_.empty()) return;
    }
  }

  void add(const std::string& path, const std::vector<std::string>& inherited) {
    syscommon::FileDescriptor file = openChecked("its library", path);
    if (!file) return;
    struct stat status {};
    if (::fstat(file.get(), &status) != 0 || !seen_.emplace(status.st_dev, status.st_ino).second) {
      return;
    }
    if (objects_.size() >= objectsAtMost) {
      problem_ = "it loads more than " + std::to_string(objectsAtMost) +
                 " libraries from run paths, more than are checked";
      return;
    }
    LoaderReading reading = readLoaderInputs(file.get());
    if (!reading.problem.empty()) {
      problem_ = "its library " + path + ": " + reading.problem;
      return;
    }
    if (reading.inputs) objects_.push_back({path, std::move(*reading.inputs), inherited});
  }

  // The file the loader would read at `path`, open for reading once it is
  // trusted; invalid when there is none to read (the loader passes over a
  // missing one), or when it is not trusted, with `problem_` set.
  syscommon::FileDescriptor openChecked(const std::string& what, const std::string& path) {
    const std::string subject = what + " " + path;
    const syscommon::Walked walked = syscommon::walkPath(AT_FDCWD, path, walkRules);
    if (!walked.refusal.empty()) {
      problem_ = subject + ": " + walked.refusal;
      return {};
    }
    if (walked.error != 0 || walked.name.empty()) return {};
    // Looked at before it is opened: opening a device may do something.
    struct stat status {};
    if (::fstatat(walked.directory.get(), walked.name.c_str(), &status, AT_SYMLINK_NOFOLLOW) != 0) {
      return {};
    }
    if (auto problem = syscommon::ruleProblem(subject, status, fileRule); !problem.empty()) {
      problem_ = std::move(problem);
      return {};
    }
    syscommon::FileDescriptor file(
        ::openat(walked.directory.get(), walked.name.c_str(),
                 O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
    if (!file) return {};
    if (::fstat(file.get(), &status) != 0) return {};
    if (auto problem = syscommon::ruleProblem(subject, status, fileRule); !problem.empty()) {
      problem_ = std::move(problem);
      return {};
    }
    return file;
  }

  // The directories of `runPath`, each checked; `problem_` is set at the
  // first that is not trusted.
  std::vector<std::string> directoriesOf(const std::string& runPath, const std::string& origin) {
    std::vector<std::string> directories;
    for (const auto& entry : entriesOf(runPath)) {
      const std::string directory = expandOrigin(entry, origin);
      if (directory.find('$') != std::string::npos) {
        problem_ = "its run path names " + entry + ", whose expansion is not checked";
      } else if (!directory.starts_with('/')) {
        // The loader takes it from the working directory.
        problem_ = "its run path names the relative directory \"" + entry + "\"";
      } else {
        checkDirectory(directory);
      }
      if (!problem_.empty()) return {};
      directories.push_back(directory);
    }
    return directories;
  }

  // A directory of a run path: the loader takes any file of a needed name
  // from it, so no other account may add one, nor make it where it is
  // missing.
  void checkDirectory(const std::string& directory) {
    if (!checked_.insert(directory).second) return;
    const std::string subject = "its run path directory " + directory;
    const syscommon::Walked walked = syscommon::walkPath(AT_FDCWD, directory, walkRules);
    if (!walked.refusal.empty()) {
      problem_ = subject + ": " + walked.refusal;
      return;
    }
    int error = walked.error;
    syscommon::FileDescriptor opened;
    if (error == 0 && !walked.name.empty()) {
      opened = syscommon::FileDescriptor(
          ::openat(walked.directory.get(), walked.name.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC));
      if (!opened) error = errno;
    } else if (error == 0) {
      opened = syscommon::FileDescriptor(::dup(walked.directory.get()));
    }
    struct stat status {};
    if (error == ENOENT && walked.directory && ::fstat(walked.directory.get(), &status) == 0) {
      // Missing: whoever may write where it would be made may make it.
      if (auto problem =
              syscommon::directoryProblem(syscommon::directoryOf(walked.path), status, false);
          !problem.empty()) {
        problem_ = subject + " is missing, and " + problem;
      }
      return;
    }
    // The loader takes nothing from what is no directory.
    if (!opened || ::fstat(opened.get(), &status) != 0 || !S_ISDIR(status.st_mode)) return;
    problem_ = syscommon::directoryProblem(directory, status, false, "its run path directory");
  }

  std::string problem_;
  std::vector<Object> objects_;
  std::set<std::pair<dev_t, ino_t>> seen_;
  std::set<std::string> checked_;
};

}  // namespace

std::string loaderProblem(int program, const std::string& path) {
  return LoaderCheck().run(program, path);
}

}  // namespace pelorant::detail
