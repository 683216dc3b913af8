/*
 * Opens a TCP port for a proxy handler and runs an accept loop that takes each client through the
 * LAN gate, then an optional REALITY or TLS handshake, then the handler. Start checks the
 * settings, builds the security layers and opens the socket, in that order, so a bad setting fails
 * before a port is open. The port object and its accept loop share one State, which lets the loop
 * wind down after the object is gone. Close raises a flag in that State, and the loop asks for it
 * to learn that it should stop.
 */
#include "listener/auth/gated_port.hpp"

#include "adapter/inbound/listen.hpp"
#include "common/context.hpp"
#include "listener/reality/reality.hpp"
#include "listener/safety/first_request.hpp"
#include "net/socket/accept_loop.hpp"

#include <atomic>

namespace krav::listener::auth {

using adapter::inbound::Additions;

// Start fills it before spawning the accept loop. After that the code here reassigns only closed,
// which is why that field is the atomic one.
struct GatedPort::State {
  StreamListenerPtr listener;
  std::string addr;
  std::atomic<bool> closed{false};
  TunnelPtr tunnel;
  Additions additions;
  AuthStorePtr store;
  component::tls::ServerContextPtr tls;
  reality::BuilderPtr reality;
  bool isDefault = false;
  GatedPortOptions options;
};

namespace {

// Parameters are taken by value because the coroutine outlives the call that makes it; references
// could dangle once it suspends. REALITY wins when both layers are set.
awaitable<void> ServeSecured(ConnHandler handler, StreamConnPtr conn, TunnelPtr tunnel, AuthStorePtr store,
                             Additions additions, component::tls::ServerContextPtr tls, reality::BuilderPtr reality) {
  if (reality) {
    safety::FirstRequestBound bound(conn);
    const std::vector<std::string> noALPN;
    // Lifts the time bound from within the handshake. The captured reference holds while the
    // handshake is awaited, since bound lives to the end of this block.
    std::function<void()> onRelay = [&bound] { bound.Done(); };
    auto op = reality->Handshake(conn, noALPN, std::move(onRelay));
    auto r = co_await std::move(op);
    if (!r.ok()) {
      (void)conn->Close();
      co_return;
    }
    bound.Done();
    conn = *r;
  } else if (tls) {
    // The handshake is bounded like a protocol server's first request.
    safety::FirstRequestBound bound(conn);
    auto t = component::tls::Server(conn, tls);
    if (!t.ok()) {
      (void)conn->Close();
      co_return;
    }
    auto st = co_await (*t)->Handshake(Context::Background());
    if (!st.ok()) {
      (void)conn->Close();
      co_return;
    }
    bound.Done();
    // From here the handler talks through the TLS connection instead of the raw one.
    conn = *t;
  }
  co_await handler(std::move(conn), std::move(tunnel), std::move(store), std::move(additions));
}

// A plain port's connection is the handler's task itself: no frame here
// for the connection's life.
awaitable<void> Serve(const ConnHandler& handler, StreamConnPtr conn, TunnelPtr tunnel, AuthStorePtr store,
                      Additions additions, component::tls::ServerContextPtr tls, reality::BuilderPtr reality) {
  if (!tls && !reality) return handler(std::move(conn), std::move(tunnel), std::move(store), std::move(additions));
  return ServeSecured(handler, std::move(conn), std::move(tunnel), std::move(store), std::move(additions),
                      std::move(tls), std::move(reality));
}

// s is taken by value and copied into both lambdas, so State lives at least as long as the loop.
awaitable<void> AcceptLoop(std::shared_ptr<GatedPort::State> s) {
  std::string task = s->options.kind + " connection";
  auto serve = [s, task](StreamConnPtr conn) {
    auto store = LanGate(conn->RemoteAddr(), s->store, s->isDefault);
    if (!store) {
      conn->Close();
      return;
    }
    // On the connection's lane: its handshake, dial and relay stay there.
    auto ex = net::socket::ConnStrand(conn);
    // ex is taken beforehand because conn is moved away in this call.
    SpawnOn(ex, Serve(s->options.handler, std::move(conn), s->tunnel, std::move(store), s->additions, s->tls,
                  s->reality),
            task);
  };
  auto stopped = [s] { return s->closed.load(); };
  (void)co_await net::socket::AcceptLoop(s->listener, s->options.kind, stopped, serve);
}

}  // namespace

GatedPort::~GatedPort() { (void)Close(); }

Result<std::shared_ptr<GatedPort>> GatedPort::Start(const AuthServer& config, TunnelPtr tunnel, Additions additions,
                                                    GatedPortOptions options) {
  // Must be read before the next line fills additions, or a default port would no longer count as
  // one at the gate.
  bool isDefault = additions.empty();
  if (isDefault) additions = {adapter::inbound::WithInName(options.defaultName), adapter::inbound::WithSpecialRules("")};
  if (Error e = CheckTLSSettings(config)) return e;
  auto tls = NewTLSServer(config);
  if (!tls.ok()) return tls.error();
  reality::BuilderPtr realityBuilder;
  if (!config.RealityConfig.PrivateKey.empty()) {
    const auto& r = config.RealityConfig;
    config::RealityConfig rc;
    rc.Dest = r.Dest;
    rc.PrivateKey = r.PrivateKey;
    rc.ShortID = r.ShortID;
    rc.ServerNames = r.ServerNames;
    rc.MaxTimeDifference = int(r.MaxTimeDifference);
    rc.Proxy = r.Proxy;
    // The copy is by position: {1000, 200, 300} becomes AfterBytes 1000, BytesPerSec 200,
    // BurstBytesPerSec 300.
    rc.LimitFallbackUpload = {r.LimitFallbackUpload[0], r.LimitFallbackUpload[1], r.LimitFallbackUpload[2]};
    rc.LimitFallbackDownload = {r.LimitFallbackDownload[0], r.LimitFallbackDownload[1], r.LimitFallbackDownload[2]};
    // tunnel is still needed for State below, so it is passed here without a move.
    auto b = reality::Build(rc, tunnel);
    if (!b.ok()) return b.error();
    realityBuilder = *b;
  }
  auto l = adapter::inbound::ListenLanes(Context::Background(), "tcp", config.Listen);
  if (!l.ok()) return l.error();
  auto s = std::make_shared<State>();
  s->listener = std::move(*l);
  s->addr = config.Listen;
  s->tunnel = std::move(tunnel);
  s->additions = std::move(additions);
  s->store = config.AuthStore;
  s->tls = *tls;
  s->reality = std::move(realityBuilder);
  s->isDefault = isDefault;
  s->options = std::move(options);
  // The hook returns before the accept loop is spawned, so it runs ahead of the first client.
  if (s->options.onListen) s->options.onListen(*s->listener);
  Spawn(AcceptLoop(s), s->options.kind + " accept");
  return std::make_shared<GatedPort>(std::move(s));
}

std::string GatedPort::Address() const {
  auto a = s_->listener->Addr();
  return a ? a->String() : "";
}

// With a configured port of 0 this text still says 0, while Address gives the port the system
// chose.
std::string GatedPort::RawAddress() const { return s_->addr; }

Error GatedPort::Close() {
  // The exchange lets one caller through; later calls, the destructor's included, return no error
  // and leave the socket alone. The flag is raised before the socket closes, so a loop woken by
  // the closing finds stopped() true.
  if (s_->closed.exchange(true)) return {};
  if (s_->options.onClose) s_->options.onClose(*s_->listener);
  return s_->listener->Close();
}

}  // namespace krav::listener::auth
