// The VLESS server of a `listeners` entry of type vless: each client
// stream starts with a request naming a configured user id; it opens a TCP
// connection (command 1), a UDP flow whose packets are 2-byte lengths and
// payloads, all to the request's target (2), or a Mux.Cool session (3).
// Users may be held to the Vision flow; an optional decryption layer
// (VLESS encryption) runs before the request. The network side is the
// stream-server front; the XHTTP carrier is not served by this build.
//
// A client whose request, user or flow is wrong is closed without an
// answer and without a log line.
#pragma once

#include "adapter/inbound/addition.hpp"
#include "common/async.hpp"
#include "common/conn.hpp"
#include "common/result.hpp"
#include "common/tunnel.hpp"
#include "listener/config/servers.hpp"
#include "listener/safety/first_request.hpp"

#include <memory>
#include <string>
#include <vector>

namespace krav::listener::vless {

struct Options {
  // allow-private-destinations: without it, direct dials of this
  // listener's flows refuse private destinations.
  bool AllowPrivateDestinations = false;
  // Names the listener in warnings.
  std::string Name;
};

class Listener {
 public:
  struct Impl;
  explicit Listener(std::shared_ptr<Impl> impl) : impl_(std::move(impl)) {}
  ~Listener();

  // Without additions: inbound name "DEFAULT-VLESS" and empty special
  // rules. Errors: the bridge's, the decryption's ("invaild vless
  // decryption value: %s", "failed to use decryption: %w"), the front's,
  // the XHTTP handler's, "unsupported xhttp mode",
  // "disallow using Vless without any certificates/reality/decryption/allow-insecure config".
  static Result<std::shared_ptr<Listener>> New(TunnelPtr tunnel, adapter::inbound::Additions additions,
                                               config::VlessServer settings, Options options = {});

  // Serves one client stream until it is handed on or refused; the
  // returned error (for tests) is the refusal's, after the stream closed.
  awaitable<Error> HandleConn(StreamConnPtr conn, adapter::inbound::Additions additions,
                              safety::FirstRequestBound* bound);

  Error Close();
  std::vector<AddrPtr> AddrList() const;
  // The settings record's JSON text.
  std::string Config() const;

 private:
  std::shared_ptr<Impl> impl_;
};
using ListenerPtr = std::shared_ptr<Listener>;

}  // namespace krav::listener::vless
