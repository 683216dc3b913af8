// The Snell server of a `listeners` entry of type snell: plain TCP sockets
// (the pre-shared key's stream layer is the encryption), optionally behind
// the simple-obfs server halves. Each stream carries requests one after
// another: a ping, a connect (with reuse: the next request follows on the
// same stream once this one is relayed) or a UDP association.
//
// The client id a request carries is not taken as the flow's user: any
// holder of the one key could name any user. It is logged at debug.
#pragma once

#include "adapter/inbound/addition.hpp"
#include "common/async.hpp"
#include "common/conn.hpp"
#include "common/result.hpp"
#include "common/tunnel.hpp"
#include "listener/config/servers.hpp"
#include "listener/safety/first_request.hpp"
#include "listener/snell/header.hpp"

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace krav::listener::snell {

struct Options {
  // allow-private-destinations: without it, direct dials of this
  // listener's flows refuse private destinations.
  bool AllowPrivateDestinations = false;
  std::string Name;
};

class Listener {
 public:
  struct Impl;
  explicit Listener(std::shared_ptr<Impl> impl) : impl_(std::move(impl)) {}
  ~Listener();

  // Without additions: inbound name "DEFAULT-SNELL" and empty special
  // rules. Errors: "snell inbound version %d is not supported", "snell
  // inbound requires psk", "snell inbound obfs mode error: %s", the
  // sockets'.
  static Result<std::shared_ptr<Listener>> New(TunnelPtr tunnel, adapter::inbound::Additions additions,
                                               config::SnellConfig settings, Options options = {});

  // Serves one accepted stream until its requests end; closes it.
  awaitable<void> HandleConn(StreamConnPtr conn, adapter::inbound::Additions additions,
                             safety::FirstRequestBound* bound);

  Error Close();
  std::vector<AddrPtr> AddrList() const;
  // The settings record's JSON text.
  std::string Config() const;

 private:
  std::shared_ptr<Impl> impl_;
};
using ListenerPtr = std::shared_ptr<Listener>;

}  // namespace krav::listener::snell
