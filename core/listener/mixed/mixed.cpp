#include "listener/mixed/mixed.hpp"

#include "adapter/inbound/listen.hpp"
#include "listener/http/server.hpp"
#include "listener/socks/socks.hpp"
#include "net/conn/buffered_conn.hpp"

#include <atomic>

namespace krav::listener::mixed {

awaitable<void> handleConn(StreamConnPtr conn, TunnelPtr tunnel, auth::AuthStorePtr store, Additions additions) {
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

struct Listener::State {
  StreamListenerPtr listener;
  std::string addr;
  std::atomic<bool> closed{false};
  TunnelPtr tunnel;
  Additions additions;
  auth::AuthStorePtr store;
  bool isDefault = false;
};

namespace {

awaitable<void> AcceptLoop(std::shared_ptr<Listener::State> s) {
  for (;;) {
    auto accepted = co_await s->listener->Accept();
    if (!accepted.ok()) {
      if (s->closed.load()) co_return;
      continue;
    }
    StreamConnPtr conn = std::move(*accepted);
    auto store = auth::LanGate(conn->RemoteAddr(), s->store, s->isDefault);
    if (!store) {
      conn->Close();
      continue;
    }
    Spawn(handleConn(std::move(conn), s->tunnel, std::move(store), s->additions), "mixed connection");
  }
}

}  // namespace

Listener::~Listener() { (void)Close(); }

std::string Listener::Address() const {
  auto a = s_->listener->Addr();
  return a ? a->String() : "";
}

std::string Listener::RawAddress() const { return s_->addr; }

Error Listener::Close() {
  if (s_->closed.exchange(true)) return {};
  socks::UnmarkControlledPort(*s_->listener);
  return s_->listener->Close();
}

Result<ListenerPtr> NewWithConfig(const auth::AuthServer& config, TunnelPtr tunnel, Additions additions) {
  bool isDefault = additions.empty();
  if (isDefault) additions = socks::DefaultAdditions("DEFAULT-MIXED");
  if (Error e = auth::CheckTLSSettings(config)) return e;
  auto l = adapter::inbound::ListenContext(Context::Background(), "tcp", config.Listen);
  if (!l.ok()) return l.error();
  auto s = std::make_shared<Listener::State>();
  s->listener = std::move(*l);
  s->addr = config.Listen;
  s->tunnel = std::move(tunnel);
  s->additions = std::move(additions);
  s->store = config.AuthStore;
  s->isDefault = isDefault;
  socks::MarkControlledPort(*s->listener);
  Spawn(AcceptLoop(s), "mixed accept");
  return std::make_shared<Listener>(std::move(s));
}

Result<ListenerPtr> New(const std::string& address, TunnelPtr tunnel, Additions additions) {
  auth::AuthServer config;
  config.Enable = true;
  config.Listen = address;
  config.AuthStore = auth::DefaultAuthStore();
  return NewWithConfig(config, std::move(tunnel), std::move(additions));
}

}  // namespace krav::listener::mixed
