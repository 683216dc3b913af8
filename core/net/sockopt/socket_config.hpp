// The settings a socket is made with before it connects or binds: control
// steps on the raw descriptor, a local address to bind, keep-alive and
// multipath TCP. The dialer fills a DialerConfig per attempt, the inbound
// side keeps a ListenConfig; keep-alive and interface binding change them.
//
// What the socket layer passes to a control step:
// - network: the socket's own network with its family, "tcp4", "tcp6",
//   "udp4" or "udp6" (an IPv6 socket that also serves IPv4 says "…6");
// - address: for a dial the destination "ip:port"; for a listen the local
//   address text as the caller gave it ("", ":0", "0.0.0.0:68" …);
// - fd: the descriptor, already made, not yet connected or bound.
#pragma once

#include "common/context.hpp"
#include "common/error.hpp"
#include "common/netip.hpp"

#include <chrono>
#include <functional>
#include <optional>
#include <string>

namespace krav::net::sockopt {

using Control = std::function<Error(const std::string& network, const std::string& address, int fd)>;
using ControlContext = std::function<Error(const ContextPtr& ctx, const std::string& network,
                                           const std::string& address, int fd)>;

// TCP keep-alive of one socket. Idle and Interval: 0 is the default of
// 15 s, negative leaves the system's value, others apply in whole seconds
// rounded up. Count: 0 is the default of 9 probes, negative leaves the
// system's value.
struct KeepAliveConfig {
  bool Enable = false;
  std::chrono::nanoseconds Idle{0};
  std::chrono::nanoseconds Interval{0};
  int Count = 0;
};

// The settings of one outgoing socket.
struct DialerConfig {
  // Bound before connecting when set.
  std::optional<AddrPort> LocalAddr;
  // Used when KeepAliveConfig is not enabled: negative switches keep-alive
  // off, 0 enables it with the 15-s default, more sets idle and interval.
  std::chrono::nanoseconds KeepAlive{0};
  ::krav::net::sockopt::KeepAliveConfig KeepAliveConfig;
  bool MultipathTCP = false;
  // ControlContext, when set, runs instead of Control.
  ::krav::net::sockopt::Control Control;
  ::krav::net::sockopt::ControlContext ControlContext;
};

// The settings of a listening or packet socket; the keep-alive fields apply
// to the connections it accepts.
struct ListenConfig {
  std::chrono::nanoseconds KeepAlive{0};
  ::krav::net::sockopt::KeepAliveConfig KeepAliveConfig;
  ::krav::net::sockopt::Control Control;
};

// Runs the configuration's control step (if any) on fd.
Error RunControl(const DialerConfig& config, const ContextPtr& ctx, const std::string& network,
                 const std::string& address, int fd);
Error RunControl(const ListenConfig& config, const std::string& network, const std::string& address,
                 int fd);

// Applies keep-alive to a TCP socket as the fields above describe.
Error ApplyKeepAlive(int fd, std::chrono::nanoseconds keepAlive, const KeepAliveConfig& config);
inline Error ApplyKeepAlive(int fd, const DialerConfig& config) {
  return ApplyKeepAlive(fd, config.KeepAlive, config.KeepAliveConfig);
}
inline Error ApplyKeepAlive(int fd, const ListenConfig& config) {
  return ApplyKeepAlive(fd, config.KeepAlive, config.KeepAliveConfig);
}

}  // namespace krav::net::sockopt
