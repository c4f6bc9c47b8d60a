#include "log_file.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>
#include <filesystem>
#include <utility>

namespace scrivane::detail {
namespace {

// std::filesystem::create_directories uses mode 0777; log directories get
// 0755, less the umask, one missing level at a time.
void createLogDirectory(const std::string& filePath) {
  std::filesystem::path directory =
      std::filesystem::path(filePath).parent_path().lexically_normal();
  if (directory.empty()) directory = ".";
  struct stat status {};
  if (::stat(directory.c_str(), &status) == 0 || errno != ENOENT) return;
  std::filesystem::path level;
  for (const auto& element : directory) {
    level /= element;
    if (::mkdir(level.c_str(), 0755) != 0 && errno != EEXIST) return;
  }
}

FileDescriptor openLogFile(const std::string& filePath) {
  int fd = -1;
  do {
    fd = ::open(filePath.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
  } while (fd < 0 && errno == EINTR);
  return FileDescriptor(fd);
}

}  // namespace

LogFile::LogFile(std::string path) : path_(std::move(path)) {
  createLogDirectory(path_);
  file_ = openLogFile(path_);
}

void LogFile::write(const LineBatch& batch) {
  if (file_ && !batch.empty()) writeAll(file_.get(), batch.text);
}

}  // namespace scrivane::detail
