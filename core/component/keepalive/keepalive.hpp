// The process-wide TCP keep-alive settings that every dialed socket and
// every listener of the inbound side takes.
//
// The values are atomics set by the configuration apply; SetNetDialer and
// SetNetListenConfig copy them into a socket configuration, which the
// socket layer applies (net/sockopt ApplyKeepAlive).
#pragma once

#include "common/utils/callback.hpp"
#include "net/sockopt/socket_config.hpp"

#include <chrono>

namespace krav::component::keepalive {

// 0 (the initial value) stands for the socket layer's 15-s default.
void SetKeepAliveIdle(std::chrono::nanoseconds idle);
void SetKeepAliveInterval(std::chrono::nanoseconds interval);
// Stores the switch, then emits it on disableKeepAliveCallback without
// waiting for the listeners.
void SetDisableKeepAlive(bool disable);
std::chrono::nanoseconds KeepAliveIdle();
std::chrono::nanoseconds KeepAliveInterval();
bool DisableKeepAlive();

// Receives every value stored into the off switch, each call on a task of
// its own.
utils::Callback<bool>& disableKeepAliveCallback();

// Which per-socket keep-alive options the system has; probed once, on
// first use.
bool SupportTCPKeepAliveIdle();
bool SupportTCPKeepAliveInterval();
bool SupportTCPKeepAliveCount();

// Off switch set: keep-alive off (period and configuration). Otherwise
// enabled with the current idle time and interval, and 9 probes when the
// count option exists (else the system's count).
void SetNetDialer(net::sockopt::DialerConfig& config);
void SetNetListenConfig(net::sockopt::ListenConfig& config);

}  // namespace krav::component::keepalive
