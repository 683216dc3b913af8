#include "transport/xhttp/h3.hpp"

#include "common/spawn_local.hpp"
#include "net/deadline/pipe.hpp"
#include "transport/quic/h3.hpp"

#include <atomic>
#include <cctype>
#include <charconv>
#include <limits>
#include <mutex>
#include <vector>

namespace krav::transport::xhttp {

namespace {

std::string XhttpH3Lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

// Connection-specific fields HTTP/3 forbids.
bool XhttpH3Hop(std::string_view lower) {
  return lower == "connection" || lower == "keep-alive" || lower == "transfer-encoding" || lower == "upgrade" ||
         lower == "proxy-connection" || lower == "host" || lower == "te";
}

// The request's body side as a stream to write into.
class XhttpH3RequestSink : public StreamConn {
 public:
  explicit XhttpH3RequestSink(quic::H3ClientRequestPtr r) : r_(std::move(r)) {}
  awaitable<Result<size_t>> Read(std::span<uint8_t>) override { co_return ErrEof(); }
  awaitable<Result<size_t>> Write(std::span<const uint8_t> b) override { co_return co_await r_->Write(b); }
  Error Close() override { return r_->CloseWrite(); }
  AddrPtr LocalAddr() const override { return r_->LocalAddr(); }
  AddrPtr RemoteAddr() const override { return r_->RemoteAddr(); }

 private:
  quic::H3ClientRequestPtr r_;
};

// The request body, copied to the stream until its end. From a pipe the
// writer's bytes go into the stream on the writer's own task: no copy in
// between and no hand-over per write.
awaitable<void> XhttpH3CopyBody(quic::H3ClientRequestPtr r, StreamConnPtr body) {
  if (auto p = std::dynamic_pointer_cast<net::deadline::pipe>(body)) {
    auto sink = std::make_shared<XhttpH3RequestSink>(r);
    auto n = co_await p->WriteTo(sink, std::numeric_limits<int64_t>::max());
    if (!n) {
      body->Close();
      co_return;
    }
    (void)r->CloseWrite();
    co_return;
  }
  std::vector<uint8_t> buf(256 << 10);
  while (true) {
    auto n = co_await body->Read(std::span<uint8_t>(buf.data(), buf.size()));
    if (!n) break;
    if (!(co_await r->Write(std::span<const uint8_t>(buf.data(), *n)))) {
      body->Close();
      co_return;
    }
  }
  (void)r->CloseWrite();
}

// The response body; the request goes with the round trip's context.
class XhttpH3Body : public StreamConn {
 public:
  XhttpH3Body(quic::H3ClientRequestPtr r, ContextPtr ctx, Context::CallbackId id)
      : r_(std::move(r)), ctx_(std::move(ctx)), id_(id) {}
  ~XhttpH3Body() override {
    ctx_->RemoveCallback(id_);
    r_->Close();
  }
  awaitable<Result<size_t>> Read(std::span<uint8_t> b) override { co_return co_await r_->Read(b); }
  awaitable<Result<size_t>> Write(std::span<const uint8_t>) override { co_return ErrClosed(); }
  Error Close() override {
    r_->Close();
    return {};
  }
  AddrPtr LocalAddr() const override { return r_->LocalAddr(); }
  AddrPtr RemoteAddr() const override { return r_->RemoteAddr(); }

 private:
  quic::H3ClientRequestPtr r_;
  ContextPtr ctx_;
  Context::CallbackId id_;
};

class H3Transport : public RoundTripper, public std::enable_shared_from_this<H3Transport> {
 public:
  H3Transport(DialQUICFunc dial, std::chrono::seconds keepAlive) : dial_(std::move(dial)), keepAlive_(keepAlive) {}
  ~H3Transport() override { CloseTransport(); }

