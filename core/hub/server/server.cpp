// The controller's HTTP server: the accept loop, the connection table that
// Close empties, and HTTP/1.1 with bounded reads (head size, head and body
// deadlines, idle time-out, a body limit per route).
#include "hub/server/http.hpp"

#include "common/log/log.hpp"
#include "common/strings.hpp"
#include "common/url.hpp"
#include "hub/server/tls.hpp"

#include <boost/asio/buffer.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/status.hpp>
#include <boost/beast/http/string_body.hpp>

#include <fmt/format.h>

#include <mutex>
#include <set>
#include <unordered_map>

namespace krav::hub::server {

namespace beast = boost::beast;
namespace http = beast::http;

// The first match wins. The result points into headers, so it is valid only as long as they are
// left unchanged.
std::string_view HeaderValue(const Headers& headers, std::string_view name) {
  for (const auto& h : headers)
    if (EqualFoldASCII(h.name, name)) return h.value;
  return {};
}

// Tells a header that is present but empty from a missing one, which HeaderValue cannot.
bool HasHeader(const Headers& headers, std::string_view name) {
  for (const auto& h : headers)
    if (EqualFoldASCII(h.name, name)) return true;
  return false;
}

std::string Request::Query(std::string_view key) const { return url::ParseQuery(rawQuery).Get(key); }

// Shared by the server object and its connection tasks, so a task can finish after the HttpServer
// itself is gone. The mutex guards closed and conns.
struct HttpServer::Impl {
  StreamListenerPtr listener;
  HandlerPtr handler;
  Kind kind;
  std::shared_ptr<TLSContext> tls;
  Limits limits;

  std::mutex mu;
  bool closed = false;
  // Connections being served (not taken over) and their request contexts.
  std::unordered_map<StreamConn*, std::pair<StreamConnPtr, CancelFunc>> conns;

