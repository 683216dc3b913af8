// The VMess server of a `listeners` entry of type vmess and of the legacy
// `vmess-config` setting: users by ID (AEAD header for every user, the
// legacy header for users with alter IDs), TCP, UDP and Mux.Cool requests
// handed to the tunnel through the bridge, behind the stream-server front
// (plain TCP, TLS, REALITY, WebSocket, gRPC).
//
// A client whose header does not open (unknown ID, stale or replayed auth
// ID) is closed without an answer.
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
#include <string_view>
#include <vector>

namespace krav::listener::vmess {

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

  // Without additions: inbound name "DEFAULT-VMESS" and empty special
  // rules. Errors: the bridge's, the front's.
  static Result<std::shared_ptr<Listener>> New(TunnelPtr tunnel, adapter::inbound::Additions additions,
                                               config::VmessServer settings, Options options = {});

  awaitable<void> HandleConn(StreamConnPtr conn, adapter::inbound::Additions additions,
                             safety::FirstRequestBound* bound);
  Error Close();
  std::vector<AddrPtr> AddrList() const;
  std::string Config() const;

 private:
  std::shared_ptr<Impl> impl_;
};
using ListenerPtr = std::shared_ptr<Listener>;

// The legacy single-line setting: user name, user ID (the password part)
// and the listening address.
struct VmessURL {
  std::string Address;
  std::string Username;
  std::string UUID;
};
Result<VmessURL> ParseVmessURL(std::string_view text);

}  // namespace krav::listener::vmess
