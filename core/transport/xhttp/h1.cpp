/*
 * Carries HTTP/1.1 messages in both directions over stream connections, parsing with Boost.Beast
 * and writing heads and chunks by hand. Both sides rest on a wire that pairs a connection with the
 * bytes read from it but not yet parsed, so one message can follow another without loss. On the
 * client, a request takes an idle or new wire, a flight tracks it, and the response body settles
 * whether the wire is parked again or closed. On the server, a loop reads a head, lets the handler
 * work on an exchange, and goes on only if the exchange ends with the connection reusable. A wire
 * has one reader at a time, and each side hands it over only once the previous message is
 * finished.
 */
#include "transport/xhttp/h1.hpp"

#include "common/log/log.hpp"
#include "common/spawn_local.hpp"
#include "net/deadline/pipe_deadline.hpp"

#include <boost/beast/http.hpp>

#include <array>
#include <cctype>
#include <unordered_set>

namespace krav::transport::xhttp {

namespace {

namespace bhttp = boost::beast::http;
using net::deadline::Event;
using net::deadline::Wakeup;

constexpr size_t kH1HeadLimit = 64 << 10;
constexpr size_t kH1ReadChunk = 64 << 10;

// The cast to unsigned char matters: tolower on a negative char is undefined behaviour.
std::string H1Lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

// Framing is ours: these never pass from the header sets.
bool H1Framing(std::string_view lower) {
  return lower == "connection" || lower == "keep-alive" || lower == "transfer-encoding" || lower == "upgrade" ||
         lower == "proxy-connection" || lower == "host" || lower == "te" || lower == "content-length" ||
         lower == "trailer";
}

// Names are lowered for the comparison only and go out as stored; a name with two values gives two
// lines.
void H1AppendHeaders(std::string& out, const Header& h) {
  for (const auto& [name, values] : h) {
    if (H1Framing(H1Lower(name))) continue;
    for (const auto& v : values) {
      out += name;
      out += ": ";
      out += v;
      out += "\r\n";
    }
  }
}

// A view, not a copy: the string must outlive the write that is awaited on it.
std::span<const uint8_t> H1Bytes(std::string_view s) {
  return {reinterpret_cast<const uint8_t*>(s.data()), s.size()};
}

// The bytes of one connection that a parser has not taken yet.
struct H1Wire {
  StreamConnPtr conn;
  // Kept here and not in the parser, because one read may hold the end of a message and the start
  // of the next.
  std::vector<uint8_t> pending;
  std::vector<uint8_t> chunk = std::vector<uint8_t>(kH1ReadChunk);
};

// Gives the parser what is pending and removes what it took, returning that count. A finished
// parser takes nothing, so leftover bytes stay for the next message.
template <class Parser>
Result<size_t> H1Feed(Parser& p, std::vector<uint8_t>& pending) {
  if (pending.empty() || p.is_done()) return size_t{0};
  boost::system::error_code ec;
  size_t n = p.put(boost::asio::buffer(pending.data(), pending.size()), ec);
  pending.erase(pending.begin(), pending.begin() + static_cast<std::ptrdiff_t>(n));
  // Neither is a failure: need_more means the input stops mid-element, need_buffer that the
  // caller's body buffer is full.
  if (ec == bhttp::error::need_more || ec == bhttp::error::need_buffer) ec = {};
  if (ec) return errorf("malformed HTTP/1.1 message: {}", ec.message());
  return n;
}

// Reads more into pending; false at the end of the stream.
awaitable<Result<bool>> H1Receive(H1Wire& w) {
  auto r = co_await w.conn->Read(w.chunk);
  if (!r) {
    if (r.error().Is(ErrEof())) co_return false;
    co_return r.error();
  }
  w.pending.insert(w.pending.end(), w.chunk.begin(), w.chunk.begin() + static_cast<std::ptrdiff_t>(*r));
  co_return true;
}

// Reads a message head; ErrEof() when the stream ends before a byte of it.
template <class Parser>
awaitable<Status> H1ReadHead(H1Wire& w, Parser& p) {
  // The limits must be set before the first bytes are fed. A longer head fails in H1Feed, while
  // bodies may be of any length because they are streamed.
  p.header_limit(kH1HeadLimit);
  p.body_limit(boost::none);
  while (!p.is_header_done()) {
    auto fed = H1Feed(p, w.pending);
    if (!fed) co_return fed.error();
    if (p.is_header_done()) break;
    auto more = co_await H1Receive(w);
    if (!more) co_return more.error();
    if (!*more) {
      // An end between messages is a normal close; once part of a head has arrived, it is a
      // truncated message.
      if (w.pending.empty() && !p.got_some()) co_return ErrEof();
      co_return Error::New("unexpected EOF");
    }
  }
  // Turned on only after the head, so the parser stops there and leaves body bytes pending until
  // H1ReadBody supplies a buffer.
  p.eager(true);
  co_return Status{};
}

// Lets the parser write body bytes straight into the caller's buffer and returns as soon as there
// are some. ErrEof() marks the proper end of the body; a cut body gives another error.
template <class Parser>
awaitable<Result<size_t>> H1ReadBody(H1Wire& w, Parser& p, std::span<uint8_t> out) {
  if (p.is_done()) co_return ErrEof();
  if (out.empty()) co_return size_t{0};
  while (true) {
    auto& b = p.get().body();
    // Set again on each pass, since the parser moves data and lowers size as it writes. With 4096
    // bytes of room and 1000 written, size is 3096 and produced is 1000.
    b.data = out.data();
    b.size = out.size();
    b.more = true;
    auto fed = H1Feed(p, w.pending);
    if (!fed) co_return fed.error();
    const size_t produced = out.size() - b.size;
    // Checked before is_done(), so the last bytes are delivered first and the end is reported by
    // the next call.
    if (produced > 0) co_return produced;
    if (p.is_done()) co_return ErrEof();
    // Progress without body bytes, such as a chunk size line, is worth another pass. If nothing
    // was taken, only more input can help.
    if (!w.pending.empty() && *fed > 0) continue;
    auto more = co_await H1Receive(w);
    if (!more) co_return more.error();
    if (!*more) {
      boost::system::error_code ec;
      // A response with neither length nor chunks ends with the connection, and put_eof completes
      // it. For other unfinished bodies it reports an error.
      p.put_eof(ec);
      if (ec || !p.is_done()) co_return Error::New("unexpected EOF");
      co_return ErrEof();
    }
  }
}

// ---- client ----

using H1ResponseParser = bhttp::response_parser<bhttp::buffer_body>;

class H1Transport;

// One request in flight on one connection.
struct H1Flight {
  std::shared_ptr<H1Wire> wire;
  // Weak, so an unread response does not keep the transport alive; Finish then closes the
  // connection itself.
  std::weak_ptr<H1Transport> transport;
  std::unique_ptr<H1ResponseParser> parser;
  ContextPtr ctx;
  Context::CallbackId ctxId = 0;
  // Set once the whole request is written. A response may end before its upload does, and such a
  // connection must not be reused.
  std::atomic<bool> requestDone{false};
  std::atomic<bool> finished{false};
  bool keepAlive = false;

