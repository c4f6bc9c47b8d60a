// Fresh files under random names: an entry planted at any fixed name beside
// the PID file or the status file (a directory, a link, a file) is stepped
// around instead of blocking the daemon.
#include "fresh_file.h"

#include <fcntl.h>
#include <sys/random.h>

#include <array>
#include <cerrno>
#include <cstdint>

namespace pelorant::detail {
namespace {

// 64 random bits in hex: a name no one can hold in advance.
std::string randomSuffix() {
  std::array<uint8_t, 8> bytes{};
  std::size_t got = 0;
  while (got < bytes.size()) {
    const ssize_t n = ::getrandom(bytes.data() + got, bytes.size() - got, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    got += static_cast<std::size_t>(n);
  }
  constexpr char digits[] = "0123456789abcdef";
  std::string text;
  for (const uint8_t byte : bytes) {
    text += digits[byte >> 4];
    text += digits[byte & 0xF];
  }
  return text;
}

}  // namespace

FreshFile createFreshFileBeside(const std::string& path, mode_t mode) {
  FreshFile fresh;
  // A taken name is chance or a guess that failed; a few tries settle it.
  for (int attempt = 0; attempt < 16; ++attempt) {
    fresh.path = path + ".new." + randomSuffix();
    fresh.file = FileDescriptor(::open(fresh.path.c_str(),
                                       O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_NONBLOCK |
                                           O_NOCTTY | O_CLOEXEC,
                                       mode));
    if (fresh.file) return fresh;
    fresh.error = errno;
    if (fresh.error != EEXIST) break;
  }
  fresh.path.clear();
  return fresh;
}

}  // namespace pelorant::detail
