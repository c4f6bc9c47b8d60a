// PID file content: parsePid on the input's bytes, and readPidFile on a file
// holding them; the status record beside the PID file: any bytes parse to
// no record or to one that reads back the same once written. The file lives in $TMPDIR (fuzz/run
// points that at a directory it removes) and stays open, so a run costs a truncate and a write
// besides the read under test.
#include <unistd.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "hostile_paths/pid_file.h"
#include "hostile_paths/status_record.h"

namespace {

namespace pd = pelorant::detail;

void check(bool ok) {
  if (!ok) __builtin_trap();
}

struct PidFile {
  std::string path;
  int fd = -1;
};

PidFile& pidFile() {
  static PidFile file;
  return file;
}

void removePidFile() { ::unlink(pidFile().path.c_str()); }

void replaceContent(int fd, std::string_view text) {
  if (::ftruncate(fd, 0) != 0) std::abort();
  for (off_t at = 0; !text.empty();) {
    const ssize_t n = ::pwrite(fd, text.data(), text.size(), at);
    if (n <= 0) std::abort();
    text.remove_prefix(static_cast<std::size_t>(n));
    at += n;
  }
}

// The text parsePid accepts for a number other than 0 is its decimal form,
// perhaps with a "+" and leading zeros.
std::string canonical(std::string_view text) {
  std::string out;
  if (text.starts_with('+')) text.remove_prefix(1);
  if (text.starts_with('-')) {
    out += '-';
    text.remove_prefix(1);
  }
  while (text.size() > 1 && text.front() == '0') text.remove_prefix(1);
  out += text;
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  const char* dir = std::getenv("TMPDIR");
  std::string pattern =
      std::string(dir != nullptr && *dir != '\0' ? dir : "/tmp") + "/fuzz_pidfile.XXXXXX";
  const int fd = ::mkstemp(pattern.data());
  if (fd < 0) std::abort();
  pidFile() = {pattern, fd};
  std::atexit(removePidFile);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view content(reinterpret_cast<const char*>(data), size);

  const std::int64_t pid = pd::parsePid(content);
  if (pid != 0) {
    check(canonical(content) == std::to_string(pid));
  }

  // Every int64 round-trips through its decimal form; a "+" is allowed
  // before a number but not before its sign.
  std::uint64_t bits = 0;
  for (std::size_t i = std::min<std::size_t>(size, 8); i-- > 0;) bits = bits << 8 | data[i];
  const auto n = static_cast<std::int64_t>(bits);
  check(pd::parsePid(std::to_string(n)) == n);
  check(pd::parsePid("+" + std::to_string(n)) == (n >= 0 ? n : 0));

  if (const auto record = pd::parseStatusRecord(content)) {
    check(pd::parseStatusRecord(pd::formatStatusRecord(*record)) == record);
  }

  // A file of 32 bytes or more is never a pid; a shorter one reads as its
  // content.
  replaceContent(pidFile().fd, content);
  check(pd::readPidFile(pidFile().path) == (size < 32 ? pid : 0));
  return 0;
}