  // The response is over (read to its end, or dropped).
  void Finish(bool complete);
};

// Keeps connections for reuse. mu_ guards closed_, gen_, all_ and idleConns_; a connection in use
// is in all_ but not in idleConns_.
class H1Transport : public RoundTripper, public std::enable_shared_from_this<H1Transport> {
 public:
  H1Transport(DialRawFunc dial, WrapTLSFunc tls, std::chrono::milliseconds idle)
      : dial_(std::move(dial)), tls_(std::move(tls)), idle_(idle) {}
  ~H1Transport() override { CloseTransport(); }

  awaitable<Result<Response>> RoundTrip(ContextPtr ctx, Request req, StreamConnPtr body) override;

  void CloseTransport() override {
    std::vector<std::shared_ptr<H1Wire>> all;
    {
      std::lock_guard lk(mu_);
      closed_ = true;
      all.assign(all_.begin(), all_.end());
      all_.clear();
      idleConns_.clear();
    }
    // Closed from a copy after mu_ is released: the mutex is not recursive, and Drop takes it too.
    for (auto& w : all) w->conn->Close();
  }

  void PutIdle(std::shared_ptr<H1Wire> w) {
    uint64_t gen;
    {
      std::lock_guard lk(mu_);
      if (closed_) {
        w->conn->Close();
        return;
      }
      // A fresh number per parking tells timers apart. Parked as 5, taken, then parked as 6, a
      // wire is left alone by timer 5 and closed by timer 6.
      gen = ++gen_;
      idleConns_.push_back({w, gen});
    }
    Spawn(IdleTimer(weak_from_this(), w, gen, idle_), "xhttp h1 idle");
  }

