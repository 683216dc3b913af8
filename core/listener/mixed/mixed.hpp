// One TCP port for HTTP proxy, SOCKS4/4a and SOCKS5 clients, told apart by
// the first byte. SOCKS5 UDP for it is a separate SOCKS UDP listener on the
// same address (socks::NewUDP), started beside it.
#pragma once

#include "adapter/inbound/addition.hpp"
#include "common/conn.hpp"
#include "common/tunnel.hpp"
#include "listener/auth/auth.hpp"
#include "listener/auth/auth_server.hpp"
#include "listener/auth/gated_port.hpp"

#include <memory>
#include <string>

namespace krav::listener::mixed {

using adapter::inbound::Additions;

// Address, RawAddress and Close; closing stops accepting, connections
// already served go on.
using Listener = auth::GatedPort;
using ListenerPtr = std::shared_ptr<Listener>;

// Without additions the listener is a default one: its traffic is named
// "DEFAULT-MIXED" and every client passes the LAN gate.
Result<ListenerPtr> NewWithConfig(const auth::AuthServer& config, TunnelPtr tunnel, Additions additions);
Result<ListenerPtr> New(const std::string& address, TunnelPtr tunnel, Additions additions);

// 4: SOCKS4, 5: SOCKS5, anything else: HTTP; the handler reads the peeked
// byte again.
awaitable<void> handleConn(StreamConnPtr conn, TunnelPtr tunnel, auth::AuthStorePtr store, Additions additions);

}  // namespace krav::listener::mixed