  // False when the server is closed already.
  bool Add(const StreamConnPtr& c, CancelFunc cancel) {
    std::lock_guard l(mu);
    if (closed) return false;
    // Adding a connection again replaces its entry. ServeHTTP1 uses this to put the cancel
    // function of the current request where there was none.
    conns[c.get()] = {c, std::move(cancel)};
    return true;
  }
  void Remove(StreamConn* c) {
    std::lock_guard l(mu);
    conns.erase(c);
  }
  void CloseAll() {
    std::unordered_map<StreamConn*, std::pair<StreamConnPtr, CancelFunc>> all;
    {
      std::lock_guard l(mu);
      closed = true;
      // The table is emptied under the lock, but closing happens outside it: a task that wakes up
      // and calls Remove needs the same mutex. With closed set in the same step, a later Add is
      // refused, so no connection slips in after the swap.
      all.swap(conns);
    }
    if (listener) listener->Close();
    for (auto& [p, e] : all) {
      e.first->Close();
      // The cancel function is null until a request is being served.
      if (e.second) e.second(ErrClosed());
    }
  }
};

namespace {
std::mutex& limitsMu() {
  // Allocated and not freed, so the mutex stays usable while other static objects are being
  // destroyed.
  static std::mutex& m = *new std::mutex;
  return m;
}
Limits& limitsValue() {
  static Limits& l = *new Limits;
  return l;
}
}  // namespace

void SetDefaultLimits(Limits limits) {
  std::lock_guard l(limitsMu());
  limitsValue() = limits;
}

Limits DefaultLimits() {
  std::lock_guard l(limitsMu());
  return limitsValue();
}

HandlerPtr HandlerOf(const HttpServer::Impl& s) { return s.handler; }
Kind KindOf(const HttpServer::Impl& s) { return s.kind; }
void ForgetConn(HttpServer::Impl& s, StreamConn* conn) { s.Remove(conn); }

namespace {

awaitable<void> serveConn(std::shared_ptr<HttpServer::Impl> s, StreamConnPtr conn) {
  if (!s->tls) {
    co_await ServeHTTP1(s, conn);
    co_return;
  }
  (void)conn->SetDeadline(Clock::now() + s->limits.headerTimeout);
  // The handshake runs under the deadline set above, so a silent client cannot hold the task; the
  // deadline is cleared once it has succeeded.
  auto accepted = co_await TLSAccept(*s->tls, conn);
  if (!accepted.ok()) {
    conn->Close();
    s->Remove(conn.get());
    co_return;
  }
  (void)conn->SetDeadline(TimePoint{});
  auto [tlsConn, alpn] = std::move(*accepted);
  // The table holds the TLS layer from now on (closing it closes the socket).
  s->Remove(conn.get());
  // Close may run between the Remove and this Add. It would then have missed the connection, so it
  // has to be closed here.
  if (!s->Add(tlsConn, nullptr)) {
    tlsConn->Close();
    co_return;
  }
  // Whatever else was negotiated, or nothing at all, is served as HTTP/1.1.
  if (alpn == "h2")
    co_await ServeHTTP2(s, tlsConn);
  else
    co_await ServeHTTP1(s, tlsConn);
}

}  // namespace

HttpServer::HttpServer(StreamListenerPtr listener, HandlerPtr handler, Kind kind, std::shared_ptr<TLSContext> tls)
    : kind_(kind), impl_(std::make_shared<Impl>()) {
  impl_->listener = std::move(listener);
  impl_->handler = std::move(handler);
  impl_->kind = kind;
  impl_->tls = std::move(tls);
  impl_->limits = DefaultLimits();
}

HttpServer::~HttpServer() { impl_->CloseAll(); }

awaitable<Error> HttpServer::Serve() {
  // This copy keeps the shared state alive while the coroutine is suspended, even if the server
  // object is destroyed.
  auto s = impl_;
  for (;;) {
    auto conn = co_await s->listener->Accept();
    if (!conn.ok()) {
      {
        std::lock_guard l(s->mu);
        // Asked first, so that after Close the caller gets ErrClosed whatever error the accept
        // reported.
        if (s->closed) co_return ErrClosed();
      }
      if (conn.error().Is(ErrClosed())) co_return conn.error();
      // Out of descriptors and the like: pause instead of spinning.
      co_await Sleep(std::chrono::milliseconds(50));
      continue;
    }
    StreamConnPtr c = std::move(*conn);
    // The server closed while this connection was being accepted; CloseAll did not see it, so it
    // is closed here.
    if (!s->Add(c, nullptr)) {
      c->Close();
      co_return ErrClosed();
    }
    // Each connection gets its own task, so a slow client does not delay the next accept.
    Spawn(serveConn(s, c), "controller connection");
  }
}

void HttpServer::Close() { impl_->CloseAll(); }

AddrPtr HttpServer::Addr() const { return impl_->listener ? impl_->listener->Addr() : nullptr; }

bool HttpServer::Closed() const {
  std::lock_guard l(impl_->mu);
  return impl_->closed;
}

// ---- HTTP/1.1 ----

namespace {

std::string statusLine(int status) {
  auto reason = http::obsolete_reason(static_cast<http::status>(status));
  return fmt::format("HTTP/1.1 {} {}\r\n", status, std::string_view(reason.data(), reason.size()));
}

// Answers with these statuses carry no body in HTTP, so serialize leaves out both the automatic
// length and the body.
bool bodyless(int status) { return status == 204 || status == 304 || (status >= 100 && status < 200); }

std::string serialize(const Response& r, bool keepAlive) {
  std::string out = statusLine(r.status);
  bool hasLength = false;
  for (const auto& h : r.headers) {
    if (EqualFoldASCII(h.name, "Content-Length")) hasLength = true;
    out += h.name;
    out += ": ";
    out += h.value;
    out += "\r\n";
  }
  // Without a length the client could not tell where the answer ends on a connection that stays
  // open. A length the handler set itself is kept.
  if (!hasLength && !bodyless(r.status)) out += fmt::format("Content-Length: {}\r\n", r.body.size());
  if (!keepAlive) out += "Connection: close\r\n";
  out += "\r\n";
  if (!bodyless(r.status)) out += r.body;
  return out;
}

awaitable<Status> writeAll(StreamConn& c, std::string_view data,
                           std::chrono::seconds timeout = DefaultLimits().writeTimeout) {
  (void)c.SetWriteDeadline(Clock::now() + timeout);
  auto n = co_await c.Write({reinterpret_cast<const uint8_t*>(data.data()), data.size()});
  (void)c.SetWriteDeadline(TimePoint{});
  if (!n.ok()) co_return n.error();
  co_return Status{};
}

// Reads the rest of a stream and drops it; ends ctx when the client goes.
awaitable<void> watchGone(StreamConnPtr conn, CancelFunc cancel) {
  std::vector<uint8_t> sink(4096);
  for (;;) {
    // A client that leaves is noticed by a failing read, even while the handler is just waiting
    // for its next record.
    auto n = co_await conn->Read(sink);
    if (!n.ok()) break;
  }
  cancel(ErrClosed());
}

// Answers one request. answered_ allows one of Send, StartStream or Hijack, and ServeHTTP1 reads
// the flags afterwards to decide whether the connection is reused, ended or left to its new owner.
class H1Writer final : public ResponseWriter {
 public:
  H1Writer(StreamConnPtr conn, bool keepAlive, ContextPtr ctx, CancelFunc cancel)
      : conn_(std::move(conn)), keepAlive_(keepAlive), ctx_(std::move(ctx)), cancel_(std::move(cancel)) {}