  // Forgets the wire before closing it, so Take cannot hand it out afterwards.
  void Drop(const std::shared_ptr<H1Wire>& w) {
    {
      std::lock_guard lk(mu_);
      all_.erase(w);
      std::erase_if(idleConns_, [&](const IdleConn& i) { return i.wire == w; });
    }
    w->conn->Close();
  }

 private:
  struct IdleConn {
    std::shared_ptr<H1Wire> wire;
    uint64_t gen;
  };

  static awaitable<void> IdleTimer(std::weak_ptr<H1Transport> t, std::shared_ptr<H1Wire> w, uint64_t gen,
                                   std::chrono::milliseconds d) {
    co_await Sleep(d);
    auto self = t.lock();
    // Nothing to do here: the transport's destructor has already closed its connections.
    if (!self) co_return;
    bool still = false;
    {
      std::lock_guard lk(self->mu_);
      for (const auto& i : self->idleConns_)
        if (i.wire == w && i.gen == gen) still = true;
    }
    if (still) self->Drop(w);
  }

  // An idle connection (reused = true) or a new one.
  awaitable<Result<std::shared_ptr<H1Wire>>> Take(ContextPtr ctx, bool& reused) {
    {
      std::lock_guard lk(mu_);
      if (closed_) co_return ErrClosed();
      if (!idleConns_.empty()) {
        // The latest parked goes first, so surplus connections stay unused and reach their
        // timeout.
        auto w = idleConns_.back().wire;
        idleConns_.pop_back();
        reused = true;
        co_return w;
      }
    }
    reused = false;
    auto raw = co_await dial_(ctx);
    if (!raw) co_return raw.error();
    auto conn = co_await tls_(ctx, *raw, false);
    if (!conn) {
      (*raw)->Close();
      co_return conn.error();
    }
    auto w = std::make_shared<H1Wire>();
    w->conn = *conn;
    // The transport may have closed during the dial. Without this second check the new connection
    // would enter all_ after CloseTransport had emptied it.
    std::lock_guard lk(mu_);
    if (closed_) {
      w->conn->Close();
      co_return ErrClosed();
    }
    all_.insert(w);
    co_return w;
  }

  awaitable<Result<Response>> Once(ContextPtr ctx, const Request& req, StreamConnPtr body, bool& reused,
                                   bool& sentAnything);

