/*
 * Serves one inbound on its listening sockets: a connection passes through REALITY or TLS if
 * either is set up, then goes straight to the handler or is served as HTTP/1.1 or HTTP/2, whose
 * WebSocket, gRPC and XHTTP streams end in that same handler. New checks the settings, builds one
 * shared State and opens the sockets, and only then starts the accept loops. serveConn makes the
 * choice for each connection, by the negotiated ALPN protocol or, without one, by the first bytes.
 * Close stops the accepting; connections already being served hold the State themselves and run
 * on.
 */
#include "listener/front/front.hpp"

#include "adapter/inbound/listen.hpp"
#include "common/log/log.hpp"
#include "common/strings.hpp"
#include "component/ca/keypair.hpp"
#include "component/ech/key.hpp"
#include "component/ntp/ntp.hpp"
#include "component/utls/server_conn.hpp"
#include "listener/reality/reality.hpp"
#include "listener/safety/server_safety.hpp"
#include "net/conn/buffered_conn.hpp"
#include "net/socket/accept_loop.hpp"
#include "transport/gun/gun.hpp"
#include "transport/h2/h2.hpp"
#include "transport/ws/frame.hpp"
#include "transport/ws/ws.hpp"
#include "transport/xhttp/h1.hpp"
#include "transport/xhttp/h2.hpp"
#include "transport/xhttp/server.hpp"

#include <algorithm>

