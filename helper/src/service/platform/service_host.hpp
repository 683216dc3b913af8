// The service host: what the helper needs of the system's service manager.
// On Windows that is the service control manager (not part of this build
// yet); on Linux the helper runs in the foreground under a supervisor such
// as systemd, and SIGTERM (or SIGINT at a terminal) is the Stop control.
#pragma once

#include "common/result.hpp"
#include "service/platform/shutdown_flag.hpp"

#include <chrono>
#include <cstdint>
#include <functional>

namespace krav::helper::platform {

inline constexpr char kServiceName[] = "KravHelperService";

// The service states, valued as the service control manager counts them.
enum class ServiceState : uint32_t { Stopped = 1, StartPending = 2, StopPending = 3, Running = 4 };

inline constexpr uint32_t SERVICE_ACCEPT_STOP = 1;
inline constexpr uint32_t SERVICE_CONTROL_STOP = 1;
inline constexpr uint32_t SERVICE_CONTROL_INTERROGATE = 4;
inline constexpr uint32_t kNoError = 0;
inline constexpr uint32_t ERROR_CALL_NOT_IMPLEMENTED = 120;

struct StatusReport {
  ServiceState state;
  uint32_t controls_accepted = 0;
  uint32_t exit_code = 0;
  uint32_t check_point = 0;
  std::chrono::milliseconds wait_hint{0};
};

// The report the service sends for a state.
StatusReport status_report(ServiceState state, uint32_t exit_code = 0);

class ServiceHost {
 public:
  virtual ~ServiceHost() = default;
  virtual ::krav::Status report(const StatusReport& status) = 0;
};

// Stop sets the flag; Interrogate does nothing; every other control is
// not implemented.
uint32_t control_handler(uint32_t control, ShutdownFlag& flag);

// Hands the process to the service manager: service_main runs with the
// host and a flag that Stop sets. The result is the process's exit code.
using ServiceMain = std::function<int(ServiceHost& host, ShutdownFlag& flag)>;
int run_service(const ServiceMain& service_main);

}  // namespace krav::helper::platform
