// A program that logs numbered lines to a file appender, and more below its
// level that it records, and then crashes
// in the way its arguments name, for the crash handler's tests:
//   crash_helper DIR CASE HANDLER
// DIR holds the log file app.log; HANDLER is 1 to install the crash
// handler, 0 to crash without it. The case "stuck" rotates its file, so
// that a lock on app.log.lock held by another process stops the writer,
// and then dereferences null.
#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <csignal>
#include <cstdlib>
#include <cstring>
#include <stdexcept>
#include <string>
#include <string_view>

#include "scrivane/scrivane.h"

namespace {

constexpr int lines = 300;
constexpr int recorded = 4;

// The program's own handlers, installed before the crash handler: each
// says so and ends the program with a status of its own.
void ownHandler(int /*signal*/, siginfo_t* /*info*/, void* /*context*/) {
  constexpr std::string_view said = "own handler\n";
  (void)!::write(STDERR_FILENO, said.data(), said.size());
  ::_exit(42);
}

void ownPlainHandler(int /*signal*/) {
  constexpr std::string_view said = "own plain handler\n";
  (void)!::write(STDERR_FILENO, said.data(), said.size());
  ::_exit(43);
}

void installOwn(bool withInfo) {
  struct sigaction action {};
  sigemptyset(&action.sa_mask);
  if (withInfo) {
    action.sa_sigaction = ownHandler;
    action.sa_flags = SA_SIGINFO;
  } else {
    action.sa_handler = ownPlainHandler;
  }
  ::sigaction(SIGSEGV, &action, nullptr);
}

// The fault itself, not the undefined-behaviour sanitizer's report of it.
__attribute__((no_sanitize("null"))) void dereferenceNull() {
  volatile int* volatile nowhere = nullptr;
  *nowhere = 1;
}

__attribute__((no_sanitize("integer-divide-by-zero"))) int divideByZero() {
  volatile int one = 1;
  volatile int zero = 0;
  return one / zero;
}

// A read past the end of a file mapped beyond it.
void readPastMappedFile(const std::string& dir) {
  const std::string path = dir + "/mapped";
  const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  void* mapped = ::mmap(nullptr, 4096, PROT_READ, MAP_SHARED, fd, 0);
  ::unlink(path.c_str());
  ::close(fd);
  if (mapped == MAP_FAILED) std::_Exit(70);
  (void)*static_cast<volatile const char*>(mapped);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 4) return 64;
  const std::string dir = argv[1];
  const std::string_view crash = argv[2];
  if (crash == "own handler") installOwn(true);
  if (crash == "own plain handler") installOwn(false);
  if (std::string_view(argv[3]) == "1") scrivane::InstallCrashHandler();

  scrivane::LoggersConfig config;
  config.Appenders["file"] = {"file", {{"file", dir + "/app.log"}, {"queue", 8192}}};
  if (crash == "stuck") config.Appenders["file"].Options.emplace("max_size", 1 << 30);
  // Recording its last calls: the ones below its level come out at the crash.
  config.Categories["crash"] = {"info", {"file"}, 0, static_cast<uint32_t>(recorded)};
  scrivane::Configure(config);
  auto& logger = scrivane::GetLogger("crash");
  for (int i = 0; i < lines; ++i) logger.Info("line", i);
  for (int i = 0; i < recorded + 2; ++i) logger.Debug("detail", i);

  if (crash == "null" || crash == "stuck" || crash == "own handler" ||
      crash == "own plain handler") {
    dereferenceNull();
  } else if (crash == "abort") {
    std::abort();
  } else if (crash == "exception") {
    throw std::runtime_error("the disk is on fire");
  } else if (crash == "divide") {
    return divideByZero();
  } else if (crash == "bus") {
    readPastMappedFile(dir);
  } else if (crash == "trap") {
    __builtin_trap();
  }
  return 65;
}