namespace krav::listener::front {

namespace tls = component::tls;
using adapter::inbound::Additions;

// Shared by the front, its accept loops and the connections. New fills it before the first loop
// starts and it is read without a lock afterwards, so a field that changes later must be atomic,
// as closed is.
struct Front::State {
  Settings settings;
  ConnHandler handler;
  Additions additions;
  std::string kind;
  std::atomic<bool> closed{false};
  std::vector<StreamListenerPtr> listeners;
  // At most one of tls and reality is set, as New refuses a certificate together with REALITY.
  // With both null the connections are plain.
  tls::ServerContextPtr tls;
  reality::BuilderPtr reality;
  std::vector<std::string> alpn;
  bool ws = false;
  bool grpc = false;
  std::string grpcPath;
  transport::xhttp::ServerHandlerPtr xhttp;
};

namespace {

constexpr std::string_view kH2Preface = "PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n";

// The result of the write is dropped because the callers close the connection next in either case,
// as the Connection header announces.
awaitable<void> writeText(StreamConn& c, int status, std::string_view reason, std::string_view body) {
  std::string out = fmt::format(
      "HTTP/1.1 {} {}\r\nContent-Type: text/plain; charset=utf-8\r\nX-Content-Type-Options: nosniff\r\n"
      "Content-Length: {}\r\nConnection: close\r\n\r\n{}",
      status, reason, body.size(), body);
  (void)co_await c.Write(std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(out.data()), out.size()));
}

// The router's rule: the path itself, or anything beneath a path that ends
// in "/".
bool routeMatches(const std::string& route, std::string_view target) {
  // The query is cut off before comparing, so /ws?a=1 counts as /ws; without a question mark find
  // gives npos and the whole target stays.
  std::string_view path = target.substr(0, target.find('?'));
  if (path == route) return true;
  // Route /ws/ takes /ws/a but not /ws, route /ws takes nothing but /ws, and route / takes every
  // target that begins with a slash.
  return route.ends_with('/') && path.starts_with(route);
}

// The path of the request line at the head of bc, without reading it;
// empty when no line comes within the reader's buffer.
awaitable<std::string> peekRequestPath(net::BufferedConn& bc) {
  constexpr size_t kFrontLineLimit = 4096;
  for (size_t n = 1; n <= kFrontLineLimit;) {
    // All that is buffered, or one byte more than was there: a client
    // waiting for its answer sends nothing after its head.
    auto peek = co_await bc.Peek(std::min(std::max(n, bc.Buffered()), kFrontLineLimit));
    // A failed peek looks the same to the caller as a missing line: it goes on to read the
    // request, and meets the error there.
    if (peek.err) co_return std::string();
    std::string_view head(reinterpret_cast<const char*>(peek.data.data()), peek.data.size());
    if (size_t nl = head.find('\n'); nl != std::string_view::npos) {
      std::string_view line = head.substr(0, nl);
      size_t sp = line.find(' ');
      if (sp == std::string_view::npos) co_return std::string();
      // From "GET /up/a?x=1 HTTP/1.1" this leaves "/up/a?x=1 HTTP/1.1"; the next blank and then
      // the question mark cut it down to /up/a.
      std::string_view target = line.substr(sp + 1);
      target = target.substr(0, target.find(' '));
      co_return std::string(target.substr(0, target.find('?')));
    }
    // Asking for one byte more than was seen makes the next peek wait for new data; the same count
    // would return at once and spin. With 4096 bytes and still no newline, n becomes 4097 and the
    // loop ends.
    n = peek.data.size() + 1;
  }
  co_return std::string();
}

// XHTTP is tried first, by peeking, because its server has to find the request unread. Reading the
// upgrade request consumes the head, so the connection can't be handed to XHTTP after that.
awaitable<void> serveHTTP1(std::shared_ptr<Front::State> s, net::BufferedConnPtr bc,
                           std::shared_ptr<safety::FirstRequestBound> bound) {
  if (s->xhttp) {
    std::string path = co_await peekRequestPath(*bc);
    if (!path.empty() && s->xhttp->OnPath(path)) {
      // Every later request of the connection is the handler's too.
      bound->Done();
      co_await transport::xhttp::ServeH1(bc, s->xhttp);
      co_return;
    }
  }
  auto req = co_await transport::ws::ReadUpgradeRequest(*bc);
  if (!req.ok()) {
    (void)bc->Close();
    co_return;
  }
  // A front with XHTTP alone also comes here, for a path that is not the handler's, and answers
  // 404.
  if (!s->ws || !routeMatches(s->settings.WsPath, req->Target)) {
    co_await writeText(*bc, 404, "Not Found", "404 page not found\n");
    (void)bc->Close();
    co_return;
  }
  auto up = co_await transport::ws::StreamUpgradedWebsocketConn(bc, *req);
  if (!up.ok()) {
    co_await writeText(*bc, 500, "Internal Server Error", up.error().Message());
    (void)bc->Close();
    co_return;
  }
  StreamConnPtr conn = *up;
  // The handler gets a bare pointer to the bound; this frame's shared pointer keeps it alive until
  // the handler is finished.
  co_await s->handler(conn, s->additions, bound.get());
  (void)conn->Close();
}

// Requests in progress on one HTTP/2 connection, and since when it has had
// none.
struct H2Activity {
  std::atomic<int> active{0};
  // Starts at the creation of the record, so a connection that never opens a stream also times
  // out.
  std::atomic<int64_t> idleSince{Clock::now().time_since_epoch().count()};
  std::atomic<bool> done{false};
};

awaitable<void> serveGrpcStream(std::shared_ptr<Front::State> s, std::shared_ptr<safety::FirstRequestBound> outer,
                                std::shared_ptr<H2Activity> activity, StreamConnPtr c) {
  // The carrier has shown it speaks; each tunnel gets its own bound.
  outer->Done();
  activity->active.fetch_add(1);
  safety::FirstRequestBound bound(c);
  co_await s->handler(c, s->additions, &bound);
  // The time is written before the count drops. The other order would leave a moment in which the
  // count is zero while the time is still older than this stream.
  activity->idleSince.store(Clock::now().time_since_epoch().count());
  activity->active.fetch_sub(1);
}

// Closes the connection once it was idle for the time-out.
awaitable<void> watchIdle(std::shared_ptr<H2Activity> activity, StreamConnPtr conn, Clock::duration idle) {
  // A time-out of 60 s is checked every 5 s, one of 4 s every 2 s; the close can therefore come
  // about one step late.
  const Clock::duration step = std::min<Clock::duration>(idle / 2, std::chrono::seconds(5));
  while (!activity->done.load()) {
    co_await Sleep(step);
    // The session may have ended during the sleep, and then there is nothing left to close.
    if (activity->done.load()) break;
    Clock::time_point since{Clock::duration(activity->idleSince.load())};
    if (activity->active.load() == 0 && Clock::now() - since >= idle) {
      (void)conn->Close();
      break;
    }
  }
}

// One HTTP/2 connection's carriers: XHTTP beneath its path, then gRPC;
// anything else gets h2's 404.
struct H2Routes : std::enable_shared_from_this<H2Routes> {
  std::shared_ptr<Front::State> s;
  std::shared_ptr<safety::FirstRequestBound> bound;
  std::shared_ptr<H2Activity> activity;
  // Empty unless gRPC is configured, so it is tested before each call.
  transport::gun::HttpHandler grpc;
};

awaitable<void> serveXhttpH2Stream(std::shared_ptr<H2Routes> r, transport::h2::StreamPtr st) {
  r->bound->Done();
  r->activity->active.fetch_add(1);
  co_await transport::xhttp::ServeH2Stream(r->s->xhttp, std::move(st));
  r->activity->idleSince.store(Clock::now().time_since_epoch().count());
  r->activity->active.fetch_sub(1);
}

awaitable<void> serveRoutedH2Stream(std::shared_ptr<H2Routes> r, transport::h2::StreamPtr st) {
  if (r->s->xhttp) {
    // The :path header carries the query too, which is cut off before the handler is asked.
    std::string target = transport::h2::Get(st->RequestHeaders(), ":path");
    if (r->s->xhttp->OnPath(target.substr(0, target.find('?')))) {
      co_await serveXhttpH2Stream(r, std::move(st));
      co_return;
    }
  }
  if (r->grpc) co_await r->grpc(std::move(st));
}

awaitable<void> serveH2(std::shared_ptr<Front::State> s, StreamConnPtr conn,
                        std::shared_ptr<safety::FirstRequestBound> bound) {
  auto routes = std::make_shared<H2Routes>();
  routes->s = s;
  routes->bound = bound;
  routes->activity = std::make_shared<H2Activity>();
  if (s->grpc) {
    transport::gun::ConnHandler inner = [s, bound, activity = routes->activity](StreamConnPtr c) {
      return serveGrpcStream(s, bound, activity, std::move(c));
    };
    routes->grpc = transport::gun::NewServerHandler(s->grpcPath, std::move(inner), nullptr);
  }
  // The watcher holds its own shares of the activity and the connection, as it may wake after this
  // frame is gone.
  Spawn(watchIdle(routes->activity, conn, s->settings.IdleTimeout), s->kind + " idle");
  // The routes travel as a raw pointer (as xhttp's own HTTP/2 front does):
  // this frame keeps them alive while the session serves, and each stream
  // takes its own reference.
  H2Routes* r = routes.get();
  co_await transport::h2::Serve(conn, [r](transport::h2::StreamPtr st) {
    return serveRoutedH2Stream(r->shared_from_this(), std::move(st));
  });
  // Releases the watcher at its next wake; without it the ended connection would be held until the
  // idle time-out.
  routes->activity->done.store(true);
}

// A stream an XHTTP session carries: the server's, with a bound of its own.
awaitable<void> serveXhttpConn(std::weak_ptr<Front::State> weak, StreamConnPtr c) {
  auto s = weak.lock();
  if (!s) {
    (void)c->Close();
    co_return;
  }
  safety::FirstRequestBound bound(c);
  co_await s->handler(c, s->additions, &bound);
  (void)c->Close();
}

awaitable<void> serveConn(std::shared_ptr<Front::State> s, StreamConnPtr raw) {
  // Made on the raw connection before any handshake, and shared because the REALITY relay callback
  // and the HTTP/2 streams can end it as well.
  auto bound = std::make_shared<safety::FirstRequestBound>(raw);
  StreamConnPtr conn = raw;
  std::shared_ptr<tls::TLSConn> tlsConn;
  std::string proto;
  if (s->reality) {
    // A client relayed to the target is that site's visitor from then on.
    std::function<void()> onRelay = [bound] { bound->Done(); };
    auto op = s->reality->Handshake(raw, s->alpn, std::move(onRelay));
    auto r = co_await std::move(op);
    if (!r.ok()) {
      (void)raw->Close();
      co_return;
    }
    // The REALITY server's own TLS 1.3 has finished its handshake here.
    if (auto rc = std::dynamic_pointer_cast<component::utls::ServerConn13>(*r))
      proto = rc->ConnectionState().NegotiatedProtocol;
    // If the result is not a ServerConn13, proto stays empty and the first bytes decide below.
    conn = *r;
  } else if (s->tls) {
    auto t = tls::Server(raw, s->tls);
    if (!t.ok()) {
      (void)raw->Close();
      co_return;
    }
    tlsConn = *t;
    conn = tlsConn;
  }
  // Without an HTTP carrier the negotiated protocol does not matter, so a TLS connection goes to
  // the handler with no explicit handshake here.
  if (!s->ws && !s->grpc && !s->xhttp) {
    co_await s->handler(conn, s->additions, bound.get());
    (void)conn->Close();
    co_return;
  }
  if (tlsConn) {
    auto st = co_await tlsConn->Handshake(Context::Background());
    if (!st.ok()) {
      (void)conn->Close();
      co_return;
    }
    proto = tlsConn->ConnectionState().NegotiatedProtocol;
  }
  bool h2 = proto == "h2";
  net::BufferedConnPtr bc;
  if (proto.empty()) {
    // No ALPN (or no TLS): HTTP/2 only with prior knowledge.
    bc = net::NewBufferedConn(conn);
    auto peek = co_await bc->Peek(3);
    if (peek.err) {
      (void)bc->Close();
      co_return;
    }
    // Three bytes are enough: the preface begins with PRI, an ordinary request with something like
    // GET or POS.
    h2 = std::equal(peek.data.begin(), peek.data.end(), kH2Preface.begin());
    // The peeked bytes now sit in the buffer of bc, so whatever serves the connection must read
    // through it; the bare connection would continue behind them.
    conn = bc;
  }
  // Closes when no configured carrier speaks the protocol found, for example HTTP/1.1 on a front
  // with gRPC alone.
  if (h2 ? !s->grpc && !s->xhttp : !s->ws && !s->xhttp) {
    (void)conn->Close();
    co_return;
  }
  if (h2) {
    co_await serveH2(s, std::move(conn), bound);
    co_return;
  }
  if (!bc) bc = net::NewBufferedConn(conn);
  co_await serveHTTP1(s, std::move(bc), bound);
}

awaitable<void> acceptLoop(std::shared_ptr<Front::State> s, StreamListenerPtr l) {
  std::weak_ptr<Front::State> weak = s;
  auto serve = [s](StreamConnPtr conn) {
    // The strand is taken in a statement of its own because the next one moves conn away.
    auto ex = net::socket::ConnStrand(conn);
    SpawnOn(ex, serveConn(s, std::move(conn)), s->kind + " connection");
  };
  // Close sets the flag before it closes the listeners, so an accept that fails because of it
  // already finds the answer true.
  auto stopped = [weak] {
    auto st = weak.lock();
    return !st || st->closed.load();
  };
  (void)co_await net::socket::AcceptLoop(std::move(l), s->kind, stopped, serve);
}

}  // namespace

