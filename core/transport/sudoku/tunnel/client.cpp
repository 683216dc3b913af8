/*
 * Carries a byte stream over HTTP requests or a WebSocket. For the HTTP modes DialTunnel builds a
 * transport, an authorizing GET fetches the session's token, and a connection object then runs two
 * tasks: one repeats download GETs, the other sends batched POSTs. The user's Read and Write touch
 * only bounded queues between them and those tasks. The requests of a session go through
 * RoundTrip, which picks an idle connection, a new one or a shared HTTP/2 session. Marker errors
 * joined into failures tell the callers whether a request may be sent again.
 */
#include "transport/sudoku/tunnel/client.hpp"

#include "transport/sudoku/tunnel/server.hpp"

#include "common/spawn_local.hpp"
#include "common/netip.hpp"
#include "common/structure/text.hpp"
#include "common/url.hpp"
#include "net/conn/io.hpp"
#include "net/deadline/pipe.hpp"
#include "transport/sudoku/httpmask.hpp"
#include "transport/sudoku/text.hpp"
#include "component/ca/ca.hpp"
#include "component/utls/uconfig.hpp"
#include "transport/h2/h2.hpp"
#include "transport/tls/tls.hpp"
#include "transport/ws/ws.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <charconv>
#include <cstring>
#include <random>

namespace krav::transport::sudoku::tunnel {

namespace {

using namespace std::chrono_literals;

std::string clientLower(std::string_view s) {
  std::string out(s);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = char(c - 'A' + 'a');
  return out;
}

// A dial that failed: the request never reached the server.
const Error& errDialMarker() {
  // Allocated once and never freed, so the marker stays valid while other static objects are
  // destroyed at exit.
  static const Error* e = new Error(Error::New("dial failed"));
  return *e;
}
// A request that was not written whole.
const Error& errNotSentMarker() {
  static const Error* e = new Error(Error::New("request not sent"));
  return *e;
}
const Error& errStatusMarker() {
  static const Error* e = new Error(Error::New("bad status"));
  return *e;
}

// Joins cause and marker, so Is can find either one, while the text shown to the user is only the
// given message.
Error marked(const Error& marker, const Error& cause, std::string message) {
  return Error::Wrap(Error::Join({cause, marker}), std::move(message));
}

std::span<const uint8_t> clientBytes(std::string_view s) {
  return {reinterpret_cast<const uint8_t*>(s.data()), s.size()};
}

std::string joinHostPortBracketed(std::string_view host, std::string_view port) {
  return JoinHostPort(host, port);
}

// When a context ends, its callback closes the connection and the pending read or write fails with
// some secondary error. This reports the context's own reason instead.
Error ctxError(const ContextPtr& ctx, const Error& otherwise) {
  if (ctx && ctx->Done()) return ctx->Err();
  return otherwise;
}

// Sleeps d unless ctx ends first: false then.
awaitable<bool> sleepUnlessDone(ContextPtr ctx, Clock::duration d) {
  if (ctx->Done()) co_return false;
  auto [sleepCtx, cancel] = Context::WithTimeout(ctx, d);
  // Nobody releases this semaphore, so the wait below ends only by the time-out or with the parent
  // context.
  AsyncSemaphore never(0);
  (void)co_await never.Acquire(sleepCtx);
  cancel(Error());
  // Asks the parent and not sleepCtx, which is done in both cases.
  co_return !ctx->Done();
}

// Builds a fresh list for each request, with the browser-like fields drawn at random from the
// tables. The generator is per thread, so it needs no lock.
std::vector<std::pair<std::string, std::string>> tunnelHeaders(std::string_view headerHost, std::string_view mode) {
  thread_local maskRand rng{std::random_device{}()};
  auto pickFrom = [](maskRand& r, const auto& table) {
    return std::string(table[std::uniform_int_distribution<size_t>(0, table.size() - 1)(r)]);
  };
  std::vector<std::pair<std::string, std::string>> h;
  h.emplace_back("Host", std::string(headerHost));
  h.emplace_back("User-Agent", pickFrom(rng, kDecoyUserAgents));
  h.emplace_back("Accept", pickFrom(rng, kDecoyAccepts));
  h.emplace_back("Accept-Language", pickFrom(rng, kDecoyAcceptLanguages));
  h.emplace_back("Accept-Encoding", pickFrom(rng, kDecoyAcceptEncodings));
  h.emplace_back("Cache-Control", "no-cache");
  h.emplace_back("Pragma", "no-cache");
  h.emplace_back("Connection", "keep-alive");
  h.emplace_back("X-Sudoku-Tunnel", std::string(mode));
  h.emplace_back("X-Sudoku-Version", "1");
  return h;
}

// The token as header and as the "auth" query value (names sorted).
std::string withTunnelAuth(std::vector<std::pair<std::string, std::string>>& h, std::string target,
                           const tunnelAuthPtr& a, std::string_view mode, std::string_view method,
                           std::string_view path) {
  // The signature covers the path argument, such as "/stream", and not the path root or the query
  // in target. The server side has to check against the same short path. Without an authenticator
  // neither header nor query is touched.
  if (!a) return target;
  auto tok = a->token(mode, method, path, tunnelClock::now());
  if (tok.empty()) return target;
  h.emplace_back("Authorization", "Bearer " + tok);
  auto u = url::ParseURL(target);
  // The header is already in the list here, so a target that does not parse still goes out with
  // the token in one place.
  if (!u) return target;
  auto q = u->QueryValues();
  q.Del("auth");
  q.values.emplace_back("auth", tok);
  return u->EscapedPath() + "?" + q.Encode();
}

}  // namespace

// An early handshake that is ready takes precedence over Upgrade, and with neither the connection
// is returned as it is. A hook that returns a null connection means that c itself stays in use.
awaitable<Result<StreamConnPtr>> applyEarlyHandshakeOrUpgrade(StreamConnPtr c, const TunnelDialOptions& o) {
  if (o.EarlyHandshake && o.EarlyHandshake->WrapConn && (!o.EarlyHandshake->Ready || o.EarlyHandshake->Ready())) {
    auto r = o.EarlyHandshake->WrapConn(c);
    if (!r) co_return r.error();
    co_return *r ? *r : c;
  }
  if (o.Upgrade) {
    auto op = o.Upgrade(c);
    auto r = co_await std::move(op);
    if (!r) co_return r.error();
    co_return *r ? *r : c;
  }
  co_return c;
}

// Splits the address to dial from the name to present. Server "h1:443" with override "h2:8443"
// dials h1:8443 but names h2 in the URL and in TLS. An override without a port, "h2", fails to
// split and is taken whole as the name, keeping port 443.
Result<httpDialTarget> normalizeHTTPDialTarget(std::string_view serverAddress, bool tls, std::string_view hostOverride) {
  auto hp = SplitHostPort(serverAddress);
  if (!hp) return wrapf(hp.error(), "invalid server address \"{}\": {}", serverAddress, hp.error());
  auto [host, port] = *hp;
  std::string urlHostName = host, urlPort = port;
  if (!hostOverride.empty()) {
    if (auto o = SplitHostPort(hostOverride); o.ok()) {
      if (!o->first.empty()) urlHostName = o->first;
      if (!o->second.empty()) urlPort = o->second;
    } else {
      urlHostName = std::string(hostOverride);
    }
  }
  httpDialTarget t;
  t.scheme = tls ? "https" : "http";
  t.urlHost = joinHostPortBracketed(urlHostName, urlPort);
  t.dialAddress = joinHostPortBracketed(host, urlPort);
  t.serverName = urlHostName;
  return t;
}

// Drops the port that the scheme implies: "h:443" under https becomes "h", while "h:8443" stays.
// SplitHostPort strips the brackets of an IPv6 host, so they are put back.
std::string canonicalHeaderHost(std::string_view urlHost, std::string_view scheme) {
  auto hp = SplitHostPort(urlHost);
  if (!hp) return std::string(urlHost);
  if ((scheme == "http" && hp->second == "80") || (scheme == "https" && hp->second == "443")) {
    if (hp->first.find(':') != std::string::npos) return "[" + hp->first + "]";
    return hp->first;
  }
  return std::string(urlHost);
}

// The peer ended or reset the connection (not a time-out).
static bool tunnelPeerEnded(const Error& e) {
  if (!e || e.Timeout()) return false;
  if (e.Is(ErrEof()) || e.Is(ErrorKind::Eof) || e.Is(net::ErrUnexpectedEof())) return true;
  // Errors that match no known kind are recognized by their text, in lower case.
  auto m = clientLower(e.Message());
  return m.find("connection reset") != std::string::npos || m.find("broken pipe") != std::string::npos;
}

bool isDialError(const Error& e) { return e && e.Is(errDialMarker()); }

bool isRetryableRequestError(const Error& e) {
  if (!e) return false;
  // Cancellation and deadline come first, so that neither can reach the Timeout() test at the end
  // and be sent again.
  if (e.Is(ErrCanceled()) || e.Is(ErrDeadline()) || e.Is(ErrorKind::Canceled)) return false;
  if (e.Is(ErrEof()) || e.Is(ErrorKind::Eof) || e.Is(net::ErrUnexpectedEof())) return true;
  if (clientLower(e.Message()).find("server closed idle connection") != std::string::npos) return true;
  if (e.Is(ErrClosed()) || e.Is(ErrorKind::Closed) || e.Is(net::deadline::ErrClosedPipe())) return true;
  auto m = clientLower(e.Message());
  if (m.find("connection reset") != std::string::npos || m.find("broken pipe") != std::string::npos) return true;
  return e.Timeout() || e.Temporary();
}

// The number is stored as the text of the first joined member with the marker second.
// httpStatusCode depends on exactly this order.
Error httpStatusError(int code, std::string_view status) {
  std::string text = status.empty() ? "bad status" : "bad status: " + std::string(status);
  return Error::Wrap(Error::Join({Error::New(std::to_string(code)), errStatusMarker()}), text);
}

// Zero means the error did not come from an HTTP status. Otherwise the causes are followed down to
// the pair made by httpStatusError.
int httpStatusCode(const Error& e) {
  if (!e || !e.Is(errStatusMarker())) return 0;
  // The code is the first member of the joined cause.
  for (const Error* cur = &e; cur && *cur;) {
    auto causes = cur->Causes();
    if (causes.empty()) break;
    if (causes.size() >= 2 && causes[1] == errStatusMarker()) {
      int v = 0;
      const auto& m = causes[0].Message();
      std::from_chars(m.data(), m.data() + m.size(), v);
      return v;
    }
    cur = &causes[0];
  }
  return 0;
}

// ---- the HTTP/1.1 transport ----

struct tunnelHTTPBody::State {
  // Weak, so a body may outlive its transport; the connection is then closed, as there is no pool
  // to return it to.
  std::weak_ptr<tunnelHTTPTransport> transport;
  StreamConnPtr conn;
  requestBodyReaderPtr reader;
  ContextPtr ctx;
  Context::CallbackId cb = 0;
  bool keepAlive = false;
  bool done = false;
  Clock::duration idleLimit{};