  DialRawFunc dial_;
  WrapTLSFunc tls_;
  std::chrono::milliseconds idle_;
  std::mutex mu_;
  bool closed_ = false;
  uint64_t gen_ = 0;
  std::unordered_set<std::shared_ptr<H1Wire>> all_;
  std::vector<IdleConn> idleConns_;
};

void H1Flight::Finish(bool complete) {
  // Reading to the end, Close and the destructor all lead here; the first call decides and later
  // ones do nothing.
  if (finished.exchange(true)) return;
  // Must come before parking, or a later cancel of this request would close the connection under
  // another one.
  ctx->RemoveCallback(ctxId);
  auto t = transport.lock();
  // Reuse needs a complete response, a fully sent request, the peer's consent and a live context;
  // otherwise unread or unsent bytes would corrupt the next exchange.
  if (t && complete && requestDone.load() && keepAlive && !ctx->Done()) {
    t->PutIdle(wire);
    return;
  }
  if (t) t->Drop(wire);
  else wire->conn->Close();
}

// A streamed request body, chunked, until its end.
awaitable<void> H1CopyChunked(std::shared_ptr<H1Flight> f, StreamConnPtr body) {
  std::vector<uint8_t> buf(256 << 10);
  constexpr size_t kRoom = 10;  // hex length and CRLF
  std::string frame;
  while (true) {
    auto n = co_await body->Read(std::span<uint8_t>(buf.data(), buf.size()));
    if (!n) {
      // No final chunk is sent after a read error, so the server sees a cut body and not a
      // complete one.
      if (!n.error().Is(ErrEof())) break;
      auto w = co_await f->wire->conn->Write(H1Bytes("0\r\n\r\n"));
      // Set only after the final chunk is written, as Finish relies on it to park the connection.
      if (w) f->requestDone = true;
      co_return;
    }
    // A chunk of length zero would end the body early.
    if (*n == 0) continue;
    frame.clear();
    frame.reserve(*n + kRoom + 2);
    // A full buffer of 262144 bytes gives "40000" and CRLF, 7 bytes, which fits in kRoom.
    frame += fmt::format("{:x}\r\n", *n);
    frame.append(reinterpret_cast<const char*>(buf.data()), *n);
    frame += "\r\n";
    if (!(co_await f->wire->conn->Write(H1Bytes(frame)))) break;
  }
  // The upload failed or was cut: the connection cannot carry more.
  body->Close();
  f->wire->conn->Close();
}

class H1ResponseBody : public StreamConn {
 public:
  explicit H1ResponseBody(std::shared_ptr<H1Flight> f) : f_(std::move(f)) {}
  // A body dropped unread costs the connection, since its remaining bytes would precede the next
  // response. After an earlier Finish this has no effect.
  ~H1ResponseBody() override { f_->Finish(false); }
  awaitable<Result<size_t>> Read(std::span<uint8_t> b) override {
    // Once finished, the wire may already serve another request, and reading here would take its
    // bytes.
    if (f_->finished.load()) co_return ErrEof();
    auto r = co_await H1ReadBody(*f_->wire, *f_->parser, b);
    if (!r) {
      const bool end = r.error().Is(ErrEof());
      f_->Finish(end);
      // Cancelling closes the connection, so the read error is only a symptom; the caller gets the
      // context's error.
      if (!end && f_->ctx->Done()) co_return f_->ctx->Err();
      co_return r;
    }
    // Releases the connection along with the last bytes, without waiting for a further Read.
    if (f_->parser->is_done()) f_->Finish(true);
    co_return r;
  }
  awaitable<Result<size_t>> Write(std::span<const uint8_t>) override { co_return ErrClosed(); }
  Error Close() override {
    f_->Finish(f_->parser->is_done());
    return {};
  }

