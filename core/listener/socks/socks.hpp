// The SOCKS4, SOCKS4a and SOCKS5 port: a TCP half that serves handshakes
// and hands CONNECT streams to the tunnel, and a UDP half that hands SOCKS5
// datagrams to the tunnel. Both log nothing; callers log start and failure.
#pragma once

#include "adapter/inbound/addition.hpp"
#include "common/conn.hpp"
#include "common/tunnel.hpp"
#include "listener/auth/auth.hpp"
#include "listener/auth/auth_server.hpp"
#include "listener/auth/gated_port.hpp"

#include <atomic>
#include <chrono>
#include <memory>
#include <string>

namespace krav::listener::socks {

using adapter::inbound::Additions;

// How long a client may take from its first byte to the end of its
// handshake.
inline constexpr std::chrono::seconds kHandshakeTimeout{10};

// Address, RawAddress and Close; closing stops accepting, connections
// already served go on.
using Listener = auth::GatedPort;
using ListenerPtr = std::shared_ptr<Listener>;

// Without additions the listener is a default one: its traffic is named
// "DEFAULT-SOCKS" and every client passes the LAN gate.
Result<ListenerPtr> NewWithConfig(const auth::AuthServer& config, TunnelPtr tunnel, Additions additions);
// NewWithConfig with DefaultAuthStore() on address.
Result<ListenerPtr> New(const std::string& address, TunnelPtr tunnel, Additions additions);

// One connection whose first byte was 4 (5); the handshake and the
// hand-over to the tunnel run on the calling task. The connection is
// handed over or closed.
awaitable<void> HandleSocks4(StreamConnPtr conn, TunnelPtr tunnel, auth::AuthStorePtr store, Additions additions);
awaitable<void> HandleSocks5(StreamConnPtr conn, TunnelPtr tunnel, auth::AuthStorePtr store, Additions additions);

// The TCP halves (SOCKS and mixed) mark their port, so that the UDP half
// on it relays only for clients with a live UDP ASSOCIATE.
void MarkControlledPort(const StreamListener& listener);
void UnmarkControlledPort(const StreamListener& listener);

class UDPListener {
 public:
  struct State;
  explicit UDPListener(std::shared_ptr<State> state) : s_(std::move(state)) {}
  ~UDPListener();
  UDPListener(const UDPListener&) = delete;
  UDPListener& operator=(const UDPListener&) = delete;

  std::string Address() const;
  std::string RawAddress() const;
  Error Close();

 private:
  std::shared_ptr<State> s_;
};
using UDPListenerPtr = std::shared_ptr<UDPListener>;

Result<UDPListenerPtr> NewUDP(const std::string& address, TunnelPtr tunnel, Additions additions);

// Default additions of a listener made without any.
Additions DefaultAdditions(const std::string& name);

}  // namespace krav::listener::socks