  // Settles the connection's fate exactly once, and later calls return at once. whole says that
  // the body was read to its end; otherwise unread bytes would be taken for the start of the next
  // answer.
  void finish(bool whole) {
    if (done) return;
    done = true;
    // If the callback can no longer be removed, it may already be closing this connection, so the
    // connection must not enter the pool.
    bool bound = cb == 0 || ctx->RemoveCallback(cb);
    auto t = transport.lock();
    if (whole && keepAlive && bound && t && !ctx->Done()) {
      (void)conn->SetReadDeadline(TimePoint{});
      t->putIdle(conn);
    } else {
      (void)conn->Close();
    }
    reader.reset();
  }
};

tunnelHTTPBody::tunnelHTTPBody(std::shared_ptr<State> s) : s_(std::move(s)) {}
// A body dropped before its end closes its connection.
tunnelHTTPBody::~tunnelHTTPBody() { Close(); }

awaitable<Result<size_t>> tunnelHTTPBody::Read(std::span<uint8_t> b) {
  if (s_->done) co_return ErrEof();
  // Set anew before each read, so the limit measures one silence: at 30 s, a byte every 20 s keeps
  // the body open.
  if (s_->idleLimit.count() > 0) (void)s_->conn->SetReadDeadline(Clock::now() + s_->idleLimit);
  auto r = co_await s_->reader->Read(b);
  if (!r.ok()) {
    // Only the clean end of the body makes the connection reusable; every other error closes it.
    bool end = r.error() == ErrEof();
    s_->finish(end);
    co_return end ? Result<size_t>(ErrEof()) : Result<size_t>(ctxError(s_->ctx, r.error()));
  }
  co_return *r;
}

// Gathers at most limit bytes and leaves out the rest of a longer body. An error other than the
// end discards what was gathered.
awaitable<Result<std::vector<uint8_t>>> tunnelHTTPBody::ReadAllAndClose(size_t limit) {
  std::vector<uint8_t> out;
  std::vector<uint8_t> buf(4096);
  while (out.size() < limit) {
    auto r = co_await Read(std::span<uint8_t>(buf.data(), std::min(buf.size(), limit - out.size())));
    if (!r.ok()) {
      if (r.error() == ErrEof()) break;
      Close();
      co_return r.error();
    }
    out.insert(out.end(), buf.begin(), buf.begin() + long(*r));
  }
  if (!s_->done && out.size() >= limit) {
    // One more read finds the end of a body exactly limit bytes long.
    uint8_t probe[1];
    auto r = co_await Read(probe);
    (void)r;
  }
  // Has no effect if a read already met the end, because finish has run by then. Otherwise it
  // closes a connection that still has bytes under way.
  Close();
  co_return out;
}

void tunnelHTTPBody::Close() {
  if (s_) s_->finish(false);
}

tunnelHTTPTransport::tunnelHTTPTransport(TunnelDialFunc dial, std::string dialAddress, size_t maxIdle,
                                         std::string serverName)
    : dial_(std::move(dial)), dialAddress_(std::move(dialAddress)), serverName_(std::move(serverName)), maxIdle_(maxIdle) {}

// Has three outcomes: a connection ready for HTTP/1.1, an error carrying the dial marker, or a
// null connection, which means that an HTTP/2 session was stored in h2_ and RoundTrip should look
// there.
awaitable<Result<StreamConnPtr>> tunnelHTTPTransport::open(ContextPtr ctx) {
  auto op = dial_(ctx, "tcp", dialAddress_);
  auto d = co_await std::move(op);
  if (!d) {
    Error cause = ctxError(ctx, d.error());
    co_return marked(errDialMarker(), cause, fmt::format("dial tcp {}: {}", dialAddress_, cause));
  }
  // An empty server name stands for plain HTTP; buildHTTPTransport passes a name only for https.
  if (serverName_.empty()) co_return *d;
  tls::TLSConfig tc;
  tc.Host = serverName_;
  tc.NextProtos = {"h2", "http/1.1"};
  auto [hsCtx, cancel] = Context::WithTimeout(ctx, 10s);
  auto t = co_await tls::StreamTLSConn(hsCtx, *d, tc);
  cancel(Error());
  if (!t) {
    (void)(*d)->Close();
    // The request never left: a failed handshake counts as a failed dial.
    Error cause = ctxError(ctx, t.error());
    co_return marked(errDialMarker(), cause, fmt::format("tls handshake {}: {}", serverName_, cause));
  }
  if (component::utls::GetTLSConnectionState(*t).NegotiatedProtocol != "h2") co_return *t;
  auto s = h2::Session::Client(*t);
  if (!s) {
    (void)(*t)->Close();
    co_return marked(errDialMarker(), s.error(), fmt::format("http2 session {}: {}", serverName_, s.error()));
  }
  // Taken after the last co_await: a std::mutex must be unlocked by the thread that locked it, and
  // a coroutine may resume on another.
  std::lock_guard l(mu_);
  // Concurrent first requests may each make one; the usable one stays.
  if (h2_ && h2_->Usable())
    (*s)->Close();
  else
    h2_ = *s;
  co_return StreamConnPtr();
}

tunnelHTTPTransport::~tunnelHTTPTransport() {
  if (h2_) h2_->Close();
}

// The returned pointer shares ownership, so the session object lives on after the lock is
// released, even if h2_ is replaced.
std::shared_ptr<h2::Session> tunnelHTTPTransport::usableH2() const {
  std::lock_guard l(mu_);
  return h2_ && h2_->Usable() ? h2_ : nullptr;
}

bool tunnelHTTPTransport::UsesHTTP2() const { return usableH2() != nullptr; }

namespace {

// A response body of an HTTP/2 stream: its bytes, then the end.
class tunnelH2BodyReader final : public requestBodyReader {
 public:
  explicit tunnelH2BodyReader(h2::StreamPtr s) : s_(std::move(s)) {}
  awaitable<Result<size_t>> Read(std::span<uint8_t> b) override { co_return co_await s_->Read(b); }

