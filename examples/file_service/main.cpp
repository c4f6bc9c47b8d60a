// A service whose task logs a heartbeat with the daemon's process id once a
// second to logs/file_service.log. What its task prints on its standard
// output and error (a library's messages, the reason of a crash) is kept
// too: the daemon logs it under the category "task output", to the console
// and the file. A file file_service.json beside the executable, when there
// is one, replaces the configuration in code; a broken one stops every role
// but a command.
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <iostream>
#include <sstream>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "pelorant/pelorant.h"
#include "scrivane/scrivane.h"

namespace {

void start(pelorant::Pelorant* g) {
  auto& log = scrivane::GetLogger("task");
  for (;;) {
    std::this_thread::sleep_for(std::chrono::seconds(1));
    log.Debug("task running:", g->GetPid());
  }
}

void stop(pelorant::Pelorant*) { scrivane::GetLogger("task").Debug("called stop"); }

void configureInCode() {
  scrivane::LoggersConfig config;
  config.Appenders["console"] = {"console", {}};
  // Relative to the working directory; the directory is made if missing.
  config.Appenders["file"] = {"file", {{"file", "logs/file_service.log"}}};
  config.Categories["default"] = {"debug", {"file"}};
  config.Categories["task output"] = {"info", {"console", "file"}};
  scrivane::Configure(config);
}

// The configuration file's place: beside the executable, which every role
// of the service runs, so master, daemon and tasks all read the same one.
std::filesystem::path configFile() {
  std::error_code error;
  const auto exe = std::filesystem::read_symlink("/proc/self/exe", error);
  return error ? std::filesystem::path() : exe.parent_path() / "file_service.json";
}

// Whether this master was given a command (-s) for a daemon that runs
// already: it acts on that daemon, configured when it started, so a file
// broken since then must not keep the service from being stopped.
bool isCommand(int argc, char** argv) {
  if (!pelorant::IsMaster()) return false;
  pelorant::OptionSet probe;
  const std::string& command = probe.String("s", "", "");
  std::ostringstream reports;  // the master's own parse reports them
  return probe.Parse(std::vector<std::string>(argv, argv + argc), reports) ==
             pelorant::ParseOutcome::Parsed &&
         !command.empty();
}

}  // namespace

int main(int argc, char** argv) {
  const std::filesystem::path file = configFile();
  std::error_code error;
  // Any entry by that name is meant as the configuration, a broken link too.
  if (!file.empty() && std::filesystem::symlink_status(file, error).type() !=
                           std::filesystem::file_type::not_found) {
    try {
      scrivane::ConfigureFromFile(file);
    } catch (const scrivane::ConfigError& bad) {
      std::cerr << "file_service: " << bad.what() << '\n';
      if (!isCommand(argc, argv)) return 2;
      configureInCode();
    }
  } else {
    configureInCode();
  }

  auto g = pelorant::NewPelorant(start, stop);
  g->TaskOutput = "task output";
  g->Start();
}