// The name abc becomes /abc/Tun, while /a/b is used as it stands.
std::string GrpcPath(const std::string& serviceName) {
  if (serviceName.starts_with('/')) return serviceName;
  return "/" + serviceName + "/Tun";
}

Front::~Front() { (void)Close(); }

Result<std::shared_ptr<Front>> Front::New(const Settings& settings, ConnHandler handler, Additions additions,
                                          PlainSocketRule plainRule, std::string kind) {
  auto s = std::make_shared<State>();
  s->settings = settings;
  s->handler = std::move(handler);
  s->additions = std::move(additions);
  s->kind = std::move(kind);

  component::ca::KeyPairLoaderPtr loader;
  // Both parts are needed. Otherwise loader stays null, no TLS context is built, and without
  // REALITY the plain-socket rule is asked.
  if (!settings.Certificate.empty() && !settings.PrivateKey.empty()) {
    auto l = component::ca::NewTLSKeyPairLoader(settings.Certificate, settings.PrivateKey);
    if (!l.ok()) return l.error();
    loader = *l;
    if (!settings.EchKey.empty()) {
      auto keys = component::ech::LoadECHKey(settings.EchKey);
      if (!keys.ok()) return keys.error();
      // No TLS library of the platform serves ECH.
      return Error::New("ech-key: serving ECH is not part of this build");
    }
  }

  tls::ServerSettings ts;
  ts.Loader = loader;
  ts.Time = [] { return component::ntp::Now(); };
  ts.ClientAuthMode = tls::ParseClientAuth(settings.ClientAuthType, !settings.ClientAuthCert.empty());
  // Only these two modes check a client's certificate against authorities, so only they load the
  // pool and can fail on it.
  if (ts.ClientAuthMode == tls::ClientAuth::VerifyIfGiven || ts.ClientAuthMode == tls::ClientAuth::RequireAndVerify) {
    auto pool = component::ca::LoadCertificates(settings.ClientAuthCert);
    if (!pool.ok()) return pool.error();
    ts.ClientCAs = *pool;
  }

  if (!settings.RealityConfig.PrivateKey.empty()) {
    // serveConn tries REALITY before TLS, so a certificate configured beside it would never be
    // used.
    if (loader) return Error::New("certificate is unavailable in reality");
    if (ts.ClientAuthMode != tls::ClientAuth::None) return Error::New("client-auth is unavailable in reality");
    auto b = reality::Build(settings.RealityConfig, settings.Tunnel);
    if (!b.ok()) return b.error();
    s->reality = *b;
  }

  if (!settings.WsPath.empty()) {
    s->ws = true;
    s->alpn.push_back("http/1.1");
  }
  if (!settings.GrpcServiceName.empty()) {
    s->grpc = true;
    s->grpcPath = GrpcPath(settings.GrpcServiceName);
    // Goes to the front: with WebSocket also on, the list is h2, http/1.1.
    s->alpn.insert(s->alpn.begin(), "h2");
  }
  if (settings.XHTTP) {
    transport::xhttp::ServerOptions xo;
    xo.Config = *settings.XHTTP;
    // The State owns the XHTTP handler; a strong pointer in its callback would form a cycle and
    // neither would ever be freed.
    std::weak_ptr<State> weak = s;
    xo.Handler = [weak](StreamConnPtr c) { return serveXhttpConn(weak, std::move(c)); };
    auto h = transport::xhttp::ServerHandler::New(std::move(xo));
    if (!h.ok()) return h.error();
    s->xhttp = *h;
    // With XHTTP alone http/1.1 is inserted first and h2 before it, giving h2, http/1.1; a
    // protocol already listed is not added twice.
    for (const char* proto : {"http/1.1", "h2"})
      if (std::find(s->alpn.begin(), s->alpn.end(), proto) == s->alpn.end()) s->alpn.insert(s->alpn.begin(), proto);
  }
  ts.NextProtos = s->alpn;
  if (loader) {
    auto ctx = tls::NewServerContext(std::move(ts));
    if (!ctx.ok()) return ctx.error();
    s->tls = *ctx;
  }

  // The rule is the same for every address: asked before any socket opens.
  if (!s->tls && !s->reality && plainRule)
    if (Error e = plainRule()) return e;
  // Serving starts once every address is open; a later address that fails
  // closes the earlier ones again.
  safety::OpenedSockets opened;
  for (auto addr : Split(settings.Listen, ',')) {
    auto l = adapter::inbound::ListenLanes(Context::Background(), "tcp", std::string(addr));
    if (!l.ok()) return l.error();
    opened.Add(*l);
  }
  // Takes the sockets out of the guard, which would otherwise close them on return.
  s->listeners = opened.Release();
  for (const auto& l : s->listeners) Spawn(acceptLoop(s, l), s->kind + " accept");
  return std::make_shared<Front>(std::move(s));
}

Error Front::Close() {
  // A second call does nothing, so an explicit Close followed by the destructor closes the
  // listeners once.
  if (s_->closed.exchange(true)) return {};
  Error last;
  // One failure does not stop the rest from being closed; the last error is the one returned.
  for (auto& l : s_->listeners)
    if (Error e = l->Close()) last = e;
  return last;
}

std::vector<AddrPtr> Front::AddrList() const {
  std::vector<AddrPtr> out;
  for (const auto& l : s_->listeners) out.push_back(l->Addr());
  return out;
}

std::vector<std::string> Front::ALPN() const { return s_->alpn; }
// False under REALITY too, where no server context is built.
bool Front::TLS() const { return s_->tls != nullptr; }

}  // namespace krav::listener::front