 private:
  h2::StreamPtr s_;
};

}  // namespace

// Sends one request as one stream: the header list is translated, the body is written whole, and
// the answer's head is awaited. The stream then becomes the connection of the returned body, while
// the session stays in the transport for other requests.
awaitable<Result<tunnelHTTPResponse>> tunnelHTTPTransport::roundTripH2(
    std::shared_ptr<h2::Session> s, ContextPtr ctx, std::string method, std::string target,
    std::vector<std::pair<std::string, std::string>> headers, std::span<const uint8_t> body) {
  std::string authority;
  h2::Headers rest;
  for (const auto& [k, v] : headers) {
    std::string name = clientLower(k);
    if (name == "host") {
      authority = v;
      continue;
    }
    // Connection-specific fields are not allowed in HTTP/2.
    if (name == "connection" || name == "keep-alive" || name == "transfer-encoding" || name == "upgrade") continue;
    rest.push_back({std::move(name), v});
  }
  // HTTP/2 requires the fields that start with a colon to come before the ordinary ones, hence two
  // lists joined here. The Host value has become :authority.
  h2::Headers req = {{":method", method}, {":scheme", "https"}, {":authority", authority}, {":path", target}};
  req.insert(req.end(), rest.begin(), rest.end());
  if (!body.empty() || method == "POST") req.push_back({"content-length", std::to_string(body.size())});
  auto opened = s->Open(req);
  if (!opened) {
    // Nothing of the request left: a fresh session may take it.
    co_return marked(errNotSentMarker(), opened.error(), opened.error().Message());
  }
  h2::StreamPtr st = *opened;
  // Closing the stream is what wakes a pending read or write when ctx ends. Every error exit below
  // removes the callback, and on success the body state takes it over.
  auto cb = ctx->OnDone([st] { (void)st->Close(); });
  size_t off = 0;
  while (off < body.size()) {
    auto w = co_await st->Write(body.subspan(off));
    // A write that takes nothing counts as a failure, or this loop would spin without end.
    if (!w.ok() || *w == 0) {
      (void)ctx->RemoveCallback(cb);
      (void)st->Close();
      co_return ctxError(ctx, w.ok() ? net::ErrNoProgress() : w.error());
    }
    off += *w;
  }
  (void)st->CloseWrite();
  // The head within 20 s, as on HTTP/1.1.
  auto [hctx, hcancel] = Context::WithTimeout(ctx, 20s);
  auto hcb = hctx->OnDone([st] { (void)st->Close(); });
  auto head = co_await st->ResponseHeaders();
  (void)hctx->RemoveCallback(hcb);
  // Has to be read before hcancel, which ends hctx as well. It is true only if the 20 s ran out
  // while the caller's context was still alive, and then a deadline error is returned.
  const bool late = hctx->Done() && !ctx->Done();
  hcancel(Error());
  if (!head.ok()) {
    (void)ctx->RemoveCallback(cb);
    (void)st->Close();
    co_return late ? Error(ErrDeadline()) : ctxError(ctx, head.error());
  }
  tunnelHTTPResponse resp;
  const std::string status = h2::Get(*head, ":status");
  int code = 0;
  auto [p, ec] = std::from_chars(status.data(), status.data() + status.size(), code);
  // The whole text must be a number: "200x" parses as 200 but stops short of the end, so it is
  // refused.
  if (ec != std::errc() || p != status.data() + status.size()) {
    (void)ctx->RemoveCallback(cb);
    (void)st->Close();
    co_return errorf("malformed HTTP/2 response status {:?}", status);
  }
  resp.code = code;
  resp.status = status;
  // Filled in the same shape as an HTTP/1.1 answer, whose status line is read as a request line
  // with the protocol in method and the code in target.
  resp.head.method = "HTTP/2.0";
  resp.head.target = status;
  for (const auto& f : *head)
    if (!f.name.starts_with(":")) resp.head.headers.emplace(f.name, f.value);
  auto state = std::make_shared<tunnelHTTPBody::State>();
  state->transport = weak_from_this();
  state->conn = st;
  state->ctx = ctx;
  state->cb = cb;
  state->keepAlive = false;  // the stream ends with its body; the session stays
  state->reader = std::make_unique<tunnelH2BodyReader>(st);
  resp.body = std::make_unique<tunnelHTTPBody>(std::move(state));
  co_return std::move(resp);
}

// Takes the newest connection first, as it is the least likely to have been closed by the server.
// Those idle for 30 s or more are closed on the way; null means that a new one must be opened.
StreamConnPtr tunnelHTTPTransport::takeIdle() {
  std::lock_guard l(mu_);
  // A request asks for a connection: the pool keeps them again.
  closeIdle_ = false;
  while (!idle_.empty()) {
    auto c = std::move(idle_.back());
    idle_.pop_back();
    if (Clock::now() - c.since < 30s) return c.conn;
    (void)c.conn->Close();
  }
  return nullptr;
}

void tunnelHTTPTransport::putIdle(StreamConnPtr c) {
  std::lock_guard l(mu_);
  // Expired entries leave before the size test, so they do not take the place of the connection
  // being returned.
  std::erase_if(idle_, [](const idleConn& i) {
    if (Clock::now() - i.since < 30s) return false;
    (void)i.conn->Close();
    return true;
  });
  if (closeIdle_ || idle_.size() >= maxIdle_) {
    (void)c->Close();
    return;
  }
  idle_.push_back({std::move(c), Clock::now()});
}

// Besides emptying the pool it sets closeIdle_, so connections still in use are closed when their
// bodies end, until the next takeIdle. The old ones are moved out under the lock and closed after
// it is released.
void tunnelHTTPTransport::CloseIdleConnections() {
  std::deque<idleConn> old;
  std::shared_ptr<h2::Session> session;
  {
    std::lock_guard l(mu_);
    old.swap(idle_);
    closeIdle_ = true;
    // An HTTP/2 session is idle when no request runs on it.
    if (h2_ && (!h2_->Usable() || h2_->ActiveStreams() == 0)) session = std::move(h2_);
  }
  for (auto& i : old) (void)i.conn->Close();
  if (session) session->Close();
}

size_t tunnelHTTPTransport::IdleCount() const {
  std::lock_guard l(mu_);
  return idle_.size();
}

// Sends one request and returns once the head of the answer is in; the body is read later through
// resp.body. Each pass of the loop uses a different connection, and a pass repeats only when a
// pooled connection proved dead or open stored an HTTP/2 session.
awaitable<Result<tunnelHTTPResponse>> tunnelHTTPTransport::RoundTrip(
    ContextPtr ctx, std::string method, std::string target, std::vector<std::pair<std::string, std::string>> headers,
    std::span<const uint8_t> body) {
  std::string head = method + " " + target + " HTTP/1.1\r\n";
  for (const auto& [k, v] : headers) head += k + ": " + v + "\r\n";
  // A POST without a body still states a length of 0, so the server does not wait for one.
  if (!body.empty() || method == "POST") head += "Content-Length: " + std::to_string(body.size()) + "\r\n";
  head += "\r\n";
  // Head and body in one buffer can be written again unchanged on the next connection.
  std::vector<uint8_t> wire(head.begin(), head.end());
  wire.insert(wire.end(), body.begin(), body.end());

  for (;;) {
    if (ctx->Done()) co_return marked(errNotSentMarker(), ctx->Err(), ctx->Err().Message());
    // Asked on every pass, because open may just have stored the session.
    if (auto s = usableH2()) {
      auto op = roundTripH2(std::move(s), ctx, method, target, headers, body);
      co_return co_await std::move(op);
    }
    StreamConnPtr conn = takeIdle();
    // Only a pooled connection may have been closed by the server while it lay idle, so only then
    // is a failure tried again here.
    const bool reused = conn != nullptr;
    if (!conn) {
      auto d = co_await open(ctx);
      if (!d) co_return d.error();
      if (!*d) continue;  // the server speaks HTTP/2: the session takes it
      conn = *d;
    }
    // Closes the connection when ctx ends, which wakes the write or read waiting on it. The
    // callback stays in place after the head and is removed when the body finishes.
    auto cb = ctx->OnDone([conn] { (void)conn->Close(); });
    auto w = co_await conn->Write(wire);
    if (!w.ok()) {
      (void)ctx->RemoveCallback(cb);
      (void)conn->Close();
      // An idle connection the server had closed: the request never left.
      if (reused && !ctx->Done()) continue;
      // A failed write on a new connection is reported as not sent, which lets an upload be tried
      // again by flush.
      Error cause = ctxError(ctx, w.error());
      co_return marked(errNotSentMarker(), cause, cause.Message());
    }
    (void)conn->SetReadDeadline(Clock::now() + 20s);
    net::BufferedReader br(conn, 4096);
    auto h = co_await readHTTPHeader(br);
    if (!h.head) {
      (void)ctx->RemoveCallback(cb);
      (void)conn->Close();
      Error cause = ctxError(ctx, h.err);
      // A reused connection that ends before a byte of the answer: the
      // server had closed it after its last answer (ours close every
      // streaming answer they head with keep-alive) and never read this
      // request. Sent again on a fresh connection, as an HTTP client does.
      if (h.consumed.empty() && reused && !ctx->Done() && tunnelPeerEnded(h.err)) continue;
      // What remains is, for instance, a time-out on a pooled connection. It goes back to the
      // caller under the text that isRetryableRequestError looks for.
      if (h.consumed.empty() && reused && !ctx->Done())
        co_return Error::Wrap(cause, "http: server closed idle connection");
      co_return cause;
    }
    (void)conn->SetReadDeadline(TimePoint{});
    tunnelHTTPResponse resp;
    resp.head = std::move(*h.head);
    // The status line read as a request line: proto, code, reason.
    int code = 0;
    // For "HTTP/1.1 200 OK" the parser puts "HTTP/1.1" in method, "200" in target and "OK" in
    // proto, so status below becomes "200 OK".
    const auto& c = resp.head.target;
    auto [p, ec] = std::from_chars(c.data(), c.data() + c.size(), code);
    if (ec != std::errc() || p != c.data() + c.size() || !resp.head.method.starts_with("HTTP/")) {
      (void)ctx->RemoveCallback(cb);
      (void)conn->Close();
      co_return errorf("malformed HTTP response {:?}", resp.head.method + " " + c);
    }
    resp.code = code;
    resp.status = c + (resp.head.proto.empty() ? "" : " " + resp.head.proto);
    auto state = std::make_shared<tunnelHTTPBody::State>();
    state->transport = weak_from_this();
    state->conn = conn;
    state->ctx = ctx;
    state->cb = cb;
    // Without a length or chunked coding the body ends only when the connection does, and such a
    // connection cannot carry another request.
    bool framed = !resp.head.Get("content-length").empty() ||
                  clientLower(resp.head.Get("transfer-encoding")).find("chunked") != std::string::npos;
    state->keepAlive = framed && resp.head.method == "HTTP/1.1" && clientLower(resp.head.Get("connection")) != "close";
    // Reading the head may have pulled in the first bytes of the body; h.buffered hands them over
    // ahead of what the connection still delivers.
    auto reader = newRequestBodyReader(newPreBufferedConn(conn, h.buffered), resp.head);
    if (!reader) {
      (void)ctx->RemoveCallback(cb);
      (void)conn->Close();
      co_return reader.error();
    }
    state->reader = std::move(*reader);
    resp.body = std::make_unique<tunnelHTTPBody>(std::move(state));
    co_return std::move(resp);
  }
}

// ---- authorize and the close notifications ----

namespace {

std::string sessionPath(std::string_view root, std::string_view path) { return joinPathRoot(root, path); }

// Tells the server about an end of the stream and ignores every failure. It runs on a context of
// its own, limited to 5 s, because the session's context may already be cancelled. The arguments
// are copies, so the task does not depend on the session object.
awaitable<void> bestEffortNotify(tunnelHTTPTransportPtr client, std::string target, std::string headerHost,
                                 std::string mode, tunnelAuthPtr auth) {
  if (!client || target.empty() || headerHost.empty()) co_return;
  auto [ctx, cancel] = Context::WithTimeout(Context::Background(), 5s);
  auto h = tunnelHeaders(headerHost, mode);
  target = withTunnelAuth(h, target, auth, mode, "POST", "/api/v1/upload");
  std::span<const uint8_t> none;
  auto r = co_await client->RoundTrip(ctx, "POST", target, std::move(h), none);
  // Draining the short answer lets an HTTP/1.1 connection go back to the pool.
  if (r.ok() && r->body) (void)co_await r->body->ReadAllAndClose(4096);
  cancel(Error());
}

}  // namespace

// Asks for a session and turns the answer into the URLs that the two tasks use. Failed dials,
// retryable errors and 5xx answers are tried up to three times, 25 ms apart; any other status ends
// the attempt at once.
awaitable<Result<sessionDialInfo>> dialSessionWithClient(ContextPtr ctx, tunnelHTTPTransportPtr client,
                                                         httpDialTarget target, std::string mode,
                                                         const TunnelDialOptions& opts) {
  if (!client) co_return errorf("nil http client");
  auto auth = newTunnelAuth(opts.AuthKey, 0s);
  const std::string root = normalizePathRoot(opts.PathRoot);
  const std::string headerHost = canonicalHeaderHost(target.urlHost, target.scheme);
  std::string authorize = sessionPath(root, "/session");
  if (opts.EarlyHandshake && !opts.EarlyHandshake->RequestPayload.empty()) {
    auto withEd = setEarlyDataQuery(authorize, opts.EarlyHandshake->RequestPayload);
    if (!withEd) co_return withEd.error();
    authorize = *withEd;
  }
  for (int attempt = 0;; ++attempt) {
    // Headers are built anew for each attempt, since the list is moved into RoundTrip and the
    // token should carry the current time.
    auto h = tunnelHeaders(headerHost, mode);
    auto t = withTunnelAuth(h, authorize, auth, mode, "GET", "/session");
    std::span<const uint8_t> none;
    auto r = co_await client->RoundTrip(ctx, "GET", t, std::move(h), none);
    Error failed;
    std::vector<uint8_t> body;
    if (!r) {
      failed = r.error();
    } else {
      auto b = co_await r->body->ReadAllAndClose(4096);
      if (!b) failed = b.error();
      else body = std::move(*b);
    }
    if (failed) {
      if (attempt < 2 && (isDialError(failed) || isRetryableRequestError(failed))) {
        // Drops the pooled connections, so the next attempt does not pick one with the same
        // trouble.
        client->CloseIdleConnections();
        if (!co_await sleepUnlessDone(ctx, 25ms)) co_return failed;
        continue;
      }
      co_return failed;
    }
    std::string text(trimSpace(std::string_view(reinterpret_cast<const char*>(body.data()), body.size())));
    if (r->code != 200) {
      if (r->code >= 500 && attempt < 2) {
        client->CloseIdleConnections();
        if (!co_await sleepUnlessDone(ctx, 25ms))
          co_return errorf("{} authorize bad status: {} ({})", mode, r->status, text);
        continue;
      }
      co_return errorf("{} authorize bad status: {} ({})", mode, r->status, text);
    }
    auto parsed = parseAuthorizeResponse(body);
    if (!parsed) co_return errorf("{} authorize failed: {:?}", mode, text);
    if (parsed->token.empty()) co_return errorf("{} authorize empty token", mode);
    // Handled before the connection exists, and so before applyEarlyHandshakeOrUpgrade asks
    // whether the early handshake is ready.
    if (opts.EarlyHandshake && !parsed->earlyPayload.empty() && opts.EarlyHandshake->HandleResponse) {
      if (Error e = opts.EarlyHandshake->HandleResponse(parsed->earlyPayload)) co_return e;
    }
    sessionDialInfo info;
    info.client = client;
    info.scheme = target.scheme;
    info.urlHost = target.urlHost;
    // The token is escaped once here and shared by all four URLs. fin=1 tells the server that
    // uploads are over, close=1 that the whole session is.
    const std::string q = "?token=" + url::QueryEscape(parsed->token);
    info.pushURL = sessionPath(root, "/api/v1/upload") + q;
    info.pullURL = sessionPath(root, "/stream") + q;
    info.finURL = info.pushURL + "&fin=1";
    info.closeURL = info.pushURL + "&close=1";
    info.headerHost = headerHost;
    info.auth = auth;
    co_return info;
  }
}

// ---- the queued connections ----

namespace {

// A bounded queue of byte chunks whose waits end when a context does.
template <class Item>
class chunkQueue {
 public:
  // slots_ counts free places and items_ counts queued ones. Put waits on the first and releases
  // the second, and Take does the reverse, so a full queue holds back the producer.
  explicit chunkQueue(size_t cap) : slots_(cap) {}
  awaitable<Status> Put(ContextPtr ctx, Item chunk) {
    auto st = co_await slots_.Acquire(ctx);
    if (!st.ok()) co_return st.error();
    {
      std::lock_guard l(mu_);
      q_.push_back(std::move(chunk));
    }
    // Released only after the push, so whoever gets this permit is sure to find an item in pop.
    items_.Release();
    co_return Status();
  }
  awaitable<Result<Item>> Take(ContextPtr ctx) {
    auto st = co_await items_.Acquire(ctx);
    if (!st.ok()) co_return st.error();
    co_return pop();
  }
  // Never waits; pushTask uses it to empty the queue after the writing side has closed.
  std::optional<Item> TryTake() {
    if (!items_.TryAcquire()) return std::nullopt;
    return pop();
  }
  // f on the newest item still queued, under the lock; false when none is.
  template <class F>
  bool AmendNewest(F&& f) {
    // The lock shared with pop means that f sees an item which is still queued and cannot be taken
    // away while f changes it.
    std::lock_guard l(mu_);
    return !q_.empty() && f(q_.back());
  }

