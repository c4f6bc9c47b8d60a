// The service object: it finds its PID file and hands the process to the
// role its environment names. What the library runs at load, at a launch
// and at exit is listed in README.md beside this file.
#include "pelorant/pelorant.h"

#include <pthread.h>

#include <cstdlib>
#include <filesystem>
#include <system_error>

#include "hostile_paths/pid_file.h"
#include "processes/launch.h"
#include "processes/process_facts.h"
#include "role_protocol.h"
#include "roles/roles.h"
#include "roles/signal_sets.h"

namespace pelorant {

namespace {

std::string roleMarker() {
  const char* value = std::getenv(detail::roleVariable.data());
  return value != nullptr ? value : "";
}

// A daemon takes its signals only through its loop. Blocking them at load,
// before any thread exists, keeps every later thread from taking them.
// Closed standard streams are filled first, so that no file the program
// opens lands on descriptor 0, 1 or 2.
[[maybe_unused]] const bool daemonPrepared = [] {
  if (!IsDaemon()) return false;
  detail::openMissingStandardStreams();
  const sigset_t signals = detail::daemonSignals();
  pthread_sigmask(SIG_BLOCK, &signals, nullptr);
  return true;
}();

// The service's own PID file, made absolute so that every role and every
// later command names one file.
std::string chosenPidFile(const std::string& path) {
  std::error_code error;
  const auto absolute = std::filesystem::absolute(path, error);
  return error ? path : absolute.lexically_normal().string();
}

std::string& signalOption() {
  static std::string& value =
      Options().String("s", "", "send signal to daemon. support: reload, quit and status");
  return value;
}

bool& versionOption() {
  static bool& value = Options().Bool("version", false, "print the version and exit");
  return value;
}

}  // namespace

bool IsMaster() { return roleMarker().empty(); }
bool IsDaemon() { return roleMarker() == detail::daemonRole; }

std::unique_ptr<Pelorant> NewPelorant(Callback start, Callback stop) {
  return std::make_unique<Pelorant>(std::move(start), std::move(stop));
}

Pelorant::Pelorant(Callback start, Callback stop)
    : pidFile_(detail::pidFilePathFor(detail::executablePath())),
      Logger(scrivane::GetLogger("daemon")),
      StartFn(std::move(start)),
      StopFn(std::move(stop)) {}

int64_t Pelorant::GetPid() const { return detail::readPidFile(pidFile_); }

void Pelorant::Start() {
  if (flag_ == nullptr) flag_ = &signalOption();
  const bool& version = versionOption();
  if (!PidFile.empty()) pidFile_ = chosenPidFile(PidFile);
  if (IsMaster()) {
    detail::runMaster(*this, pidFile_, {.signal = *flag_, .version = version});
  } else if (IsDaemon()) {
    detail::runDaemon(*this, pidFile_);
  } else {
    detail::runTask(*this);
  }
}

}  // namespace pelorant