 private:
  std::shared_ptr<H1Flight> f_;
};

awaitable<Result<Response>> H1Transport::RoundTrip(ContextPtr ctx, Request req, StreamConnPtr body) {
  auto self = shared_from_this();
  // A kept connection the server dropped meanwhile fails before any answer:
  // a request with a fixed body goes again on a new one.
  for (int attempt = 0;; ++attempt) {
    bool reused = false, answered = false;
    auto r = co_await Once(ctx, req, body, reused, answered);
    // A streamed body is not retried because part of it may already be consumed. Once any head has
    // arrived the server has seen the request, so that is not repeated either. The second result
    // is final.
    if (r || body || !reused || answered || attempt > 0 || ctx->Done()) co_return r;
  }
}

awaitable<Result<Response>> H1Transport::Once(ContextPtr ctx, const Request& req, StreamConnPtr body, bool& reused,
                                              bool& answered) {
  auto taken = co_await Take(ctx, reused);
  if (!taken) co_return taken.error();
  auto f = std::make_shared<H1Flight>();
  f->wire = *taken;
  f->transport = weak_from_this();
  f->ctx = ctx;
  StreamConnPtr conn = f->wire->conn;
  // Captures the connection and not the flight: the flight holds the context, so capturing it
  // would form a reference cycle.
  f->ctxId = ctx->OnDone([conn] { conn->Close(); });
  if (req.GotConn) req.GotConn(conn->LocalAddr(), conn->RemoteAddr());

  std::string head = req.Method + " " + req.URL.EscapedPath() + (req.URL.rawQuery.empty() ? "" : "?" + req.URL.rawQuery) +
                     " HTTP/1.1\r\nHost: " + req.Host + "\r\n";
  H1AppendHeaders(head, req.Header);
  // A streamed body has no known length, hence chunks. A POST without a body still states length
  // 0, while GET, HEAD and OPTIONS state none.
  if (body) head += "Transfer-Encoding: chunked\r\n";
  else if (req.Body) head += fmt::format("Content-Length: {}\r\n", req.Body->size());
  else if (req.Method != "GET" && req.Method != "HEAD" && req.Method != "OPTIONS") head += "Content-Length: 0\r\n";
  head += "\r\n";
  if (!body && req.Body) head += *req.Body;
  if (auto w = co_await conn->Write(H1Bytes(head)); !w) {
    f->Finish(false);
    co_return ctx->Done() ? ctx->Err() : w.error();
  }
  // Runs beside the response read, so the server can answer while the upload goes on.
  if (body) SpawnLocal(H1CopyChunked(f, body), "xhttp h1 upload");
  else f->requestDone = true;

  // Interim answers (100 Continue) are skipped.
  while (true) {
    // A parser handles one message, so each interim answer needs a new one; bytes already read
    // wait in the wire.
    f->parser = std::make_unique<H1ResponseParser>();
    auto st = co_await H1ReadHead(*f->wire, *f->parser);
    if (!st) {
      f->Finish(false);
      if (body) body->Close();
      co_return ctx->Done() ? ctx->Err() : st.error();
    }
    answered = true;
    const int code = static_cast<int>(f->parser->get().result_int());
    // 101 is let through because it is a final answer, with no other head to follow.
    if (code >= 100 && code < 200 && code != 101) continue;
    break;
  }
  const auto& msg = f->parser->get();
  f->keepAlive = msg.keep_alive();
  Response resp;
  resp.StatusCode = static_cast<int>(msg.result_int());
  resp.Status = fmt::format("{} {}", resp.StatusCode, std::string(msg.reason()));
  for (const auto& field : msg) resp.Header[CanonicalHeaderKey(field.name_string())].emplace_back(field.value());
  // With "Content-Length: 0" the response is over at its head, so the connection is parked now and
  // the body's first Read gives ErrEof().
  if (f->parser->is_done()) f->Finish(true);
  resp.Body = std::make_shared<H1ResponseBody>(f);
  co_return resp;
}

// ---- server ----

using H1RequestParser = bhttp::request_parser<bhttp::buffer_body>;

// Watches a connection whose request body is over: bytes are the next
// request's, the end of the stream means the peer went away.
struct H1Watch {
  std::shared_ptr<Event> done = std::make_shared<Event>();
  bool gone = false;
};

// Runs while the handler may still be answering, so a peer that leaves cancels the handler's
// context. Bytes that arrive stay in pending for the next head. The shared pointers let it outlast
// the exchange.
awaitable<void> H1WatchPeer(std::shared_ptr<H1Wire> w, std::shared_ptr<H1Watch> watch, ContextPtr ctx,
                            CancelFunc cancel) {
  auto more = co_await H1Receive(*w);
  if (!more || !*more) {
    watch->gone = true;
    cancel(ErrClosed());
  }
  // Comes after gone is set, because Finish reads gone as soon as done is closed.
  watch->done->Close();
}

class H1Exchange : public ServerExchange {
 public:
  H1Exchange(std::shared_ptr<H1Wire> w, std::unique_ptr<H1RequestParser> p) : w_(std::move(w)), p_(std::move(p)) {
    std::tie(ctx_, cancel_) = Context::WithCancel(Context::Background());
    const auto& m = p_->get();
    req_.Method = std::string(m.method_string());
    if (auto u = url::ParseURL(std::string(m.target()))) req_.URL = *u;
    for (const auto& f : m) {
      const std::string name = CanonicalHeaderKey(f.name_string());
      auto& v = req_.Header[name];
      // Split cookies become one value: "a=1" and "b=2" give "a=1; b=2".
      if (name == "Cookie" && !v.empty()) v.front() += "; " + std::string(f.value());
      else v.emplace_back(f.value());
    }
    req_.Host = GetHeader(req_.Header, "Host");
    if (auto n = p_->content_length()) req_.ContentLength = static_cast<int64_t>(*n);
    else if (!p_->chunked()) req_.ContentLength = 0;
    keepAlive_ = m.keep_alive();
    // HTTP/1.0 knows no chunks: its answer ends with the connection.
    chunked_ = m.version() >= 11;
    expectContinue_ = H1Lower(GetHeader(req_.Header, "Expect")) == "100-continue";
    // A request without a body is over already, so watching the peer starts before the handler
    // runs.
    if (p_->is_done()) BodyOver();
  }
  ~H1Exchange() override { cancel_({}); }