 private:
  Item pop() {
    Item c;
    {
      std::lock_guard l(mu_);
      c = std::move(q_.front());
      q_.pop_front();
    }
    slots_.Release();
    return c;
  }
  AsyncSemaphore slots_;
  AsyncSemaphore items_{0};
  std::mutex mu_;
  std::deque<Item> q_;
};

// Downloaded bytes: the first len of data (a stream pull's buffer keeps its
// full size, so it is never cleared for the next read).
struct rxPiece {
  std::vector<uint8_t> data;
  size_t len = 0;
};

// Counts the user's bytes in both modes, not the longer base64 text of a poll upload.
constexpr size_t kMaxUploadBatch = 512 * 1024;

// Both session connections: queues between the user and the push and pull
// tasks, the close state, and the session's URLs.
class tunnelSessionConn final : public StreamConn, public std::enable_shared_from_this<tunnelSessionConn> {
 public:
  // A pull idle limit of zero or less becomes 30 s in poll mode and 120 s in stream mode.
  tunnelSessionConn(sessionDialInfo info, bool poll, Clock::duration pullIdle)
      : info_(std::move(info)), poll_(poll), pullIdle_(pullIdle.count() > 0 ? pullIdle : poll ? Clock::duration(30s) : Clock::duration(120s)) {
    std::tie(ctx_, cancel_) = Context::WithCancel(Context::Background());
    // A child of ctx_: closing the session ends writing too, while CloseWrite ends writing alone.
    std::tie(writeCtx_, cancelWrite_) = Context::WithCancel(ctx_);
  }
  // Once start has run, both tasks share ownership of the object, so this runs only after they
  // have ended; Close or an error is what ends them.
  ~tunnelSessionConn() override { cancel_(Error()); }

