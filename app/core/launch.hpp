// Starting the core process, directly or through the helper, waiting for
// its connection, keeping the record of the launch for diagnostics, and
// stopping it again.
#pragma once

#include "core/channel.hpp"
#include "core/coro.hpp"
#include "core/helper_client.hpp"
#include "core/services.hpp"

#include <chrono>
#include <cstdint>
#include <deque>
#include <memory>
#include <optional>
#include <string>
#include <vector>

class QProcess;

namespace tarvix::core {

// The latest launch.
struct CoreLaunch {
  std::string mode;                          // "helper" or "direct"
  std::chrono::microseconds startedAt{0};    // scheduler time
  QProcess* process = nullptr;               // direct launches while the app owns it
  std::deque<std::string> output;            // "<HH:MM:SS.mmm> [<kind>] <text>", at most 500
  bool stopping = false;                     // the app itself ends the core
  std::optional<std::int64_t> exitCode;
  Completion<std::int64_t> exited;           // direct launches: the exit code
};
using LaunchRef = std::shared_ptr<CoreLaunch>;

inline constexpr std::size_t kLaunchOutputLines = 500;

// Appends one output line, dropping the oldest beyond 500.
void recordCoreOutput(CoreLaunch& launch, std::string_view kind, std::string_view text);
// Seconds since the launch with one decimal and "s"; "?" without a launch.
std::string formatUptime(const CoreLaunch* launch, std::chrono::microseconds now);

class CoreLauncher {
 public:
  static constexpr auto kConnectWait = 15s;
  static constexpr auto kExitWait = 3s;

  CoreLauncher(CoreServices& services, CoreConnector& connector, HelperClient& helper);
  ~CoreLauncher();

  // The folder of the core executable: the running program's folder unless
  // set (tests point it at their own folder).
  void setCoreFolder(std::string folder) { coreFolder_ = std::move(folder); }
  std::string coreExecutablePath() const;

  // "" when the core is connected, else the error text.
  QCoro::Task<std::string> connectToCore();
  QCoro::Task<std::string> startCore();
  // False when there was nothing to stop.
  QCoro::Task<bool> stopCore(bool restart);
  QCoro::Task<bool> shutdownConnector();

  // The core's last output for the crash report: the helper's log tail or
  // the direct launch's lines, chatty lines dropped, at most 150.
  QCoro::Task<std::vector<std::string>> collectCoreOutputTail(LaunchRef launch);

  LaunchRef launch() const { return launch_; }
  bool holdsProcess() const { return process_ != nullptr; }

 private:
  void onCoreExit(const LaunchRef& launch, std::int64_t code);
  QCoro::Task<void> endProcess(std::shared_ptr<QProcess> process, LaunchRef launch);

  CoreServices& services_;
  CoreConnector& connector_;
  HelperClient& helper_;
  std::string coreFolder_;
  LaunchRef launch_;
  std::shared_ptr<QProcess> process_;
  std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
};

}  // namespace tarvix::core