  const Request& Req() const override { return req_; }
  awaitable<Result<size_t>> ReadBody(std::span<uint8_t> b) override {
    if (bodyDone_) co_return ErrEof();
    // The interim answer waits until the handler first wants the body. After the real status line
    // it must not be sent.
    if (expectContinue_ && !headed_) {
      expectContinue_ = false;
      if (!(co_await w_->conn->Write(H1Bytes("HTTP/1.1 100 Continue\r\n\r\n")))) co_return ErrClosed();
    }
    auto r = co_await H1ReadBody(*w_, *p_, b);
    if (!r) {
      if (r.error().Is(ErrEof())) BodyOver();
      else cancel_(r.error());
      co_return r;
    }
    if (p_->is_done()) BodyOver();
    co_return r;
  }
  Error CloseBody() override {
    // A body still coming cannot be skipped on this connection.
    if (!bodyDone_) {
      // Tells Finish to write nothing more and to end the connection.
      broken_ = true;
      return w_->conn->Close();
    }
    return {};
  }
  Header& ResponseHeader() override { return header_; }
  awaitable<::krav::Status> WriteHeader(int status) override {
    if (headed_) co_return ::krav::Status{};
    // Set before the write suspends, so a second call cannot send another head.
    headed_ = true;
    std::string head = fmt::format("HTTP/1.1 {} {}\r\n", status, std::string(bhttp::obsolete_reason(bhttp::status(status))));
    H1AppendHeaders(head, header_);
    head += chunked_ ? "Transfer-Encoding: chunked\r\n\r\n" : "Connection: close\r\n\r\n";
    if (auto w = co_await w_->conn->Write(H1Bytes(head)); !w) {
      broken_ = true;
      cancel_(w.error());
      co_return w.error();
    }
    co_return ::krav::Status{};
  }
  // Sends no head of its own, so WriteHeader must come first. In chunked form 26 bytes go out as
  // "1a", CRLF, the data and CRLF.
  awaitable<::krav::Status> Write(std::span<const uint8_t> b) override {
    if (b.empty()) co_return ::krav::Status{};  // an empty chunk would end the answer
    Result<size_t> w = size_t{0};
    if (chunked_) {
      std::string frame = fmt::format("{:x}\r\n", b.size());
      frame.append(reinterpret_cast<const char*>(b.data()), b.size());
      frame += "\r\n";
      w = co_await w_->conn->Write(H1Bytes(frame));
    } else {
      w = co_await w_->conn->Write(b);
    }
    if (!w) {
      broken_ = true;
      cancel_(w.error());
      co_return w.error();
    }
    co_return ::krav::Status{};
  }
  ContextPtr Context() const override { return ctx_; }
  AddrPtr LocalAddr() const override { return w_->conn->LocalAddr(); }
  AddrPtr RemoteAddr() const override { return w_->conn->RemoteAddr(); }