  // Dialled on a lane (a proxied connection's relay), the tasks stay on it,
  // and so do the HTTP connections they open: a pull's pieces reach the
  // reader without the shared pool's scheduler (its lock and a woken
  // thread for each piece, which grow with its thread count). Dialled
  // elsewhere they go to the pool.
  void start() {
    SpawnLocal(pullTask(shared_from_this()), poll_ ? "sudoku poll pull" : "sudoku stream pull");
    SpawnLocal(pushTask(shared_from_this()), poll_ ? "sudoku poll push" : "sudoku stream push");
  }

  // Serves bytes from the current piece and waits for another only when that is used up. With a
  // piece of 10 bytes and a span of 4, three calls return 4, 4 and 2.
  awaitable<Result<size_t>> Read(std::span<uint8_t> b) override {
    if (off_ == readLen_) {
      auto c = co_await rx_.Take(ctx_);
      if (!c) co_return closedErr();
      // A used-up pull buffer goes back to the pull task, which saves allocating and clearing 256
      // KiB for each piece.
      giveSpare(std::move(readBuf_));
      readBuf_ = std::move(c->data);
      readLen_ = c->len;
      off_ = 0;
    }
    size_t n = std::min(b.size(), readLen_ - off_);
    std::memcpy(b.data(), readBuf_.data() + off_, n);
    off_ += n;
    co_return n;
  }

  // Returns when the bytes are queued, not when they are sent. A later upload failure closes the
  // session and shows up as the error of the following calls. The copy is needed because b belongs
  // to the caller only until this returns.
  awaitable<Result<size_t>> Write(std::span<const uint8_t> b) override {
    if (b.empty()) co_return size_t(0);
    if (ctx_->Done()) co_return closedErr();
    if (writeCtx_->Done()) co_return net::deadline::ErrClosedPipe();
    std::vector<uint8_t> copy(b.begin(), b.end());
    auto st = co_await tx_.Put(writeCtx_, std::move(copy));
    if (!st.ok()) {
      // ctx_ is asked first, because its end also ends writeCtx_ and would hide the real reason
      // for the close.
      if (ctx_->Done()) co_return closedErr();
      co_return net::deadline::ErrClosedPipe();
    }
    co_return b.size();
  }

  // Refuses further writes but lets pushTask send what is queued and then the fin notice. Reading
  // goes on.
  Error CloseWrite() override {
    cancelWrite_(net::deadline::ErrClosedPipe());
    return Error();
  }
  Error Close() override {
    closeWithError(net::deadline::ErrClosedPipe());
    return Error();
  }
  AddrPtr LocalAddr() const override { return nullptr; }
  AddrPtr RemoteAddr() const override { return nullptr; }
  // The three deadline setters report success and change nothing: a waiting Read or Write ends by
  // data, by free room or by the close of the session.
  Error SetDeadline(TimePoint) override { return Error(); }
  Error SetReadDeadline(TimePoint) override { return Error(); }
  Error SetWriteDeadline(TimePoint) override { return Error(); }

  // The first caller sets the reason and sends the notice; later calls do nothing. The reason is
  // stored before cancel_, so a Read or Write woken by it finds the reason, and the lock is
  // released first because closedErr takes it too.
  void closeWithError(Error e) {
    {
      std::lock_guard l(mu_);
      if (closed_) return;
      closed_ = true;
      closeErr_ = e ? e : net::deadline::ErrClosedPipe();
    }
    cancel_(closeErr_);
    Spawn(bestEffortNotify(info_.client, info_.closeURL, info_.headerHost, mode(), info_.auth), "sudoku tunnel close");
  }

 private:
  std::string mode() const { return poll_ ? "poll" : "stream"; }
  Error closedErr() const {
    std::lock_guard l(mu_);
    return closeErr_ ? closeErr_ : net::deadline::ErrClosedPipe();
  }

  // A stream pull reads into buffers that go to the reader whole: the
  // reader hands each back once it took its bytes.
  static constexpr size_t kPullRead = 256 * 1024;
  std::vector<uint8_t> takeSpare() {
    {
      std::lock_guard l(spareMu_);
      if (!spare_.empty()) {
        auto b = std::move(spare_.back());
        spare_.pop_back();
        return b;
      }
    }
    return std::vector<uint8_t>(kPullRead);
  }
  void giveSpare(std::vector<uint8_t> b) {
    // Only full-size pull buffers are worth keeping. This also turns away the initial empty buffer
    // and the decoded pieces of poll mode.
    if (b.size() != kPullRead) return;
    std::lock_guard l(spareMu_);
    // At most four are kept, which is 1 MiB.
    if (spare_.size() < 4) spare_.push_back(std::move(b));
  }

