// The TUIC server of a `listeners` entry of type tuic and of the
// `tuic-server` section: one TUIC server (version 4 by token, version 5 by
// UUID and password, both at once when both are given) per UDP address of
// `listen`. Streams go to the tunnel through the bridge; relayed UDP
// packets go to the tunnel directly.
#pragma once

#include "adapter/inbound/addition.hpp"
#include "common/conn.hpp"
#include "common/result.hpp"
#include "common/tunnel.hpp"
#include "listener/config/tun.hpp"

#include <memory>
#include <string>
#include <vector>

namespace krav::listener::tuic {

struct Options {
  bool AllowPrivateDestinations = false;
  std::string Name;
};

// The QUIC datagram frame size and the relayed payload the server takes,
// from `max-udp-relay-packet-size` (0: 1500) and the per-packet overhead of
// the version in use (version 4's when tokens are given).
struct UdpSizes {
  int FrameSize = 0;
  int RelaySize = 0;
};
UdpSizes ComputeUdpSizes(const config::TuicServer& settings);

class Listener {
 public:
  struct Impl;
  explicit Listener(std::shared_ptr<Impl> impl) : impl_(std::move(impl)) {}
  ~Listener();

  // Without additions: inbound name "DEFAULT-TUIC" and empty special
  // rules. Without certificate and key a fresh self-signed pair is
  // presented. Errors: the bridge's, the loaders', "invalid tuic user uuid
  // %q", the sockets' and the TUIC server's (no token and no user is
  // refused there); an address that fails closes the earlier ones again.
  static Result<std::shared_ptr<Listener>> New(TunnelPtr tunnel, adapter::inbound::Additions additions,
                                               config::TuicServer settings, Options options = {});

  // Closes every server, then the sockets. Blocks until the QUIC close
  // packets are out: call it from a thread, not a task.
  Error Close();
  std::vector<AddrPtr> AddrList() const;
  std::string Config() const;

 private:
  std::shared_ptr<Impl> impl_;
};
using ListenerPtr = std::shared_ptr<Listener>;

}  // namespace krav::listener::tuic