  // Ends the answer; true when the connection may carry the next request.
  awaitable<bool> Finish() {
    if (!broken_) {
      if (!headed_) {
        // A handler that returned without a status still owes the client an answer.
        if (!(co_await WriteHeader(500))) co_return false;
      }
      if (chunked_ && !(co_await w_->conn->Write(H1Bytes("0\r\n\r\n")))) co_return false;
    }
    // An unread body would be taken for the next head, and an unchunked answer is ended only by
    // closing.
    if (broken_ || !bodyDone_ || !keepAlive_ || !chunked_) co_return false;
    auto w = Wakeup::New();
    // Subscribing before testing Closed() means a close in between still wakes the wait. The wait
    // itself keeps the next head from being read while H1WatchPeer is reading the same wire.
    watch_->done->Subscribe(w);
    while (!watch_->done->Closed()) co_await w->Wait();
    watch_->done->Unsubscribe(w);
    co_return !watch_->gone;
  }

 private:
  void BodyOver() {
    // ReadBody and the constructor can both get here; the guard keeps it to one watcher, so one
    // reader.
    if (bodyDone_) return;
    bodyDone_ = true;
    Spawn(H1WatchPeer(w_, watch_, ctx_, cancel_), "xhttp h1 watch");
  }

  std::shared_ptr<H1Wire> w_;
  std::unique_ptr<H1RequestParser> p_;
  Request req_;
  Header header_;
  ContextPtr ctx_;
  CancelFunc cancel_;
  std::shared_ptr<H1Watch> watch_ = std::make_shared<H1Watch>();
  bool keepAlive_ = true;
  bool expectContinue_ = false;
  bool chunked_ = true;
  bool bodyDone_ = false;
  bool headed_ = false;
  bool broken_ = false;
};

}  // namespace

RoundTripperPtr NewH1Transport(DialRawFunc dial, WrapTLSFunc tls, std::chrono::milliseconds idleTimeout) {
  return std::make_shared<H1Transport>(std::move(dial), std::move(tls), idleTimeout);
}

awaitable<void> ServeH1(StreamConnPtr conn, ServerHandlerPtr handler) {
  auto w = std::make_shared<H1Wire>();
  w->conn = std::move(conn);
  while (true) {
    auto p = std::make_unique<H1RequestParser>();
    auto st = co_await H1ReadHead(*w, *p);
    if (!st) {
      // ErrEof() means the peer closed between requests, which needs no reply.
      if (!st.error().Is(ErrEof())) {
        // A head we cannot read gets a plain refusal before the close.
        (void)co_await w->conn->Write(
            H1Bytes("HTTP/1.1 400 Bad Request\r\nContent-Type: text/plain; charset=utf-8\r\nConnection: close\r\n"
                    "Content-Length: 15\r\n\r\n400 Bad Request"));
      }
      break;
    }
    // Lives for one request: its destructor cancels the context, while the wire carries leftover
    // bytes into the next round.
    H1Exchange x(w, std::move(p));
    co_await handler->ServeHTTP(x);
    if (!(co_await x.Finish())) break;
  }
  w->conn->Close();
}

}  // namespace krav::transport::xhttp