  // Pull: one download request after the other, each read queued.
  static awaitable<void> pullTask(std::shared_ptr<tunnelSessionConn> self) {
    const std::string m = self->mode();
    // Counts failed requests in a row. The pauses run 10, 20, 40, 80, 160 and then 250 ms, so
    // twelve retries wait about 2 s in total before the session is closed.
    int attempt = 0;
    auto backoff = 10ms;
    while (!self->ctx_->Done()) {
      auto h = tunnelHeaders(self->info_.headerHost, m);
      auto target = withTunnelAuth(h, self->info_.pullURL, self->info_.auth, m, "GET", "/stream");
      std::span<const uint8_t> none;
      auto r = co_await self->info_.client->RoundTrip(self->ctx_, "GET", target, std::move(h), none);
      if (!r) {
        if ((isDialError(r.error()) || isRetryableRequestError(r.error())) && attempt < 12) {
          self->info_.client->CloseIdleConnections();
          if (!co_await sleepUnlessDone(self->ctx_, backoff)) co_return;
          ++attempt;
          backoff = std::min<std::chrono::milliseconds>(backoff * 2, 250ms);
          continue;
        }
        self->closeWithError(wrapf(r.error(), "{} pull request failed: {}", m, r.error()));
        co_return;
      }
      if (r->code != 200) {
        // These answers are waited out and do not add up: each sets the count back to 1, so only
        // requests that fail outright can reach the limit.
        if (r->code == 408 || r->code == 429 || r->code >= 500) {
          (void)co_await r->body->ReadAllAndClose(4096);
          self->info_.client->CloseIdleConnections();
          if (!co_await sleepUnlessDone(self->ctx_, 10ms)) co_return;
          attempt = 1;
          backoff = 20ms;
          continue;
        }
        // Any other status, 404 for example, is final for the session.
        r->body->Close();
        self->closeWithError(errorf("{} pull bad status: {}", m, r->status));
        co_return;
      }
      // Time without a byte ends the connection, not the length of a
      // steady pull.
      r->body->SetIdleLimitFor(self->pullIdle_);
      Error readErr;
      bool any = false;
      if (self->poll_) {
        readErr = co_await self->readPollLines(*r->body, any);
      } else {
        std::vector<uint8_t> piece;
        for (;;) {
          // Empty only after the buffer was handed to the queue; when its bytes joined an earlier
          // piece, it is used again for the next read.
          if (piece.empty()) piece = self->takeSpare();
          auto n = co_await r->body->Read(piece);
          if (!n.ok()) {
            readErr = n.error();
            break;
          }
          if (*n == 0) continue;
          any = true;
          // The reader is behind (a piece still waits for it): the bytes
          // join that piece, so a download that arrives in small reads
          // wakes the reader once per piece, not once per read.
          const size_t len = *n;
          if (self->rx_.AmendNewest([&](rxPiece& last) {
                // Joins only if the whole read fits: with 200 of 256 KiB used, a read of 40 KiB is
                // added, and the next 40 KiB becomes a piece of its own.
                if (last.data.size() - last.len < len) return false;
                std::memcpy(last.data.data() + last.len, piece.data(), len);
                last.len += len;
                return true;
              }))
            continue;
          rxPiece got;
          got.len = *n;
          got.data = std::move(piece);
          // A moved-from vector has no promised content, so it is cleared to make the empty() test
          // above reliable.
          piece.clear();
          // Waits while 16 pieces are queued. Nothing more is read from the connection meanwhile,
          // so a slow reader slows the server down.
          auto st = co_await self->rx_.Put(self->ctx_, std::move(got));
          if (!st.ok()) {
            r->body->Close();
            co_return;
          }
        }
        self->giveSpare(std::move(piece));
      }
      r->body->Close();
      if (self->ctx_->Done()) co_return;
      // The idle limit passed: the server answers within it (an end, a
      // poll's blank line) unless it is gone.
      const bool idle = readErr.Timeout();
      // The normal end of one pull leads straight to the next, with the retry count reset. The
      // idle test comes first because isRetryableRequestError accepts time-outs, and a silent
      // server would otherwise be asked for ever.
      if (!idle && (readErr == ErrEof() || readErr.Is(net::ErrUnexpectedEof()) || isRetryableRequestError(readErr))) {
        attempt = 0;
        backoff = 10ms;
        // A pull answered empty at once (the server side of the session
        // has ended its downstream, say) is not asked again at once, poll
        // mode included: without the pause each such session sends pulls
        // in a tight loop until it is closed, and a transport shared with
        // other sessions (and the server) is flooded with them.
        if (!any && !co_await sleepUnlessDone(self->ctx_, 25ms)) co_return;
        continue;
      }
      if (readErr.Is(errNotSentMarker())) continue;
      self->closeWithError(self->poll_ ? wrapf(readErr, "poll pull scan failed: {}", readErr)
                                       : wrapf(readErr, "stream pull read failed: {}", readErr));
      co_return;
    }
  }

  // Poll pull lines (pollLineReader); the end of the body is ErrEof().
  awaitable<Error> readPollLines(tunnelHTTPBody& body, bool& any) {
    // Lives outside the loop, because a line may be split over two reads.
    pollLineReader lines;
    // Room for a few whole lines: most are then decoded where they lie.
    std::vector<uint8_t> buf(128 * 1024);
    for (;;) {
      auto n = co_await body.Read(buf);
      if (!n.ok()) co_return n.error();
      auto fed = lines.Feed(std::span<const uint8_t>(buf.data(), *n));
      // Pieces are queued before the errors are looked at, so the data decoded ahead of a bad line
      // still goes to the reader.
      for (auto& p : fed.pieces) {
        any = true;
        rxPiece got;
        got.len = p.size();
        got.data = std::move(p);
        auto st = co_await rx_.Put(ctx_, std::move(got));
        if (!st.ok()) co_return Error();
      }
      if (fed.tooLong) co_return fed.tooLong;
      if (fed.undecodable) {
        closeWithError(wrapf(fed.undecodable, "poll pull decode failed: {}", fed.undecodable));
        // The session is already closed with the exact reason; pullTask sees that ctx_ is done and
        // returns without reporting again.
        co_return Error();
      }
    }
  }

  // One upload; retried only while the request provably never reached
  // the server (a failed dial or write, or a 408, 429 or 503 answer): a
  // batch sent again after its body went out would repeat bytes in the
  // stream.
  awaitable<Status> flush(std::string& pending, bool poll) {
    // pending is cleared only after a 200, so each retry sends the same bytes and a failure leaves
    // them with the caller.
    if (pending.empty()) co_return Status();
    const std::string m = mode();
    auto backoff = 10ms;
    for (int attempt = 0;; ++attempt) {
      // Each attempt has 20 s of its own and also ends with the session.
      auto [ctx, cancel] = Context::WithTimeout(ctx_, 20s);
      auto h = tunnelHeaders(info_.headerHost, m);
      h.emplace_back("Content-Type", poll ? "text/plain" : "application/octet-stream");
      auto target = withTunnelAuth(h, info_.pushURL, info_.auth, m, "POST", "/api/v1/upload");
      auto r = co_await info_.client->RoundTrip(ctx, "POST", target, std::move(h), clientBytes(pending));
      Error failed;
      if (!r) {
        failed = r.error();
      } else {
        (void)co_await r->body->ReadAllAndClose(4096);
        if (r->code != 200) failed = httpStatusError(r->code, r->status);
      }
      cancel(Error());
      if (!failed) {
        pending.clear();
        co_return Status();
      }
      int code = httpStatusCode(failed);
      bool unsent = code == 408 || code == 429 || code == 503 || isDialError(failed) || failed.Is(errNotSentMarker());
      // Since attempt starts at 0, a batch goes out at most 13 times. An answer such as 500 is not
      // retried, as the server may have taken the bytes.
      if (!unsent || attempt > 11 || ctx_->Done()) co_return failed;
      info_.client->CloseIdleConnections();
      if (!co_await sleepUnlessDone(ctx_, backoff)) co_return closedErr();
      backoff = std::min<std::chrono::milliseconds>(backoff * 2, 250ms);
    }
  }

