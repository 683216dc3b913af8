// The Hysteria2 server of a `listeners` entry of type hysteria2: one QUIC
// listener (behind Salamander or Gecko when `obfs` asks) and one instance
// of the Hysteria2 server half per UDP address of `listen`; the streams
// and UDP sessions of authenticated users go to the tunnel through the
// bridge.
#pragma once

#include "adapter/inbound/addition.hpp"
#include "common/conn.hpp"
#include "common/result.hpp"
#include "common/tunnel.hpp"
#include "listener/config/servers.hpp"

#include <memory>
#include <string>
#include <vector>

namespace krav::listener::hysteria2 {

struct Options {
  bool AllowPrivateDestinations = false;
  std::string Name;
};

class Listener {
 public:
  struct Impl;
  explicit Listener(std::shared_ptr<Impl> impl) : impl_(std::move(impl)) {}
  ~Listener();

  // Without additions: inbound name "DEFAULT-HYSTERIA2" and empty special
  // rules; without certificate and key a fresh self-signed pair. Errors:
  // the bridge's, the loaders', "missing obfs password", "unknown obfs
  // type: %s", the Gecko sizes', the masquerade's, "hysteria2 realm: not
  // part of this build", the sockets' (an address that fails closes the
  // earlier ones again).
  static Result<std::shared_ptr<Listener>> New(TunnelPtr tunnel, adapter::inbound::Additions additions,
                                               config::Hysteria2Server settings, Options options = {});

  // Closes every instance's QUIC listener, then the sockets. Blocks until
  // the close packets are out: call it from a thread, not a task.
  Error Close();
  std::vector<AddrPtr> AddrList() const;
  std::string Config() const;

 private:
  std::shared_ptr<Impl> impl_;
};
using ListenerPtr = std::shared_ptr<Listener>;

}  // namespace krav::listener::hysteria2
