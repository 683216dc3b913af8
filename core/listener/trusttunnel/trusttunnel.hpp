// The TrustTunnel server of a `listeners` entry of type trusttunnel: one
// TrustTunnel service per address of `listen`, HTTP/2 over TLS on a TCP
// socket and/or HTTP/3 on a UDP socket as `network` asks, its tunnels
// handed to the core through the bridge.
#pragma once

#include "adapter/inbound/addition.hpp"
#include "common/conn.hpp"
#include "common/result.hpp"
#include "common/tunnel.hpp"
#include "listener/config/servers.hpp"

#include <memory>
#include <string>
#include <vector>

namespace krav::listener::trusttunnel {

struct Options {
  bool AllowPrivateDestinations = false;
  std::string Name;
};

// Which transports `network` turns on: an entry starting with "tcp" or
// "udp" in any case; empty means "tcp" alone.
struct Transports {
  bool TCP = false;
  bool UDP = false;
};
Transports ParseNetwork(const std::vector<std::string>& network);

class Listener {
 public:
  struct Impl;
  explicit Listener(std::shared_ptr<Impl> impl) : impl_(std::move(impl)) {}
  ~Listener();

  // Without additions: inbound name "DEFAULT-TRUSTTUNNEL" and empty
  // special rules. Errors: the loaders', the bridge's, "disallow using
  // TrustTunnel without certificates config", the sockets' and services'
  // (an address that fails closes the earlier ones again).
  static Result<std::shared_ptr<Listener>> New(TunnelPtr tunnel, adapter::inbound::Additions additions,
                                               config::TrustTunnelServer settings, Options options = {});

  // Stops every service, then the sockets. Blocks until the QUIC close
  // packets are out: call it from a thread, not a task.
  Error Close();
  // The TCP addresses, then the UDP ones, each in listen order.
  std::vector<AddrPtr> AddrList() const;
  std::string Config() const;

 private:
  std::shared_ptr<Impl> impl_;
};
using ListenerPtr = std::shared_ptr<Listener>;

}  // namespace krav::listener::trusttunnel
