// A systemd-journald of a test's own: it runs as root in a private mount
// namespace, where /run is an empty file system of its own with the
// journal's socket directory and its journal files bound to directories of
// the test, so no journal of the machine is touched.
#pragma once

#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <memory>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <vector>

#include "support/files.h"
#include "support/notify_receiver.h"
#include "support/server_process.h"

namespace testing_support {

class JournaldSandbox {
 public:
  static constexpr const char* program = "/lib/systemd/systemd-journald";

  JournaldSandbox() {
    namespace fs = std::filesystem;
    fs::create_directories(dir_ / "socket");
    fs::create_directories(dir_ / "log");
    fs::create_directories(dir_ / "conf");
    // Volatile storage in the bound directory; nothing read from the kernel
    // or passed on; no rate limit, since tests send bursts.
    writeFile(dir_ / "conf" / "sandbox.conf",
              "[Journal]\nStorage=volatile\nRateLimitIntervalSec=0\nRateLimitBurst=0\n"
              "ReadKMsg=no\nForwardToSyslog=no\nForwardToKMsg=no\nForwardToConsole=no\n"
              "ForwardToWall=no\nRuntimeMaxUse=256M\n");
    start();
  }

  // Why the journal cannot run here; empty when it runs.
  const std::string& unavailable() const { return unavailable_; }
  // The socket that the test's appenders send to.
  std::string socket() const { return (dir_ / "socket" / "socket").string(); }

  void start() {
    if (::geteuid() != 0) {
      unavailable_ = "systemd-journald runs standalone only as root";
      return;
    }
    if (::access(program, X_OK) != 0) {
      unavailable_ = std::string(program) + " is not installed";
      return;
    }
    const std::size_t readyBefore = readyCount();
    const std::string d = dir_.path().string();
    const std::string script =
        "set -e; mount -t tmpfs -o mode=0755 sandbox /run; "
        "mkdir -p /run/systemd/journal /run/systemd/journald.conf.d /run/log; "
        "mount --bind '" +
        d +
        "/socket' /run/systemd/journal; "
        "mount --bind '" +
        d +
        "/log' /run/log; "
        "mount --bind '" +
        d +
        "/conf' /run/systemd/journald.conf.d; "
        "NOTIFY_SOCKET='" +
        ready_.name() +
        "'; export NOTIFY_SOCKET; "
        "exec " +
        program;
    server_ = std::make_unique<ServerProcess>(
        std::vector<std::string>{"setpriv", "--pdeathsig", "TERM", "unshare", "--mount",
                                 "--propagation", "private", "/bin/sh", "-c", script},
        dir_ / "journald.out");
    // Up once it says it is ready, as it tells a service manager: its socket
    // exists a moment before it asks for the credentials of what it is sent,
    // and a datagram sent in between would arrive without the sender's pid.
    const bool up = waitFor([&] { return readyCount() > readyBefore || !server_->running(); },
                            std::chrono::seconds(20));
    if (!up || !server_->running()) {
      unavailable_ = "systemd-journald did not start: " + readFile(dir_ / "journald.out");
      server_.reset();
    }
  }

  // Stops the journal; its socket is gone until start.
  void stop() {
    server_.reset();
    std::filesystem::remove(socket());
  }

  // Every entry in the journal files, as `journalctl -o json --all` shows
  // them, whose SYSLOG_IDENTIFIER is `identifier`.
  std::vector<nlohmann::json> entries(const std::string& identifier) const {
    std::vector<nlohmann::json> found;
    const auto text =
        outputOf({"journalctl", "--file=" + (dir_ / "log/journal/*/*.journal").string(), "-o",
                  "json", "--all", "--no-pager", "SYSLOG_IDENTIFIER=" + identifier},
                 dir_ / "journalctl.out");
    if (!text) return found;
    std::istringstream lines(*text);
    for (std::string line; std::getline(lines, line);) {
      if (auto entry = nlohmann::json::parse(line, nullptr, false); entry.is_object()) {
        found.push_back(std::move(entry));
      }
    }
    return found;
  }

 private:
  std::size_t readyCount() {
    const auto& said = ready_.messages();
    return static_cast<std::size_t>(
        std::count_if(said.begin(), said.end(),
                      [](const std::string& m) { return m.find("READY=1") != std::string::npos; }));
  }

  TempDir dir_{"journald"};
  NotifyReceiver ready_{uniqueName("@journald-ready")};
  std::unique_ptr<ServerProcess> server_;
  std::string unavailable_;
};

}  // namespace testing_support
