// The HTTP/1.x forward proxy port: CONNECT tunnels, plain requests with
// absolute URLs forwarded over connections through the tunnel, protocol
// upgrades, and Basic proxy credentials. The mixed port serves its HTTP
// clients with HandleConn.
#pragma once

#include "adapter/inbound/addition.hpp"
#include "common/async.hpp"
#include "common/conn.hpp"
#include "common/tunnel.hpp"
#include "listener/auth/auth.hpp"
#include "listener/auth/auth_server.hpp"
#include "listener/auth/gated_port.hpp"

#include <chrono>
#include <memory>
#include <string>

namespace krav::listener::http {

using adapter::inbound::Additions;

// How long a client may take to send one request head once it started
// (for the first request: from the accept on).
inline constexpr std::chrono::seconds kReadHeadTimeout{30};

// Address, RawAddress and Close; closing stops accepting, connections
// already served go on.
using Listener = auth::GatedPort;
using ListenerPtr = std::shared_ptr<Listener>;

// Without additions the listener is a default one: its traffic is named
// "DEFAULT-HTTP" and every client passes the LAN gate.
Result<ListenerPtr> NewWithConfig(const auth::AuthServer& config, TunnelPtr tunnel, Additions additions);
// NewWithConfig with DefaultAuthStore() on address.
Result<ListenerPtr> New(const std::string& address, TunnelPtr tunnel, Additions additions);

// Serves one client connection on the calling task until it ends, a
// CONNECT is handed to the tunnel, or an upgrade relay ends. conn may be a
// BufferedConn with bytes already peeked (the mixed port's).
awaitable<void> HandleConn(StreamConnPtr conn, TunnelPtr tunnel, auth::AuthStorePtr store, Additions additions);

}  // namespace krav::listener::http