  static awaitable<void> pushTask(std::shared_ptr<tunnelSessionConn> self) {
    const bool poll = self->poll_;
    // The longest that a small write is meant to wait for company before its batch is sent.
    const auto every = poll ? 50ms : 25ms;
    std::string pending;
    size_t raw = 0;  // bytes the pending text stands for
    auto next = Clock::now() + every;
    // Sends the batch and starts an empty one. On failure it has already closed the session, so
    // its callers simply return.
    auto flushNow = [&]() -> awaitable<bool> {
      auto st = co_await self->flush(pending, poll);
      if (!st.ok()) {
        self->closeWithError(poll ? wrapf(st.error(), "poll push flush failed: {}", st.error())
                                  : wrapf(st.error(), "stream push flush failed: {}", st.error()));
        co_return false;
      }
      raw = 0;
      co_return true;
    };
    // Adds a chunk: whole (stream), or as base64 lines of 16 KiB (poll).
    auto add = [&](std::vector<uint8_t>& chunk) -> awaitable<bool> {
      if (chunk.empty()) co_return true;
      if (!poll) {
        // Flushes first if the chunk would push the batch over the limit: 500 KiB pending and a 20
        // KiB chunk make two uploads. A single chunk above the limit is not split and goes out
        // alone.
        if (!pending.empty() && pending.size() + chunk.size() > kMaxUploadBatch) {
          if (!co_await flushNow()) co_return false;
          next = Clock::now() + every;
        }
        pending.append(reinterpret_cast<const char*>(chunk.data()), chunk.size());
        raw = pending.size();
        co_return true;
      }
      for (size_t at = 0; at < chunk.size(); at += 16384) {
        size_t d = std::min<size_t>(16384, chunk.size() - at);
        // Base64 turns each 3 bytes into 4 characters, rounded up, plus the line feed: 16384 bytes
        // make 4 * 5462 + 1 = 21849.
        size_t textLen = 4 * ((d + 2) / 3) + 1;
        // The text limit of 1 MiB matters for tiny writes: a one-byte chunk takes 5 characters, so
        // it is reached after about 209,000 of them, well before the byte limit.
        if (raw + d > kMaxUploadBatch || pending.size() + textLen > (1u << 20))
          if (!pending.empty() && !co_await flushNow()) co_return false;
        pending += structure::text::EncodeBase64(chunk.data() + at, d);
        pending.push_back('\n');
        raw += d;
      }
      co_return true;
    };
    for (;;) {
      // Wakes for a chunk, for the flush time or for a close. next is not moved when a chunk
      // merely joins the batch, so later chunks do not postpone the flush.
      auto [waitCtx, cancelWait] = Context::WithDeadline(self->writeCtx_, next);
      auto c = co_await self->tx_.Take(waitCtx);
      cancelWait(Error());
      if (c) {
        auto& chunk = *c;
        if (!co_await add(chunk)) co_return;
        if (raw >= kMaxUploadBatch) {
          if (!co_await flushNow()) co_return;
          next = Clock::now() + every;
        }
        continue;
      }
      // Tested before writeCtx_, which is done in this case too; the other branch would send a fin
      // notice for a session that is already closed.
      if (self->ctx_->Done()) {
        (void)co_await self->flush(pending, poll);
        co_return;
      }
      if (self->writeCtx_->Done()) {
        // Writes accepted before CloseWrite are still queued here. They are sent first and the fin
        // notice last, so that the server has the bytes before it learns of their end.
        while (auto more = self->tx_.TryTake()) {
          auto& chunk = *more;
          if (!co_await add(chunk)) co_return;
        }
        (void)co_await self->flush(pending, poll);
        co_await bestEffortNotify(self->info_.client, self->info_.finURL, self->info_.headerHost, self->mode(),
                                  self->info_.auth);
        co_return;
      }
      // Only the flush time has passed. With nothing pending, flush returns at once and no request
      // is made.
      if (!co_await flushNow()) co_return;
      next = Clock::now() + every;
    }
  }