  awaitable<Result<Response>> RoundTrip(ContextPtr ctx, Request req, StreamConnPtr body) override {
    auto self = shared_from_this();
    auto conn = co_await Session(ctx);
    if (!conn) {
      if (body) body->Close();
      co_return conn.error();
    }
    quic::H3Headers head;
    head.emplace_back(":method", req.Method);
    head.emplace_back(":scheme", "https");
    head.emplace_back(":authority", req.Host);
    head.emplace_back(":path", req.URL.EscapedPath() + (req.URL.rawQuery.empty() ? "" : "?" + req.URL.rawQuery));
    for (const auto& [name, values] : req.Header) {
      const std::string l = XhttpH3Lower(name);
      if (XhttpH3Hop(l)) continue;
      for (const auto& v : values) head.emplace_back(l, v);
    }
    if (req.Body) head.emplace_back("content-length", std::to_string(req.Body->size()));
    auto opened = co_await (*conn)->Open(ctx, head);
    if (!opened) {
      if (body) body->Close();
      co_return opened.error();
    }
    quic::H3ClientRequestPtr r = *opened;
    if (req.GotConn) req.GotConn(r->LocalAddr(), r->RemoteAddr());
    if (body) {
      SpawnLocal(XhttpH3CopyBody(r, body), "xhttp h3 upload");
    } else {
      if (req.Body && !req.Body->empty()) {
        auto w = co_await r->Write(
            std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(req.Body->data()), req.Body->size()));
        if (!w) {
          r->Close();
          co_return w.error();
        }
      }
      (void)r->CloseWrite();
    }
    auto id = ctx->OnDone([r] { r->Close(); });
    auto resp = co_await r->Response();
    if (!resp) {
      ctx->RemoveCallback(id);
      r->Close();
      co_return ctx->Done() ? ctx->Err() : resp.error();
    }
    Response out;
    out.StatusCode = resp->Status;
    out.Status = std::to_string(resp->Status);
    for (const auto& [n, v] : resp->Headers)
      if (!n.starts_with(":")) out.Header[CanonicalHeaderKey(n)].push_back(v);
    out.Body = std::make_shared<XhttpH3Body>(r, ctx, id);
    co_return out;
  }

  void CloseTransport() override {
    quic::H3ConnPtr c;
    {
      std::lock_guard lk(mu_);
      closed_ = true;
      c = std::move(conn_);
    }
    if (c) (void)c->Close();
  }

 private:
  awaitable<Result<quic::H3ConnPtr>> Session(ContextPtr ctx) {
    {
      std::lock_guard lk(mu_);
      if (closed_) co_return ErrClosed();
      if (conn_ && conn_->Usable()) co_return conn_;
    }
    // Concurrent first requests may each dial; the first one stays.
    auto q = co_await dial_(ctx, H3ClientSettings(keepAlive_));
    if (!q) co_return q.error();
    auto h = quic::H3Conn::Client(*q);
    if (!h) {
      (void)(*q)->CloseWithError(quic::kH3NoError, "");
      co_return h.error();
    }
    std::lock_guard lk(mu_);
    if (closed_) {
      (void)(*h)->Close();
      co_return ErrClosed();
    }
    if (conn_ && conn_->Usable()) {
      (void)(*h)->Close();
      co_return conn_;
    }
    if (conn_) (void)conn_->Close();
    conn_ = *h;
    co_return conn_;
  }

  DialQUICFunc dial_;
  std::chrono::seconds keepAlive_;
  std::mutex mu_;
  quic::H3ConnPtr conn_;
  bool closed_ = false;
};

class H3Exchange : public ServerExchange {
 public:
  H3Exchange(quic::H3ServerRequestPtr r, const ContextPtr& connCtx) : r_(std::move(r)) {
    // The request ends for the handler with its connection, or when a read
    // or write finds the stream gone.
    std::tie(ctx_, cancel_) = Context::WithCancel(connCtx);
    const auto& h = r_->Head();
    req_.Method = h.Method;
    req_.Host = h.Authority;
    if (auto u = url::ParseURL(h.Path)) req_.URL = *u;
    for (const auto& [name, value] : h.Headers) {
      auto& v = req_.Header[CanonicalHeaderKey(name)];
      if (name == "cookie" && !v.empty()) v.front() += "; " + value;
      else v.push_back(value);
    }
    if (req_.Host.empty()) req_.Host = GetHeader(req_.Header, "Host");
    const std::string len = GetHeader(req_.Header, "Content-Length");
    if (!len.empty()) {
      int64_t n = -1;
      auto [p, ec] = std::from_chars(len.data(), len.data() + len.size(), n);
      if (ec == std::errc() && p == len.data() + len.size()) req_.ContentLength = n;
    }
  }
  ~H3Exchange() override { cancel_({}); }
  const Request& Req() const override { return req_; }
  awaitable<Result<size_t>> ReadBody(std::span<uint8_t> b) override {
    auto r = co_await r_->Read(b);
    if (!r && !r.error().Is(ErrEof())) cancel_(r.error());
    co_return r;
  }
  Error CloseBody() override {
    // The connection is over: a response under way ends after what was
    // written (a reset would drop what is still unsent), and a request
    // body still coming is cut.
    // A write under way finishes first: the end follows it. Nothing of the
    // request is reset: a reset would drop response bytes still unsent,
    // and the client ends its request once it has read the response.
    bool now = false;
    {
      std::lock_guard lk(mu_);
      if (responded_ || closing_) return {};
      closing_ = true;
      now = !writing_;
    }
    if (now) End();
    return {};
  }
  Header& ResponseHeader() override { return header_; }
  awaitable<::krav::Status> WriteHeader(int status) override {
    quic::H3Headers head;
    for (const auto& [name, values] : header_) {
      const std::string l = XhttpH3Lower(name);
      if (XhttpH3Hop(l)) continue;
      for (const auto& v : values) head.emplace_back(l, v);
    }
    headerSent_ = true;
    if (Error e = r_->Respond(status, head, false)) co_return ::krav::Status(e);
    co_return ::krav::Status{};
  }
  awaitable<::krav::Status> Write(std::span<const uint8_t> b) override {
    {
      std::lock_guard lk(mu_);
      if (closing_) co_return ::krav::Status(ErrClosed());
      writing_ = true;
    }
    Error e = co_await r_->Write(b);
    bool end = false;
    {
      std::lock_guard lk(mu_);
      writing_ = false;
      end = closing_;
    }
    if (end) End();
    if (e) {
      cancel_(e);
      co_return ::krav::Status(e);
    }
    co_return ::krav::Status{};
  }
  ContextPtr Context() const override { return ctx_; }
  AddrPtr LocalAddr() const override { return r_->LocalAddr(); }
  AddrPtr RemoteAddr() const override { return r_->RemoteAddr(); }
  void Finish() {
    {
      std::lock_guard lk(mu_);
      responded_ = true;
    }
    End();
  }

