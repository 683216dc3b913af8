// NTP-corrected time.
//
// TLS handshakes, certificate checks and obfuscation data need the right
// time, and a machine's clock can be wrong. The core keeps one process-wide
// offset (NTP time minus local time) and Now() applies it. The optional NTP
// service measures the offset at start and then at every interval, can
// reach its server through a named proxy, and can also write the server's
// time into the system clock.
#pragma once

#include "common/context.hpp"
#include "common/netip.hpp"
#include "common/tunnel.hpp"
#include "component/proxydialer/proxydialer.hpp"

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <string>

namespace krav::component::ntp {

using SystemTime = std::chrono::system_clock::time_point;

// The local clock plus the offset.
SystemTime Now();
void SetOffset(int64_t nanoseconds);
int64_t GetOffset();

// Where the measured time is written when the service is told to.
class SystemClock {
 public:
  virtual ~SystemClock() = default;
  virtual Error SetSystemTime(SystemTime t) = 0;
};
using SystemClockPtr = std::shared_ptr<SystemClock>;
// The platform's clock (clock_settime on Linux).
SystemClockPtr PlatformSystemClock();
// Replaces the clock the service writes to; null restores the platform's.
void SetSystemClock(SystemClockPtr clock);

class Service : public std::enable_shared_from_this<Service> {
 public:
  Service(SocksAddr server, proxydialer::EndpointDialerPtr dialer, std::chrono::nanoseconds interval,
          bool syncSystemTime);
  Service(const Service&) = delete;
  Service& operator=(const Service&) = delete;

  // Starts the service task; the first update runs at once.
  void Start();
  // Ends the task (logged every time).
  void Stop();
  // Blocks until the task has ended; false when it did not within timeout.
  // For plain threads only.
  bool WaitStopped(std::chrono::nanoseconds timeout);

  const SocksAddr server;
  const proxydialer::EndpointDialerPtr dialer;
  // The ticker's period.
  const std::chrono::nanoseconds interval;

 private:
  static awaitable<void> run(std::shared_ptr<Service> self);
  awaitable<Error> update();
  void ended();

  ContextPtr ctx;
  CancelFunc cancel;
  std::atomic<bool> syncSystemTime;
  struct Done;
  std::shared_ptr<Done> done_;
};
using ServicePtr = std::shared_ptr<Service>;

// Replaces the NTP service: stops the current one, then, when address
// ("host:port") is set and the interval (minutes) is above 0, starts a new
// one that dials directly or through the proxy named dialerProxy.
void ReCreateNTPService(const std::string& address, int64_t intervalMinutes,
                        const std::string& dialerProxy, TunnelPtr tunnel, bool writeToSystem);

// The service last made (stopped ones stay until replaced); null before.
ServicePtr CurrentService();

// Durations in the compact form of the log lines: 1.5s, 2m3.004s, 350ms.
std::string DurationString(std::chrono::nanoseconds d);

}  // namespace krav::component::ntp
