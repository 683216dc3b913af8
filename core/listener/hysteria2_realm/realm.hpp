// The Hysteria2 realm rendezvous server of a `listeners` entry of type
// hysteria2-realm: a small HTTP/1.1 API (plain or TLS, through the
// stream-server front) where Hysteria2 servers behind NAT register a realm
// with their public addresses, keep it alive and hold an event stream, and
// clients ask to connect: the server gets a "punch" event and answers with
// its current addresses, which go back to the client. It carries no proxy
// traffic: the tunnel and additions it is given are not used.
//
// Tokens are compared in constant time and never logged. The
// trusted-proxy-header is believed only from loopback peers (a proxy on
// the machine); from others it would let any client pick its own address
// and so escape the per-IP limit. Close also ends open event streams and
// waiting connects and drops the sessions.
#pragma once

#include "adapter/inbound/addition.hpp"
#include "common/result.hpp"
#include "common/tunnel.hpp"
#include "listener/config/servers.hpp"

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace krav::listener::hysteria2_realm {

inline constexpr std::chrono::seconds kTTL{60};
inline constexpr std::chrono::seconds kSweepEvery{1};
inline constexpr std::chrono::seconds kConnectWait{10};
inline constexpr size_t kEventQueue = 16;
inline constexpr size_t kMaxPending = 16;
inline constexpr size_t kMaxBody = 4096;
inline constexpr std::chrono::seconds kHeaderTimeout{10};

struct Options {
  // The sessions' clock (tests move it); empty: the system's.
  std::function<TimePoint()> Now;
  // Names the listener in the start-up warning.
  std::string Name;
};

class Listener {
 public:
  struct Impl;
  explicit Listener(std::shared_ptr<Impl> impl) : impl_(std::move(impl)) {}
  ~Listener();

  // Errors: "invalid realm name pattern %q: %v", the loaders', the sockets'.
  static Result<std::shared_ptr<Listener>> New(config::Hysteria2RealmServer settings, TunnelPtr tunnel,
                                               adapter::inbound::Additions additions, Options options = {});

  Error Close();
  std::vector<AddrPtr> AddrList() const;
  std::string Config() const;
  // Live sessions (tests).
  size_t Sessions() const;

 private:
  std::shared_ptr<Impl> impl_;
};
using ListenerPtr = std::shared_ptr<Listener>;

}  // namespace krav::listener::hysteria2_realm
