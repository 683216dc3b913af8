// Installing the helper service when TUN needs it and it is not running.
// On Linux the app runs its installer (`helper-install`, next to the app)
// elevated through pkexec with one argument vector: the installer copies
// the helper and the core into a root-owned folder, writes the systemd unit
// and starts the service. Then the app waits for the service to answer.
#pragma once

#include "core/coro.hpp"
#include "core/helper_client.hpp"
#include "core/port_owners.hpp"
#include "core/services.hpp"

#include <chrono>
#include <functional>
#include <string>
#include <vector>

namespace tarvix::core {

struct HelperInstallOptions {
  // Runs one argument vector as root; empty runs the installer as it is
  // (tests, and a process that is root already).
  std::string elevator = "/usr/bin/pkexec";
  std::string installer;     // empty: <app folder>/helper-install
  std::string sourceFolder;  // holds helper and KravCore; empty: the app folder
  std::string installFolder = "/opt/tarvix";
  // Passed to the installer after its own arguments (tests: --root, --systemctl).
  std::vector<std::string> extraArgs;
  std::chrono::microseconds settle = 1s;
  int pollTries = 10;
  std::chrono::microseconds pollGap = 1s;
  std::chrono::microseconds installLimit = 120s;  // the consent prompt included
};

// "<local time> <rest>" for "<10+ digits> <rest>" lines (milliseconds since
// the epoch); other lines unchanged.
std::string formatHelperLogTime(std::string_view line);
// The last 12 non-empty lines of the helper log, times rewritten; empty
// when there is no log or it cannot be read.
std::vector<std::string> helperLogFileTail(const std::string& path);

class HelperInstaller {
 public:
  using PortOwners = std::function<std::vector<PortOwner>(int port)>;

  HelperInstaller(CoreServices& services, HelperClient& helper, PortOwners owners, HelperInstallOptions options = {});

  // True when the service runs and answers afterwards. Never fails.
  QCoro::Task<bool> registerHelperService();
  // Runs the program with the arguments as they are (no shell, no command
  // text); true when it ran and ended with 0.
  QCoro::Task<bool> runElevated(std::string program, std::vector<std::string> args);

  const HelperInstallOptions& options() const { return options_; }
  std::string helperPath() const;

 private:
  CoreServices& services_;
  HelperClient& helper_;
  PortOwners owners_;
  HelperInstallOptions options_;
};

}  // namespace tarvix::core
