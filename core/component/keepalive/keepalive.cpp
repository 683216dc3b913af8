/*
 * Keeps the process-wide TCP keepalive settings and writes them into dialer and listener configs.
 * The settings are atomics, so they can change while other threads fill configs; a config already
 * filled keeps its old values.
 */
#include "component/keepalive/keepalive.hpp"

#include "component/keepalive/probe.hpp"

#include <atomic>
#include <mutex>

namespace krav::component::keepalive {

namespace {

std::atomic<int64_t> gIdle{0};
std::atomic<int64_t> gInterval{0};
std::atomic<bool> gDisable{false};

const Capabilities& Supported() {
  // Probed on first use and kept for the life of the process; concurrent first callers wait for
  // the one probe.
  static const Capabilities caps = ProbeKeepAlive(SystemProbePlatform());
  return caps;
}

net::sockopt::KeepAliveConfig Config() {
  net::sockopt::KeepAliveConfig c;
  c.Enable = true;
  c.Idle = KeepAliveIdle();
  c.Interval = KeepAliveInterval();
  c.Count = SupportTCPKeepAliveCount() ? 0 : -1;
  return c;
}

}  // namespace

void SetKeepAliveIdle(std::chrono::nanoseconds idle) { gIdle.store(idle.count()); }
void SetKeepAliveInterval(std::chrono::nanoseconds interval) { gInterval.store(interval.count()); }

void SetDisableKeepAlive(bool disable) {
  // Stored before Emit, so a callback that asks DisableKeepAlive sees the new value. Emit runs
  // even when the value did not change.
  gDisable.store(disable);
  disableKeepAliveCallback().Emit(disable);
}

std::chrono::nanoseconds KeepAliveIdle() { return std::chrono::nanoseconds(gIdle.load()); }
std::chrono::nanoseconds KeepAliveInterval() { return std::chrono::nanoseconds(gInterval.load()); }
bool DisableKeepAlive() { return gDisable.load(); }

utils::Callback<bool>& disableKeepAliveCallback() {
  static utils::Callback<bool> callback;
  return callback;
}

bool SupportTCPKeepAliveIdle() { return Supported().Idle; }
bool SupportTCPKeepAliveInterval() { return Supported().Interval; }
bool SupportTCPKeepAliveCount() { return Supported().Count; }

void SetNetDialer(net::sockopt::DialerConfig& config) {
  if (DisableKeepAlive()) {
    // Both settings are turned off, and the early return keeps Config from enabling keepalive
    // again.
    config.KeepAlive = std::chrono::nanoseconds(-1);
    config.KeepAliveConfig.Enable = false;
    return;
  }
  // Replaces the whole KeepAliveConfig, so values the caller put there are lost.
  config.KeepAliveConfig = Config();
}

void SetNetListenConfig(net::sockopt::ListenConfig& config) {
  if (DisableKeepAlive()) {
    config.KeepAlive = std::chrono::nanoseconds(-1);
    config.KeepAliveConfig.Enable = false;
    return;
  }
  config.KeepAliveConfig = Config();
}

}  // namespace krav::component::keepalive
