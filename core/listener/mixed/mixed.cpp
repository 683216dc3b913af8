/*
 * Serves several proxy protocols on one port by looking at the first byte of each connection and
 * passing the connection to the matching handler. NewWithConfig hands handleConn to the gated port
 * as a callback, so the protocol is chosen anew for each connection and not for the listener. New
 * fills in a configuration for a bare address and then takes the same path.
 */
#include "listener/mixed/mixed.hpp"

#include "adapter/inbound/listen.hpp"
#include "listener/http/server.hpp"
#include "listener/socks/socks.hpp"
#include "net/conn/buffered_conn.hpp"

#include <atomic>

namespace krav::listener::mixed {

awaitable<void> handleConn(StreamConnPtr conn, TunnelPtr tunnel, auth::AuthStorePtr store, Additions additions) {
  // Peek leaves the byte in this wrapper's buffer, so the handlers must get bc and not conn, or
  // the handshake would reach them without its first byte.
  auto bc = net::NewBufferedConn(conn);
  // The first byte is part of the handshake and under its deadline; each
  // handler sets its own from then on.
  (void)bc->SetReadDeadline(Clock::now() + socks::kHandshakeTimeout);
  auto peeked = co_await bc->Peek(1);
  if (peeked.err || peeked.data.empty()) {
    bc->Close();
    co_return;
  }
  (void)bc->SetReadDeadline(TimePoint{});
  switch (peeked.data[0]) {
    case 4:
      co_await socks::HandleSocks4(bc, std::move(tunnel), std::move(store), std::move(additions));
      break;
    case 5:
      co_await socks::HandleSocks5(bc, std::move(tunnel), std::move(store), std::move(additions));
      break;
    default:
      co_await http::HandleConn(bc, std::move(tunnel), std::move(store), std::move(additions));
      break;
  }
}

Result<ListenerPtr> NewWithConfig(const auth::AuthServer& config, TunnelPtr tunnel, Additions additions) {
  auth::GatedPortOptions options;
  options.defaultName = "DEFAULT-MIXED";
  options.kind = "mixed";
  options.handler = handleConn;
  options.onListen = socks::MarkControlledPort;
  options.onClose = socks::UnmarkControlledPort;
  return auth::GatedPort::Start(config, std::move(tunnel), std::move(additions), std::move(options));
}

Result<ListenerPtr> New(const std::string& address, TunnelPtr tunnel, Additions additions) {
  auth::AuthServer config;
  config.Enable = true;
  config.Listen = address;
  config.AuthStore = auth::DefaultAuthStore();
  return NewWithConfig(config, std::move(tunnel), std::move(additions));
}

}  // namespace krav::listener::mixed
