// The client of the reload benchmark: requests to the echo service at the
// unix socket PATH, one connection each, in a loop until SIGTERM or SIGINT;
// then one line: "requests R failed F quiet-median-us M slowest-us S".
// A request fails when the connection is refused or the answer is not the
// line sent; after a failure it waits a millisecond before the next.
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

namespace {

volatile std::sig_atomic_t stopped = 0;
void onStop(int) { stopped = 1; }

bool request(const char* path) {
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un to{};
  to.sun_family = AF_UNIX;
  std::strncpy(to.sun_path, path, sizeof to.sun_path - 1);
  bool answered = false;
  if (::connect(fd, reinterpret_cast<const sockaddr*>(&to), sizeof to) == 0 &&
      ::write(fd, "ping\n", 5) == 5) {
    std::string answer;
    char buffer[64];
    for (ssize_t n; (n = ::read(fd, buffer, sizeof buffer)) > 0;) {
      answer.append(buffer, static_cast<std::size_t>(n));
    }
    answered = answer == "ping\n";
  }
  ::close(fd);
  return answered;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) return 2;
  std::signal(SIGTERM, onStop);
  std::signal(SIGINT, onStop);
  std::vector<long long> us;
  long long failed = 0;
  while (stopped == 0) {
    const auto began = std::chrono::steady_clock::now();
    const bool ok = request(argv[1]);
    us.push_back(std::chrono::duration_cast<std::chrono::microseconds>(
                     std::chrono::steady_clock::now() - began)
                     .count());
    if (!ok) {
      ++failed;
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  }
  if (us.empty()) us.push_back(0);
  std::vector<long long> sorted = us;
  std::sort(sorted.begin(), sorted.end());
  std::printf("requests %zu failed %lld median-us %lld slowest-us %lld\n", us.size(), failed,
              sorted[sorted.size() / 2], sorted.back());
}