  sessionDialInfo info_;
  bool poll_;
  Clock::duration pullIdle_;
  // ctx_ spans the whole session and writeCtx_ only its upload side.
  ContextPtr ctx_, writeCtx_;
  CancelFunc cancel_, cancelWrite_;
  // Sized from poll_, which must therefore be declared, and so initialized, earlier.
  chunkQueue<rxPiece> rx_{poll_ ? 64u : 16u};
  chunkQueue<std::vector<uint8_t>> tx_{64};
  // Guards spare_, which the reader fills and the pull task empties; mu_ below guards the close
  // state.
  std::mutex spareMu_;
  std::vector<std::vector<uint8_t>> spare_;
  mutable std::mutex mu_;
  bool closed_ = false;
  Error closeErr_;
  // Used by Read alone and without a lock, so only one Read may run at a time.
  std::vector<uint8_t> readBuf_;
  size_t readLen_ = 0, off_ = 0;
};

// Authorizes, starts the tasks and then runs the handshake. The tasks must run first, because the
// handshake's own bytes travel through them.
awaitable<Result<StreamConnPtr>> dialSessionConn(ContextPtr ctx, tunnelHTTPTransportPtr client, httpDialTarget target,
                                                 const TunnelDialOptions& opts, bool poll) {
  auto info = co_await dialSessionWithClient(ctx, std::move(client), std::move(target), poll ? "poll" : "stream", opts);
  if (!info) co_return info.error();
  auto c = std::make_shared<tunnelSessionConn>(std::move(*info), poll, opts.PullIdleLimit);
  c->start();
  StreamConnPtr base = c;
  auto out = co_await applyEarlyHandshakeOrUpgrade(base, opts);
  if (!out) {
    // The running tasks keep the object alive, so releasing c would not end the session; it has to
    // be closed.
    c->closeWithError(net::deadline::ErrClosedPipe());
    co_return out.error();
  }
  co_return *out;
}

// Opens nothing yet. A maxIdle of zero or less becomes 32, and the server name is passed only for
// https, which is how open knows whether to use TLS.
Result<tunnelHTTPTransportPtr> buildHTTPTransport(const httpDialTarget& t, const TunnelDialFunc& dial, int maxIdle) {
  if (!dial) return errorf("httpmask: DialContext is nil");
  return std::make_shared<tunnelHTTPTransport>(dial, t.dialAddress, size_t(maxIdle <= 0 ? 32 : maxIdle),
                                               t.scheme == "https" ? t.serverName : std::string());
}

}  // namespace

void tunnelHTTPBody::SetIdleLimitFor(Clock::duration d) {
  if (s_) s_->idleLimit = d;
}

awaitable<Result<StreamConnPtr>> dialStreamSplitWithClient(ContextPtr ctx, tunnelHTTPTransportPtr client,
                                                           httpDialTarget target, const TunnelDialOptions& opts) {
  co_return co_await dialSessionConn(std::move(ctx), std::move(client), std::move(target), opts, false);
}

awaitable<Result<StreamConnPtr>> dialPollWithClient(ContextPtr ctx, tunnelHTTPTransportPtr client,
                                                    httpDialTarget target, const TunnelDialOptions& opts) {
  co_return co_await dialSessionConn(std::move(ctx), std::move(client), std::move(target), opts, true);
}

namespace {

awaitable<Result<StreamConnPtr>> dispatchTunnel(ContextPtr ctx, tunnelHTTPTransportPtr client, httpDialTarget target,
                                                const TunnelDialOptions& opts, const std::string& mode) {
  if (mode == "poll") co_return co_await dialPollWithClient(ctx, client, target, opts);
  if (mode == "stream") co_return co_await dialStreamSplitWithClient(ctx, client, target, opts);
  // auto: stream within 3 s, else poll.
  auto [streamCtx, cancel] = Context::WithTimeout(ctx, 3s);
  // Only the authorization falls under the 3 s. Once it succeeds the choice is made: a handshake
  // that fails later is returned as an error and poll is not tried.
  auto info = co_await dialSessionWithClient(streamCtx, client, target, "stream", opts);
  cancel(Error());
  if (info) {
    auto c = std::make_shared<tunnelSessionConn>(std::move(*info), false, opts.PullIdleLimit);
    c->start();
    StreamConnPtr base = c;
  auto out = co_await applyEarlyHandshakeOrUpgrade(base, opts);
    if (!out) {
      c->closeWithError(net::deadline::ErrClosedPipe());
      co_return out.error();
    }
    co_return *out;
  }
  // Poll authorizes a session of its own under the caller's full context, and if it fails as well
  // both reasons are reported.
  auto p = co_await dialPollWithClient(ctx, client, target, opts);
  if (!p) co_return wrapf(p.error(), "auto tunnel failed: stream: {}; poll: {}", info.error(), p.error());
  co_return *p;
}

}  // namespace

std::pair<std::string, std::string> normalizeWSSchemeFromAddress(std::string_view address, bool tls) {
  std::string a(trimSpace(address));
  if (a.find("://") != std::string::npos) {
    if (auto u = url::ParseURL(a); u.ok()) {
      auto scheme = clientLower(trimSpace(u->scheme));
      if (scheme == "ws" || scheme == "wss") return {scheme, u->host};
    }
  }
  return {tls ? "wss" : "ws", a};
}

Result<httpDialTarget> normalizeWSDialTarget(std::string_view serverAddress, bool tls, std::string_view hostOverride) {
  auto [scheme, address] = normalizeWSSchemeFromAddress(serverAddress, tls);
  std::string host, port;
  if (auto hp = SplitHostPort(address); hp.ok()) {
    host = hp->first;
    port = hp->second;
  } else if (address.find(':') != std::string::npos) {
    // A colon in an address that does not split means a malformed one, not a missing port. A bare
    // "h" gets port 80, or 443 for wss.
    return wrapf(hp.error(), "invalid server address \"{}\": {}", serverAddress, hp.error());
  } else {
    host = address;
    port = scheme == "wss" ? "443" : "80";
  }
  std::string name = host;
  if (!hostOverride.empty()) {
    if (auto o = SplitHostPort(hostOverride); o.ok()) {
      // A port in the override also changes the port that is dialled, while its host changes only
      // the name presented.
      if (!o->second.empty()) port = o->second;
      if (!o->first.empty()) name = o->first;
    } else {
      name = std::string(hostOverride);
    }
  }
  httpDialTarget t;
  t.scheme = scheme;
  t.urlHost = JoinHostPort(name, port);
  t.dialAddress = JoinHostPort(host, port);
  t.serverName = name;
  return t;
}

// Uses one WebSocket connection in place of the session and its two tasks. The token and the early
// payload travel in the upgrade request.
awaitable<Result<StreamConnPtr>> dialWS(ContextPtr ctx, std::string serverAddress, const TunnelDialOptions& opts) {
  if (!opts.DialContext) co_return errorf("httpmask: DialContext is nil");
  auto t = normalizeWSDialTarget(serverAddress, opts.TLSEnabled, opts.HostOverride);
  if (!t) co_return t.error();
  // canonicalHeaderHost knows only http and https, so the WebSocket scheme is mapped to the one
  // with the same default port.
  const std::string headerHost = canonicalHeaderHost(t->urlHost, t->scheme == "wss" ? "https" : "http");
  auto auth = newTunnelAuth(opts.AuthKey, 0s);
  std::string path = joinPathRoot(normalizePathRoot(opts.PathRoot), "/ws");
  if (opts.EarlyHandshake && !opts.EarlyHandshake->RequestPayload.empty()) {
    auto withEd = setEarlyDataQuery(path, opts.EarlyHandshake->RequestPayload);
    if (!withEd) co_return withEd.error();
    path = *withEd;
  }
  auto h = tunnelHeaders(headerHost, "ws");
  // The WebSocket layer sets Connection itself.
  std::erase_if(h, [](const auto& kv) { return kv.first == "Connection"; });
  // Runs after the early data was added, so the query is rebuilt with both "ed" and "auth".
  path = withTunnelAuth(h, path, auth, "ws", "GET", "/ws");
  ws::WebsocketConfig cfg;
  auto hp = SplitHostPort(t->urlHost);
  cfg.Host = t->serverName;
  cfg.Port = hp ? hp->second : "";
  cfg.Path = path;
  cfg.KeepPathQuery = true;
  for (auto& [k, v] : h) cfg.Headers[k] = {v};
  if (t->scheme == "wss") {
    cfg.TLS = true;
    auto tc = std::make_shared<component::tls::Config>();
    tc->ServerName = t->serverName;
    // Offers HTTP/1.1 alone, because the Upgrade handshake used here belongs to that version.
    tc->NextProtos = {"http/1.1"};
    tc->MinVersion = 0x0303;
    component::ca::Option co;
    co.TLSConfig = tc;
    auto completed = component::ca::GetTLSConfig(co);
    if (!completed) co_return completed.error();
    cfg.TLSConfig = *completed;
  }
  auto early = opts.EarlyHandshake;
  cfg.OnResponseHeader = [early](std::string_view name, std::string_view value) -> Status {
    // The server's half of the early handshake arrives as a response header, so it is handled
    // during the upgrade, before the readiness check further down. Other headers pass without
    // effect.
    if (clientLower(name) != "x-sudoku-early" || !early || !early->HandleResponse) return Status();
    auto payload = decodeRawURL(trimSpace(value));
    if (!payload) return payload.error();
    if (Error e = early->HandleResponse(*payload)) return e;
    return Status();
  };
  auto op = opts.DialContext(ctx, "tcp", t->dialAddress);
  auto raw = co_await std::move(op);
  if (!raw) co_return raw.error();
  auto w = co_await ws::StreamWebsocketConn(ctx, *raw, cfg);
  if (!w) {
    (void)(*raw)->Close();
    co_return w.error();
  }
  auto out = co_await applyEarlyHandshakeOrUpgrade(*w, opts);
  if (!out) {
    (void)(*w)->Close();
    co_return out.error();
  }
  co_return *out;
}

// Builds a transport for this one call, which the session then keeps alive through its info. The
// ws mode branches off before that, as it dials by itself.
awaitable<Result<StreamConnPtr>> DialTunnel(ContextPtr ctx, std::string serverAddress, TunnelDialOptions opts) {
  const std::string mode = normalizeTunnelMode(opts.Mode);
  if (mode == "legacy") co_return errorf("legacy mode does not use http tunnel");
  if (mode == "ws") co_return co_await dialWS(ctx, std::move(serverAddress), opts);
  auto target = normalizeHTTPDialTarget(serverAddress, opts.TLSEnabled, opts.HostOverride);
  if (!target) co_return target.error();
  auto client = buildHTTPTransport(*target, opts.DialContext, 32);
  if (!client) co_return client.error();
  co_return co_await dispatchTunnel(ctx, *client, *target, opts, mode);
}

// Runs sessions over the shared transport, so later ones can use its idle connections or its
// HTTP/2 session. The address and TLS choice were fixed when the client was made; those in opts
// are not read here.
awaitable<Result<StreamConnPtr>> TunnelClient::DialTunnel(ContextPtr ctx, TunnelDialOptions opts) {
  if (!transport_) co_return errorf("nil tunnel client");
  const std::string mode = normalizeTunnelMode(opts.Mode);
  if (mode == "legacy") co_return errorf("legacy mode does not use http tunnel");
  if (mode == "ws") co_return errorf("ws mode does not support TunnelClient reuse");
  co_return co_await dispatchTunnel(ctx, transport_, target_, opts, mode);
}

void TunnelClient::CloseIdleConnections() {
  if (transport_) transport_->CloseIdleConnections();
}

// Checks the address and the dial function but connects to nothing; the first DialTunnel opens the
// first connection.
Result<std::shared_ptr<TunnelClient>> NewTunnelClient(std::string_view serverAddress, bool tls,
                                                     std::string_view hostOverride, TunnelDialFunc dial,
                                                     int maxIdle) {
  auto target = normalizeHTTPDialTarget(serverAddress, tls, hostOverride);
  if (!target) return target.error();
  auto t = buildHTTPTransport(*target, dial, maxIdle);
  if (!t) return t.error();
  return std::make_shared<TunnelClient>(*t, *target);
}

}  // namespace krav::transport::sudoku::tunnel
