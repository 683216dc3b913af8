#include "transport/xhttp/h2.hpp"

#include "common/log/log.hpp"
#include "common/spawn_local.hpp"
#include "net/deadline/pipe_deadline.hpp"
#include "transport/h2/h2.hpp"

#include <array>
#include <cctype>
#include <charconv>
#include <vector>

namespace krav::transport::xhttp {

namespace {

std::string Lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

void AddHeader(h2::Headers& h, std::string name, std::string value) {
  h2::Header f;
  f.name = std::move(name);
  f.value = std::move(value);
  h.push_back(std::move(f));
}

bool Hop(std::string_view lower) {
  return lower == "connection" || lower == "keep-alive" || lower == "transfer-encoding" || lower == "upgrade" ||
         lower == "proxy-connection" || lower == "host" || lower == "te";
}

// The request body, copied to the stream until its end. The buffer takes
// a whole write of the upload pipe, so each write is one hand-over.
awaitable<void> CopyBody(h2::StreamPtr s, StreamConnPtr body) {
  std::vector<uint8_t> buf(256 << 10);
  while (true) {
    auto n = co_await body->Read(std::span<uint8_t>(buf.data(), buf.size()));
    if (!n) break;
    if (!(co_await s->Write(std::span<const uint8_t>(buf.data(), *n)))) {
      body->Close();
      co_return;
    }
  }
  s->CloseWrite();
}

class H2Transport : public RoundTripper, public std::enable_shared_from_this<H2Transport> {
 public:
  H2Transport(DialRawFunc dial, WrapTLSFunc tls, std::chrono::seconds keepAlive)
      : dial_(std::move(dial)), tls_(std::move(tls)), keepAlive_(keepAlive) {}
  ~H2Transport() override { CloseTransport(); }

  awaitable<Result<Response>> RoundTrip(ContextPtr ctx, Request req, StreamConnPtr body) override {
    auto self = shared_from_this();
    auto session = co_await Session(ctx);
    if (!session) co_return session.error();
    if (req.GotConn) req.GotConn((*session)->Conn()->LocalAddr(), (*session)->Conn()->RemoteAddr());
    // Built one by one: a braced list of temporaries in a coroutine is
    // what GCC 12 mishandles.
    h2::Headers head;
    AddHeader(head, ":method", req.Method);
    AddHeader(head, ":scheme", "https");
    AddHeader(head, ":authority", req.Host);
    AddHeader(head, ":path", req.URL.EscapedPath() + (req.URL.rawQuery.empty() ? "" : "?" + req.URL.rawQuery));
    for (const auto& [name, values] : req.Header) {
      const std::string l = Lower(name);
      if (Hop(l)) continue;
      // Cookies travel joined, as one header (HTTP/2 allows either).
      for (const auto& v : values) AddHeader(head, l, v);
    }
    if (req.Body) AddHeader(head, "content-length", std::to_string(req.Body->size()));
    auto stream = (*session)->Open(head);
    if (!stream) co_return stream.error();
    auto s = *stream;
    if (body) {
      SpawnLocal(CopyBody(s, body), "xhttp h2 upload");
    } else {
      if (req.Body && !req.Body->empty()) {
        auto w = co_await s->Write(std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(req.Body->data()), req.Body->size()));
        if (!w) {
          s->Close();
          co_return w.error();
        }
      }
      s->CloseWrite();
    }
    auto id = ctx->OnDone([s] { s->Close(); });
    auto headers = co_await s->ResponseHeaders();
    if (!headers) {
      ctx->RemoveCallback(id);
      s->Close();
      co_return ctx->Done() ? ctx->Err() : headers.error();
    }
    Response resp;
    const std::string code = h2::Get(*headers, ":status");
    std::from_chars(code.data(), code.data() + code.size(), resp.StatusCode);
    resp.Status = code;
    for (const auto& h : *headers)
      if (!h.name.starts_with(":")) resp.Header[CanonicalHeaderKey(h.name)].push_back(h.value);
    // The stream ends with the request's context (connection close).
    struct Body : StreamConn {
      h2::StreamPtr s;
      ContextPtr ctx;
      Context::CallbackId id = 0;
      ~Body() override { ctx->RemoveCallback(id); }
      awaitable<Result<size_t>> Read(std::span<uint8_t> b) override { co_return co_await s->Read(b); }
      awaitable<Result<size_t>> Write(std::span<const uint8_t>) override { co_return ErrClosed(); }
      Error Close() override { return s->Close(); }
    };
    auto b = std::make_shared<Body>();
    b->s = s;
    b->ctx = ctx;
    b->id = id;
    resp.Body = b;
    co_return resp;
  }

  void CloseTransport() override {
    h2::SessionPtr s;
    {
      std::lock_guard lk(mu_);
      closed_ = true;
      s = std::move(session_);
    }
    if (s) s->Close();
  }

