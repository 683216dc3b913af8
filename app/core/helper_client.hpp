// The app's client of the helper service: whether the service runs and is
// the expected one, and its four routes (`ping`, `start`, `stop`, `logs`)
// on the loopback HTTP API. Every call ends within its time limit and turns
// a failure into its negative result.
#pragma once

#include "core/coro.hpp"
#include "core/services.hpp"
#include "foundation/enums.hpp"

#include <QNetworkAccessManager>

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace tarvix::core {

using namespace std::chrono_literals;

inline constexpr std::string_view kHelperServiceName = "KravHelperService";
inline constexpr std::uint16_t kHelperPort = 42896;

// The helper's port: KRAV_HELPER_PORT when it holds 1 to 65535 (as the
// helper itself reads it), else 42896.
std::uint16_t helperPortFromEnvironment();

// The pinned digest of the built core, the same the helper holds.
std::string builtCoreDigest();

struct CommandOutput {
  int exitCode = -1;
  std::string out;
  std::string err;
  std::string failure;  // why it did not run or end; empty when it did
};

// Runs a program, waits at most `limit` (then kills it) and collects both
// outputs, decoded as UTF-8 with malformed bytes replaced.
QCoro::Task<CommandOutput> runCommand(state::Scheduler& scheduler, std::string program,
                                      std::vector<std::string> args, std::chrono::microseconds limit = 5s);

// The service manager's view of a service.
struct ServiceQuery {
  bool installed = false;
  bool running = false;
};

class ServiceManager {
 public:
  virtual ~ServiceManager() = default;
  virtual QCoro::Task<ServiceQuery> query(std::string name) = 0;
};

// `systemctl is-active <name>`: active (exit code 0) is installed and
// running; anything else reads as not installed.
class SystemctlServiceManager final : public ServiceManager {
 public:
  explicit SystemctlServiceManager(state::Scheduler& s) : scheduler_(s) {}
  QCoro::Task<ServiceQuery> query(std::string name) override;

 private:
  state::Scheduler& scheduler_;
};

// A fixed answer: tests stand it in for the helper they started.
class FixedServiceManager final : public ServiceManager {
 public:
  explicit FixedServiceManager(ServiceQuery answer = {}) : answer_(answer) {}
  void set(ServiceQuery answer) { answer_ = answer; }
  QCoro::Task<ServiceQuery> query(std::string) override { co_return answer_; }

 private:
  ServiceQuery answer_;
};

struct HelperStartResult {
  bool started = false;
  bool answered = false;  // the helper answered with an error text
  std::optional<std::string> message;
};

struct HelperClientOptions {
  std::uint16_t port = helperPortFromEnvironment();
  std::string expectedDigest = builtCoreDigest();
  std::chrono::microseconds pingLimit = 2s;
  std::chrono::microseconds startLimit = 15s;
  std::chrono::microseconds stopLimit = 6s;
  std::chrono::microseconds logsLimit = 500ms;
};

class HelperClient {
 public:
  HelperClient(CoreServices& services, ServiceManager& manager, std::function<std::string()> coreExecutablePath,
               HelperClientOptions options = {});
  ~HelperClient();

  QCoro::Task<bool> ping();
  QCoro::Task<HelperStartResult> start(std::string portText);
  QCoro::Task<bool> stop();
  QCoro::Task<std::optional<std::string>> logs();

  QCoro::Task<foundation::WindowsHelperServiceStatus> queryHelperService();
  QCoro::Task<bool> canUseHelper();

  const HelperClientOptions& options() const { return options_; }
  // How many requests went to a route ("/stop"), for diagnostics.
  int requestsTo(const std::string& path) const {
    auto it = requestCounts_.find(path);
    return it == requestCounts_.end() ? 0 : it->second;
  }

  struct Answer {
    bool finished = false;  // an HTTP answer came
    bool timedOut = false;
    int status = 0;
    std::string body;
    std::string error;
  };
  QCoro::Task<Answer> request(std::string method, std::string path, std::optional<std::string> jsonBody,
                              std::chrono::microseconds limit);

 private:
  CoreServices& services_;
  ServiceManager& manager_;
  std::function<std::string()> corePath_;
  HelperClientOptions options_;
  std::unique_ptr<QNetworkAccessManager> network_;
  std::map<std::string, int> requestCounts_;
  std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
};

}  // namespace tarvix::core