 private:
  quic::H3ServerRequestPtr r_;
  Request req_;
  Header header_;
  ContextPtr ctx_;
  CancelFunc cancel_;
  bool headerSent_ = false;
  std::atomic<bool> ended_{false};
  bool responded_ = false;

  std::mutex mu_;
  bool writing_ = false, closing_ = false;

  void End() {
    if (!headerSent_ || ended_.exchange(true)) return;
    (void)r_->End();
  }
};

awaitable<void> XhttpH3ServeRequest(ServerHandlerPtr handler, ContextPtr connCtx, quic::H3ServerRequestPtr r) {
  H3Exchange x(std::move(r), connCtx);
  co_await handler->ServeHTTP(x);
  x.Finish();
}

// A bulk stream's windows: 6 MiB per stream and 15 MiB per connection
// from the start (a smaller start costs the first round trips of every
// dial), grown as reads keep up.
void XhttpH3Windows(quic::Config& c) {
  c.InitialStreamWindow = 6 << 20;
  c.InitialConnWindow = 15 << 20;
  c.MaxStreamWindow = 16 << 20;
  c.MaxConnWindow = 24 << 20;
}

}  // namespace

quic::Config H3ClientSettings(std::chrono::seconds keepAlive) {
  quic::Config c;
  // The server opens no request streams; its control and QPACK streams
  // stay allowed.
  c.PeerStreams = 0;
  c.PeerUniStreams = 8;
  if (keepAlive.count() >= 0) c.KeepAlivePeriod = keepAlive.count() == 0 ? std::chrono::seconds(10) : keepAlive;
  c.MaxIdleTimeout = std::chrono::seconds(300);
  XhttpH3Windows(c);
  return c;
}

quic::Config H3ServerSettings() {
  quic::Config c;
  c.MaxIdleTimeout = std::chrono::seconds(300);
  c.EarlyData = true;
  c.PeerStreams = int64_t(1) << 20;
  c.PeerUniStreams = 8;  // the client's control and QPACK streams
  XhttpH3Windows(c);
  return c;
}

RoundTripperPtr NewH3Transport(DialQUICFunc dial, std::chrono::seconds keepAlive) {
  return std::make_shared<H3Transport>(std::move(dial), keepAlive);
}

awaitable<void> ServeH3(quic::ConnPtr conn, ServerHandlerPtr handler) {
  auto [ctx, cancel] = Context::WithCancel(Context::Background());
  // Raw pointer in the handler function, as in the HTTP/2 front: each
  // request takes its own reference.
  ServerHandler* h = handler.get();
  ContextPtr connCtx = ctx;
  auto server = quic::H3Server::New(conn, [h, connCtx](quic::H3ServerRequestPtr r) {
    return XhttpH3ServeRequest(h->shared_from_this(), connCtx, std::move(r));
  });
  if (!server.ok()) {
    (void)conn->CloseWithError(0x101, "");  // H3_GENERAL_PROTOCOL_ERROR
    co_return;
  }
  (*server)->ServeAll();
  // The server lives while the connection does; this wait ends with it.
  (void)co_await conn->AcceptStream(Context::Background());
  cancel(ErrClosed());
}

}  // namespace krav::transport::xhttp