 private:
  awaitable<Result<h2::SessionPtr>> Session(ContextPtr ctx) {
    {
      std::lock_guard lk(mu_);
      if (closed_) co_return ErrClosed();
      if (session_ && session_->Usable()) co_return session_;
    }
    // Concurrent first requests may each dial; the last one stays.
    auto raw = co_await dial_(ctx);
    if (!raw) co_return raw.error();
    auto conn = co_await tls_(ctx, *raw, true);
    if (!conn) {
      (*raw)->Close();
      co_return conn.error();
    }
    h2::SessionOptions opt;
    if (keepAlive_.count() >= 0) opt.PingInterval = keepAlive_.count() == 0 ? std::chrono::seconds(45) : keepAlive_;
    auto s = h2::Session::Client(*conn, opt);
    if (!s) co_return s.error();
    std::lock_guard lk(mu_);
    if (closed_) {
      (*s)->Close();
      co_return ErrClosed();
    }
    if (session_ && session_->Usable()) {
      (*s)->Close();
      co_return session_;
    }
    session_ = *s;
    co_return session_;
  }

  DialRawFunc dial_;
  WrapTLSFunc tls_;
  std::chrono::seconds keepAlive_;
  std::mutex mu_;
  h2::SessionPtr session_;
  bool closed_ = false;
};

class H2Exchange : public ServerExchange {
 public:
  explicit H2Exchange(h2::StreamPtr s) : s_(std::move(s)) {
    std::tie(ctx_, cancel_) = Context::WithCancel(Context::Background());
    // A reset or lost connection ends the request for the handler.
    std::weak_ptr<::krav::Context> weak = ctx_;
    s_->OnGone([weak] {
      if (auto c = weak.lock()) c->Cancel(ErrClosed());
    });
    const auto& h = s_->RequestHeaders();
    req_.Method = h2::Get(h, ":method");
    req_.Host = h2::Get(h, ":authority");
    if (auto u = url::ParseURL(h2::Get(h, ":path"))) req_.URL = *u;
    for (const auto& f : h) {
      if (f.name.starts_with(":")) continue;
      auto& v = req_.Header[CanonicalHeaderKey(f.name)];
      if (f.name == "cookie" && !v.empty()) v.front() += "; " + f.value;
      else v.push_back(f.value);
    }
    if (req_.Host.empty()) req_.Host = GetHeader(req_.Header, "Host");
    const std::string len = GetHeader(req_.Header, "Content-Length");
    if (!len.empty()) {
      int64_t n = -1;
      auto [p, ec] = std::from_chars(len.data(), len.data() + len.size(), n);
      if (ec == std::errc() && p == len.data() + len.size()) req_.ContentLength = n;
    }
  }
  ~H2Exchange() override { cancel_({}); }
  const Request& Req() const override { return req_; }
  awaitable<Result<size_t>> ReadBody(std::span<uint8_t> b) override {
    auto r = co_await s_->Read(b);
    if (!r && !r.error().Is(ErrEof())) cancel_(r.error());
    co_return r;
  }
  Error CloseBody() override {
    // The request is over: a body still coming is cut (the connection ended).
    if (!responded_) return s_->Close();
    return {};
  }
  Header& ResponseHeader() override { return header_; }
  awaitable<::krav::Status> WriteHeader(int status) override {
    h2::Headers head;
    AddHeader(head, ":status", std::to_string(status));
    for (const auto& [name, values] : header_) {
      const std::string l = Lower(name);
      if (Hop(l)) continue;
      for (const auto& v : values) AddHeader(head, l, v);
    }
    ::krav::Status st = s_->Respond(head);
    co_return st;
  }
  awaitable<::krav::Status> Write(std::span<const uint8_t> b) override {
    auto w = co_await s_->Write(b);
    if (!w) {
      cancel_(w.error());
      co_return w.error();
    }
    co_return ::krav::Status{};
  }
  ContextPtr Context() const override { return ctx_; }
  AddrPtr LocalAddr() const override { return s_->LocalAddr(); }
  AddrPtr RemoteAddr() const override { return s_->RemoteAddr(); }
  void Finish() {
    responded_ = true;
    s_->CloseWrite();
  }

 private:
  h2::StreamPtr s_;
  Request req_;
  Header header_;
  ContextPtr ctx_;
  CancelFunc cancel_;
  bool responded_ = false;
};

}  // namespace

RoundTripperPtr NewH2Transport(DialRawFunc dial, WrapTLSFunc tls, std::chrono::seconds keepAlive) {
  return std::make_shared<H2Transport>(std::move(dial), std::move(tls), keepAlive);
}

// A plain function: a capturing lambda coroutine would read its captures
// from a closure that may be gone.
awaitable<void> ServeH2Stream(ServerHandlerPtr handler, h2::StreamPtr s) {
  H2Exchange x(s);
  co_await handler->ServeHTTP(x);
  x.Finish();
}

awaitable<void> ServeH2(StreamConnPtr conn, ServerHandlerPtr handler) {
  // The handler travels as a raw pointer: h2's request task copies the
  // function by value into a lambda coroutine, which GCC 12 destroys twice
  // when the function holds its target on the heap (a shared_ptr capture
  // does). A pointer is stored in place; this frame keeps the handler alive
  // while the session serves, and each stream takes its own reference.
  ServerHandler* h = handler.get();
  co_await h2::Serve(std::move(conn), [h](h2::StreamPtr s) { return ServeH2Stream(h->shared_from_this(), std::move(s)); });
}

}  // namespace krav::transport::xhttp
