// run_server: the helper's loopback HTTP server for the life of the service.
#pragma once

#include "common/result.hpp"
#include "service/hub/log.hpp"
#include "service/hub/supervisor.hpp"
#include "service/platform/service_host.hpp"

#include <chrono>
#include <cstddef>
#include <cstdint>

namespace krav::helper {

inline constexpr uint16_t HELPER_PORT = 42896;
inline constexpr int BIND_ATTEMPTS = 5;
inline constexpr std::chrono::milliseconds GRACE_PERIOD{1500};

struct ServerOptions {
  uint16_t port = HELPER_PORT;
  int bind_attempts = BIND_ATTEMPTS;
  std::chrono::milliseconds bind_pause{1000};
  std::chrono::milliseconds grace_period = GRACE_PERIOD;
  // A request (from its first byte, or from the connection's idle start)
  // must arrive whole within this time, or the connection is dropped.
  std::chrono::milliseconds request_timeout{10000};
  // Larger request bodies get 413.
  size_t body_limit = 64 * 1024;
  // Threads of the runtime; 0 is one per logical processor.
  unsigned threads = 0;
};

struct HelperParts {
  platform::ServiceHost& host;
  platform::ShutdownFlag& shutdown_flag;
  CoreSupervisor& supervisor;
  HelperLog& log;
};

// Creates the runtime, runs the server until the shutdown flag is set (or
// binding fails), reports the service's states, stops the core, and logs a
// failure to helper.log. The result is the exit code: 0, or 1 on failure.
int service_main(HelperParts parts, const ServerOptions& options);

}  // namespace krav::helper
