// The Trojan server of a `listeners` entry of type trojan: each client
// stream starts with the key of a configured password, then a request that
// opens a TCP connection (command 1), a UDP association (3) or a smux
// version 1 session (127) whose sub-streams each carry a request of their
// own. An optional Shadowsocks layer (`ss-option`) wraps the stream inside
// its carrier. The network side is the stream-server front.
//
// A client whose key, request or command is wrong is closed without an
// answer and without a log line.
#pragma once

#include "adapter/inbound/addition.hpp"
#include "common/async.hpp"
#include "common/conn.hpp"
#include "common/result.hpp"
#include "common/tunnel.hpp"
#include "listener/config/servers.hpp"
#include "listener/front/front.hpp"
#include "listener/safety/first_request.hpp"
#include "listener/safety/secret_table.hpp"
#include "listener/sing/handler.hpp"
#include "transport/shadowsocks/cipher.hpp"

#include <atomic>
#include <memory>
#include <string>
#include <vector>

namespace krav::listener::trojan {

// Multiplexed sessions: smux version 1, keep-alive off.
inline constexpr size_t kMuxMaxFrameSize = 32768;
inline constexpr size_t kMuxReceiveBuffer = 4194304;
inline constexpr size_t kMuxStreamBuffer = 65536;
// The largest UDP payload one Trojan packet carries.
inline constexpr size_t kMaxUDPPayload = 8192;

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

  // Without additions: inbound name "DEFAULT-TROJAN" and empty special
  // rules. Errors: the bridge's, "empty password", the cipher's, the
  // front's, "disallow using Trojan without both
  // certificates/reality/ss/allow-insecure config".
  static Result<std::shared_ptr<Listener>> New(TunnelPtr tunnel, adapter::inbound::Additions additions,
                                               config::TrojanServer settings, Options options = {});

  // Serves one client stream until its protocol ends; closes it.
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

}  // namespace krav::listener::trojan