  awaitable<Status> Send(Response r) override {
    if (answered_) co_return errorf("answer already sent");
    answered_ = true;
    co_return co_await writeAll(*conn_, serialize(r, keepAlive_));
  }
  awaitable<Status> StartStream(int status, Headers headers) override {
    if (answered_) co_return errorf("answer already sent");
    answered_ = true;
    streaming_ = true;
    std::string out = statusLine(status);
    for (const auto& h : headers) out += h.name + ": " + h.value + "\r\n";
    out += "Transfer-Encoding: chunked\r\n\r\n";
    auto ex = co_await asio::this_coro::executor;
    // From here on the watcher consumes whatever the client sends, so no further request can be
    // read from this connection.
    SpawnOn(ex, watchGone(conn_, cancel_), "controller stream watch");
    co_return co_await writeAll(*conn_, out);
  }
  awaitable<Status> WriteChunk(std::string_view data) override {
    if (!streaming_) co_return errorf("no stream");
    // A chunk of size zero marks the end of a chunked answer, so empty data must not be written as
    // one.
    if (data.empty()) co_return Status{};
    // The size is in hexadecimal: 26 bytes of data start with "1a".
    std::string out = fmt::format("{:x}\r\n", data.size());
    out += data;
    out += "\r\n";
    co_return co_await writeAll(*conn_, out);
  }
  StreamConnPtr Hijack() override {
    if (answered_) return nullptr;
    answered_ = true;
    hijacked_ = true;
    // The writer still holds the pointer, but ServeHTTP1 sees hijacked() and neither closes nor
    // reads the connection again.
    return conn_;
  }
  ContextPtr Done() override { return ctx_; }

  bool answered() const { return answered_; }
  bool hijacked() const { return hijacked_; }
  bool streaming() const { return streaming_; }

