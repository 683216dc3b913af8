// The AnyTLS server of a `listeners` entry of type anytls: TLS (or, with
// `allow-insecure` and no certificate, plain TCP) through the stream-server
// front; each client proves its user with the SHA-256 digest of a password
// and then runs one session whose streams each carry a destination and
// become one connection of the tunnel through the bridge.
//
// The authentication header (digest, padding length, padding) must arrive
// in full within the front's first-request bound (15 s), over any number
// of reads. A digest that names no user is closed without an answer or a
// log line.
#pragma once

#include "adapter/inbound/addition.hpp"
#include "common/async.hpp"
#include "common/conn.hpp"
#include "common/result.hpp"
#include "common/tunnel.hpp"
#include "listener/config/servers.hpp"
#include "listener/anytls/auth_header.hpp"
#include "listener/safety/first_request.hpp"

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace krav::listener::anytls {

struct Options {
  bool AllowPrivateDestinations = false;
  std::string Name;
};

class Listener {
 public:
  struct Impl;
  explicit Listener(std::shared_ptr<Impl> impl) : impl_(std::move(impl)) {}
  ~Listener();

  // Without additions: inbound name "DEFAULT-ANYTLS" and empty special
  // rules. Errors: the loaders', "incorrect padding scheme format", the
  // bridge's, "disallow using AnyTLS without certificates/allow-insecure
  // config", the sockets'.
  static Result<std::shared_ptr<Listener>> New(TunnelPtr tunnel, adapter::inbound::Additions additions,
                                               config::AnyTLSServer settings, Options options = {});

  // Serves one client connection (after TLS) until its session ends.
  awaitable<void> HandleConn(StreamConnPtr conn, safety::FirstRequestBound* bound);

  Error Close();
  std::vector<AddrPtr> AddrList() const;
  std::string Config() const;

 private:
  std::shared_ptr<Impl> impl_;
};
using ListenerPtr = std::shared_ptr<Listener>;

}  // namespace krav::listener::anytls