 private:
  StreamConnPtr conn_;
  bool keepAlive_;
  ContextPtr ctx_;
  CancelFunc cancel_;
  bool answered_ = false;
  bool hijacked_ = false;
  bool streaming_ = false;
};

// Ends a connection whose request body is left unread: the answer goes out
// with our end of the stream, and the socket stays a moment before it
// closes, since closing on unread bytes resets the connection and the reset
// can reach the client before it has read the answer. Nothing more is read.
awaitable<void> closeUnread(StreamConn& c) {
  (void)c.CloseWrite();
  co_await Sleep(std::chrono::milliseconds(500));
}

Response plain(int status, std::string body) {
  Response r;
  r.status = status;
  r.headers.push_back({"Content-Type", "text/plain; charset=utf-8"});
  r.body = std::move(body);
  return r;
}

}  // namespace

awaitable<void> ServeHTTP1(std::shared_ptr<HttpServer::Impl> s, StreamConnPtr conn) {
  // Its destructor covers each way out of the coroutine: the connection leaves the table and is
  // closed, unless a handler took it over.
  struct Leave {
    std::shared_ptr<HttpServer::Impl> s;
    StreamConnPtr conn;
    bool keep = false;  // taken over
    ~Leave() {
      if (keep) return;
      s->Remove(conn.get());
      conn->Close();
    }
  } leave{s, conn};

  // Bytes received but not yet parsed. It lives outside the request loop because a read can bring
  // the start of the next request along with the current one.
  std::string pending;
  std::vector<uint8_t> rbuf(16 * 1024);
  auto readMore = [&](TimePoint deadline) -> awaitable<bool> {
    (void)conn->SetReadDeadline(deadline);
    auto n = co_await conn->Read(rbuf);
    // The end of the stream, an error and a passed deadline look alike here; the callers just end
    // the connection.
    if (!n.ok()) co_return false;
    pending.append(reinterpret_cast<const char*>(rbuf.data()), *n);
    co_return true;
  };

  for (;;) {
    // The idle time-out applies only while nothing of a next request has arrived.
    if (pending.empty()) {
      bool ok = co_await readMore(Clock::now() + s->limits.idleTimeout);
      if (!ok) co_return;
    }
    // Fixed once per request and not renewed by a read, so a client that sends its head byte by
    // byte still has to finish in time.
    const TimePoint headDeadline = Clock::now() + s->limits.headerTimeout;
    http::request_parser<http::string_body> p;
    p.header_limit(static_cast<std::uint32_t>(s->limits.headerBytes));
    // The parser compares Content-Length with its limit while it reads the head. The limit is
    // lifted here because the real one is known only after Admit.
    p.body_limit(std::numeric_limits<std::uint64_t>::max());
    beast::error_code ec;
    for (;;) {
      size_t used = p.put(asio::buffer(pending.data(), pending.size()), ec);
      pending.erase(0, used);
      // need_more just means the head is incomplete; it is cleared so that the loop reads on.
      if (ec == http::error::need_more) ec = {};
      if (ec || p.is_header_done()) break;
      if (!(co_await readMore(headDeadline))) co_return;
    }
    if (ec) {
      // After either error the start of a next request cannot be found, so the answer closes the
      // connection.
      int status = ec == http::error::header_limit ? 431 : 400;
      std::string text = status == 431 ? "431 Request Header Fields Too Large" : "400 Bad Request";
      std::string out = serialize(plain(status, std::move(text)), false);
      (void)co_await writeAll(*conn, out);
      co_return;
    }
    auto& head = p.get();
    Request req;
    req.method = std::string(head.method_string());
    req.target = std::string(head.target());
    req.version = head.version();
    req.kind = s->kind;
    for (const auto& f : head) req.headers.push_back({std::string(f.name_string()), std::string(f.value())});
    auto q = req.target.find('?');
    req.path = req.target.substr(0, q);
    if (q != std::string::npos) req.rawQuery = req.target.substr(q + 1);
    req.hasHost = head.find(http::field::host) != head.end() && !head[http::field::host].empty();
    req.host = std::string(head[http::field::host]);
    bool keepAlive = head.keep_alive();

    // Decided before a byte of the body is read: a client that is refused
    // (or sends a body nobody wants) makes the server hold nothing of it.
    const Admission admission = s->handler->Admit(req);
    // is_done() is already true for a request without a body, so a plain GET answered from its
    // head can keep its connection.
    const bool unread = admission.headOnly && !p.is_done();
    // Unread body bytes would otherwise be parsed as the next request.
    if (unread || admission.refused) keepAlive = false;
    auto length = p.content_length();
    // A declared length above the limit is answered without reading the body. A chunked body
    // declares none and is caught by the parser's limit below.
    if (!admission.headOnly && length && *length > admission.bodyLimit) {
      (void)co_await writeAll(*conn, serialize(s->handler->TooLarge(req), false));
      co_await closeUnread(*conn);
      co_return;
    }
    p.body_limit(static_cast<std::uint64_t>(admission.bodyLimit));
    // Such a client holds its body back until it gets this interim answer, so it is sent after the
    // size check and before the first body read.
    if (!admission.headOnly && !p.is_done() && EqualFoldASCII(req.Header("Expect"), "100-continue")) {
      if (!(co_await writeAll(*conn, "HTTP/1.1 100 Continue\r\n\r\n")).ok()) co_return;
    }
    // One deadline for the whole body, however many reads it takes.
    const TimePoint bodyDeadline = Clock::now() + s->limits.bodyTimeout;
    while (!admission.headOnly && !p.is_done()) {
      if (!pending.empty()) {
        size_t used = p.put(asio::buffer(pending.data(), pending.size()), ec);
        pending.erase(0, used);
        if (ec == http::error::need_more) ec = {};
        if (ec) break;
        if (p.is_done()) break;
        // The parser can stop partway, as between chunks. While it makes progress it is fed the
        // rest first; reading now could wait for bytes that are already here.
        if (used > 0 && !pending.empty()) continue;
      }
      if (!(co_await readMore(bodyDeadline))) co_return;
    }
    if (ec == http::error::body_limit) {
      (void)co_await writeAll(*conn, serialize(s->handler->TooLarge(req), false));
      co_await closeUnread(*conn);
      co_return;
    }
    if (ec) {
      (void)co_await writeAll(*conn, serialize(plain(400, "400 Bad Request"), false));
      co_return;
    }
    (void)conn->SetReadDeadline(TimePoint{});
    req.body = std::move(p.get().body());

    auto [ctx, cancel] = Context::WithCancel(Context::Background());
    // Registers the cancel function, so that Close also ends the context of the running request.
    // False means the server has closed; Leave then cleans up.
    if (!s->Add(conn, cancel)) co_return;
    H1Writer w(conn, keepAlive, ctx, cancel);
    co_await s->handler->Serve(req, w);
    if (w.hijacked()) {
      // Both steps are needed: the removal keeps Close from ending the stream, and keep stops
      // Leave from closing it on return.
      s->Remove(conn.get());
      leave.keep = true;
      co_return;
    }
    // The zero chunk ends the streamed answer. The connection is not reused, since the watcher has
    // been reading from it.
    if (w.streaming()) {
      (void)co_await writeAll(*conn, "0\r\n\r\n");
      cancel(Error());
      co_return;
    }
    if (!w.answered()) {
      Response empty;
      if (!(co_await w.Send(std::move(empty))).ok()) co_return;
    }
    // Ends the context of this request before the next one gets its own.
    cancel(Error());
    if (unread) co_await closeUnread(*conn);
    // Otherwise the loop starts over, first with what is left in pending.
    if (!keepAlive) co_return;
  }
}

}  // namespace krav::hub::server
