/*
 * Carries byte streams inside HTTP/2 requests, framing each write as one gRPC message and
 * unpacking messages on read. On the client, the pool picks a transport, whose Dial returns a
 * connection at once while a background task gets the HTTP/2 session and opens the stream; reads
 * and writes wait for that task. On the server, a matching request becomes a connection that is
 * open from the start. Both sides share one State per stream, where mu guards the closed flag and
 * the addresses, and closing lowers the transport's stream count that the pool balances on.
 */
#include "transport/gun/gun.hpp"

#include "common/buf/buffer.hpp"
#include "component/utls/uconfig.hpp"
#include "net/conn/deadline_conn.hpp"
#include "net/conn/io.hpp"

#include <algorithm>

namespace krav::transport::gun {

namespace {

const Error& errInvalidLength() {
  static const Error& e = *new Error(Error::New("invalid length"));
  return e;
}

}  // namespace

std::string ServicePath(const std::string& name, bool clientDefault) {
  // "example" gives "/example/Tun" and "/a/b" stays as it is. An empty name gives
  // "/GunService/Tun" with clientDefault and "//Tun" without.
  std::string n = name.empty() && clientDefault ? "GunService" : name;
  if (n.starts_with('/')) return n;
  return "/" + n + "/Tun";
}

awaitable<Result<uint64_t>> ReadUVariant(StreamConn& r) {
  uint64_t v = 0;
  // Seven bits per byte, lowest group first: AC 02 is 44 + (2 << 7) = 300. The top bit says that
  // another byte follows.
  for (int shift = 0; shift < 70; shift += 7) {
    uint8_t b;
    auto st = co_await net::ReadFull(r, std::span<uint8_t>(&b, 1));
    if (!st.ok()) co_return st.error();
    // Nine bytes have filled 63 bits, so the tenth may add only the last one.
    if (shift == 63 && b > 1) co_return Error::New("varint overflows a 64-bit integer");
    v |= uint64_t(b & 0x7f) << shift;
    if (!(b & 0x80)) co_return v;
  }
  co_return Error::New("varint overflows a 64-bit integer");
}

awaitable<Result<size_t>> ReadMessagePayload(StreamConn& r, uint64_t& remain, std::span<uint8_t> b) {
  // A loop, not an if: a message with an empty payload leaves remain at 0 and the next header must
  // be read.
  while (remain == 0) {
    uint8_t head[16];
    size_t have = 0, size = 0;
    uint64_t payload = 0;
    for (;;) {
      // The parser gives the total number of header bytes it needs so far, and 0 once the header
      // is complete. Reading just up to that number keeps payload bytes out of head.
      auto need = ParseMessageHeader(std::span<const uint8_t>(head, have), payload, size);
      if (!need.ok()) co_return need.error();
      if (*need == 0) break;
      if (*need > sizeof head) co_return errInvalidLength();
      auto st = co_await net::ReadFull(r, std::span<uint8_t>(head + have, *need - have));
      if (!st.ok()) {
        // A cut within the first six bytes is reported as a plain end of stream. After them, any
        // failed read is an invalid length.
        if (have < 6 && (st.error().Is(net::ErrUnexpectedEof()) || (have > 0 && st.error().Is(ErrEof()))))
          co_return ErrEof();
        if (have >= 6) co_return errInvalidLength();
        co_return st.error();
      }
      have = *need;
    }
    remain = payload;
  }
  // The minimum is taken in 64 bits before narrowing. Stopping at remain keeps the read out of the
  // next header: with 1000 left and a 300-byte buffer, at most 300 are read and 700 stay for later
  // calls.
  size_t want = size_t(std::min<uint64_t>(remain, b.size()));
  auto n = co_await r.Read(b.subspan(0, want));
  if (!n.ok()) co_return n.error();
  remain -= *n;
  co_return *n;
}

// ---- connections ----

struct Conn::State {
  bool server = false;
  TransportPtr transport;  // client
  h2::Headers request;     // client
  AsyncSemaphore openSig{0};
  std::atomic<bool> opened{false};
  Error openErr;
  h2::StreamPtr stream;
  AsyncMutex headMu;
  bool headDone = false;
  Error headErr;
  uint64_t remain = 0;
  std::mutex mu;  // closed, addr
  bool closed = false;
  NetAddr addr;
  std::atomic<uint64_t> deadlineGen{0};
};

namespace {

// Holding the state also keeps its transport alive while the session is dialled.
awaitable<void> openStream(std::shared_ptr<Conn::State> s) {
  auto session = co_await s->transport->session();
  Error err;
  h2::StreamPtr stream;
  if (!session.ok()) {
    err = session.error();
  } else {
    auto st = (*session)->Open(s->request);
    if (!st.ok()) err = st.error();
    else stream = *st;
  }
  {
    std::lock_guard l(s->mu);
    // A Close that came before the stream existed found nothing to close, so the stream has to be
    // closed here.
    if (!err && s->closed) {
      (void)stream->Close();
      err = ErrClosed();
    }
    if (!err) {
      s->stream = stream;
      s->addr.Remote = stream->RemoteAddr();
      s->addr.Local = stream->LocalAddr();
    }
    s->openErr = err;
  }
  // Set after openErr and stream, because a waiter that sees true reads both without the lock.
  s->opened.store(true);
  s->openSig.Release();
}

awaitable<Status> waitOpen(Conn::State& s) {
  if (!s.opened.load()) {
    Status opened = co_await s.openSig.Acquire();
    if (!opened.ok()) co_return opened.error();
    // The permit is handed on, so one Release lets every waiter through in turn.
    s.openSig.Release();
  }
  if (s.openErr) co_return s.openErr;
  co_return Status();
}

Error bodyError(const Conn::State& s, Error e) {
  if (!s.server || e.Is(ErrEof())) return e;
  return Error::New("h2: " + e.Message());
}

}  // namespace

Conn::~Conn() { (void)Close(); }

awaitable<Status> Conn::Init() {
  auto st = co_await waitOpen(*s_);
  if (!st.ok()) co_return st;
  if (s_->server) co_return Status();
  // The first caller waits for the reply's head; others queue on the lock and then find the stored
  // result, including a stored error.
  auto guard = co_await s_->headMu.Lock();
  if (!s_->headDone) {
    auto head = co_await s_->stream->ResponseHeaders();
    if (!head.ok()) s_->headErr = head.error();
    s_->headDone = true;
  }
  if (s_->headErr) co_return s_->headErr;
  co_return Status();
}

awaitable<Result<size_t>> Conn::Read(std::span<uint8_t> b) {
  auto init = co_await Init();
  if (!init.ok()) co_return init.error();
  auto n = co_await ReadMessagePayload(*s_->stream, s_->remain, b);
  if (!n.ok()) co_return bodyError(*s_, n.error());
  co_return *n;
}

awaitable<Result<size_t>> Conn::Write(std::span<const uint8_t> b) {
  auto st = co_await waitOpen(*s_);
  if (!st.ok()) co_return st.error();
  auto msg = buf::Buffer::NewSize(MessageHeaderSize(b.size()) + b.size());
  auto out = msg.Extend(MessageHeaderSize(b.size()) + b.size());
  size_t hl = PutMessageHeader(out.data(), b.size());
  std::copy(b.begin(), b.end(), out.begin() + hl);
  auto w = co_await s_->stream->WriteBuffer(std::move(msg));
  if (!w.ok()) co_return w.error();
  // Reports the caller's bytes, not the framed size.
  co_return b.size();
}

awaitable<Status> Conn::WriteBuffer(buf::Buffer&& b) {
  // Taken over before the first wait, since b is only a reference and its buffer might be gone
  // after it.
  buf::Buffer own = std::move(b);
  auto st = co_await waitOpen(*s_);
  if (!st.ok()) co_return st.error();
  size_t n = own.Len();
  size_t hl = MessageHeaderSize(n);
  // The header goes into the space before the payload. With a 7-byte header, 2 bytes in front and
  // 3 free behind give 5, so the data is copied; with 10 free behind, Reserve makes the room
  // instead.
  if (own.Start() < hl && own.FreeLen() + own.Start() < hl) {
    // No room for the header: one copy.
    auto w = co_await Write(own.Bytes());
    if (!w.ok()) co_return w.error();
    co_return Status();
  }
  if (own.Start() < hl) own.Reserve(hl);
  PutMessageHeader(own.ExtendHeader(hl).data(), n);
  co_return co_await s_->stream->WriteBuffer(std::move(own));
}

Error Conn::Close() {
  h2::StreamPtr stream;
  TransportPtr transport;
  {
    std::lock_guard l(s_->mu);
    // Later calls stop here, so the stream count drops once per connection even though the
    // destructor closes again.
    if (s_->closed) return Error();
    s_->closed = true;
    stream = s_->stream;
    transport = s_->transport;
  }
  if (stream) {
    // The server only ends its response body, while the client closes the whole stream.
    if (s_->server)
      (void)stream->CloseWrite();
    else
      (void)stream->Close();
  }
  if (transport) transport->count_.fetch_sub(1);
  return Error();
}

Error Conn::CloseWrite() {
  std::lock_guard l(s_->mu);
  if (s_->stream) return s_->stream->CloseWrite();
  return ErrCloseWriteUnsupported();
}

Error Conn::SetDeadline(TimePoint t) {
  // Each call outdates the timers set before it: a timer started as generation 1 wakes, sees 2 and
  // does nothing. A zero time therefore just cancels.
  uint64_t gen = ++s_->deadlineGen;
  if (t == TimePoint{}) return Error();
  if (t <= Clock::now()) return Close();
  // A weak pointer, so a distant deadline does not keep a finished stream's state in memory.
  std::weak_ptr<State> weak = s_;
  Spawn(
      [](std::weak_ptr<State> weak, uint64_t gen, TimePoint t) -> awaitable<void> {
        co_await Sleep(t - Clock::now());
        auto s = weak.lock();
        if (!s || s->deadlineGen.load() != gen) co_return;
        // A temporary connection over the same state; its destructor's second Close has no effect.
        Conn(s).Close();
      }(weak, gen, t),
      "gun deadline");
  return Error();
}

AddrPtr Conn::LocalAddr() const {
  std::lock_guard l(s_->mu);
  return s_->addr.LocalAddr();
}
AddrPtr Conn::RemoteAddr() const {
  std::lock_guard l(s_->mu);
  return s_->addr.RemoteAddr();
}

// ---- transports ----

Transport::Transport(DialFunc dial, std::optional<tls::TLSConfig> tlsConfig, Config cfg)
    : dial_(std::move(dial)), tls_(std::move(tlsConfig)), cfg_(std::move(cfg)) {
  // The parent of every dial's context, so that Close can abort a dial in progress.
  auto [ctx, cancel] = Context::WithCancel(Context::Background());
  ctx_ = ctx;
  cancel_ = cancel;
}

TransportPtr NewTransport(DialFunc dial, std::optional<tls::TLSConfig> tlsConfig, Config cfg) {
  return std::make_shared<Transport>(std::move(dial), std::move(tlsConfig), std::move(cfg));
}

awaitable<Result<h2::SessionPtr>> Transport::session() {
  // Three outcomes: an error when closed, a live session, or a null pointer that tells the caller
  // to dial.
  auto usable = [this]() -> Result<h2::SessionPtr> {
    std::lock_guard l(mu_);
    if (closed_) return ErrClosed();
    if (session_ && session_->Usable()) return session_;
    return h2::SessionPtr();
  };
  if (auto s = usable(); !s.ok() || *s) co_return s;
  auto guard = co_await dialMu_.Lock();
  // Checked again under the dial lock, as another stream may have connected while this one waited.
  // Without it, waiting streams would each dial and replace the session.
  if (auto s = usable(); !s.ok() || *s) co_return s;

  // The five seconds cover the dial and the TLS handshake together.
  auto [dctx, cancel] = Context::WithTimeout(ctx_, std::chrono::seconds(5));
  auto c = co_await dial_(dctx);
  if (!c.ok()) {
    cancel(Error());
    co_return c.error();
  }
  StreamConnPtr conn = *c;
  if (tls_) {
    auto tc = co_await tls::StreamTLSConn(dctx, conn, *tls_);
    if (!tc.ok()) {
      cancel(Error());
      (void)conn->Close();
      co_return tc.error();
    }
    conn = *tc;
    // The ALPN result is checked only for TLS without Reality.
    if (!tls_->Reality) {
      std::string proto = component::utls::GetTLSConnectionState(conn).NegotiatedProtocol;
      if (proto != "h2") {
        cancel(Error());
        (void)conn->Close();
        co_return errorf("http2: unexpected ALPN protocol {}, want {}", proto, "h2");
      }
    }
  }
  cancel(Error());
  h2::SessionOptions opt;
  // A negative interval is treated as 0.
  opt.PingInterval = std::chrono::seconds(std::max(cfg_.PingInterval, 0));
  opt.PingTimeout = cfg_.PingTimeout;
  auto s = h2::Session::Client(conn, opt);
  if (!s.ok()) {
    (void)conn->Close();
    co_return s.error();
  }
  std::lock_guard l(mu_);
  // Close may have run during the dial, when there was no session for it to end, so the new one is
  // ended here.
  if (closed_) {
    (*s)->Close();
    co_return ErrClosed();
  }
  if (session_) session_->Close();  // gone already; its streams have ended
  session_ = *s;
  co_return *s;
}

ConnPtr Transport::Dial() {
  auto s = std::make_shared<Conn::State>();
  s->transport = shared_from_this();
  s->request = {{":method", "POST"},
                {":scheme", "https"},
                {":authority", cfg_.Host},
                {":path", ServicePath(cfg_.ServiceName, true)},
                {"content-type", "application/grpc"},
                {"te", "trailers"},
                {"user-agent", cfg_.UserAgent.empty() ? std::string(kDefaultUserAgent) : cfg_.UserAgent}};
  // Counted before the stream opens, so the pool already sees it as load. Conn::Close takes it off
  // again, also when opening failed.
  count_.fetch_add(1);
  Spawn(openStream(s), "gun stream");
  return std::make_shared<Conn>(s);
}

Error Transport::Close() {
  h2::SessionPtr s;
  {
    std::lock_guard l(mu_);
    if (closed_) return Error();
    // Set before the cancel, so a dial that still succeeds finds the flag and drops its session.
    closed_ = true;
    s = std::move(session_);
  }
  cancel_(Error());
  if (s) s->Close();
  return Error();
}

// ---- the pool ----

Client::Client(int maxConnections, int minStreams, int maxStreams, Maker maker)
    : maxConnections_(maxConnections), minStreams_(minStreams), maxStreams_(maxStreams), maker_(std::move(maker)) {}

// Picks the least loaded transport or makes a new one. The maker runs under the pool's lock, so it
// must not call back into this pool.
TransportPtr Client::getTransport() {
  std::lock_guard l(mu_);
  TransportPtr best;
  for (const auto& t : transports_)
    if (!best || t->Count() < best->Count()) best = t;
  auto fresh = [this] {
    auto t = maker_();
    transports_.push_back(t);
    return t;
  };
  if (!best) return fresh();
  // An idle transport is reused whatever the limits are.
  if (best->Count() == 0) return best;
  if (maxConnections_ > 0) {
    // With at most 4 connections and 2 minimum streams, loads of 1 and 2 reuse the first, while 2
    // and 2 open a third connection.
    if (int(transports_.size()) >= maxConnections_ || best->Count() < minStreams_) return best;
    return fresh();
  }
  // Used only without a connection limit. If maxStreams_ is 0 too, a new transport is made
  // whenever none is idle.
  if (maxStreams_ > 0 && best->Count() < maxStreams_) return best;
  return fresh();
}

ConnPtr Client::Dial() { return getTransport()->Dial(); }

Error Client::Close() {
  std::lock_guard l(mu_);
  std::vector<Error> errs;
  for (auto& t : transports_)
    if (Error e = t->Close()) errs.push_back(e);
  transports_.clear();
  if (errs.empty()) return Error();
  return Error::Join(errs);
}

size_t Client::Size() const {
  std::lock_guard l(mu_);
  return transports_.size();
}

// ---- server ----

namespace {

// The connection the server's handler gets: after the handler returned,
// writes fail instead of touching the finished response.
class h2ConnWrapper final : public StreamConn {
 public:
  explicit h2ConnWrapper(StreamConnPtr inner) : inner_(std::move(inner)) {}
  awaitable<Result<size_t>> Read(std::span<uint8_t> b) override { return inner_->Read(b); }
  awaitable<Status> ReadBuffer(buf::Buffer& b) override { return inner_->ReadBuffer(b); }
  awaitable<Result<size_t>> Write(std::span<const uint8_t> b) override {
    // Held until the inner write ends, which is what lets CloseWrapper wait for it.
    auto guard = co_await mu_.Lock();
    if (closed_) co_return ErrClosed();
    co_return co_await inner_->Write(b);
  }
  awaitable<Status> WriteBuffer(buf::Buffer&& b) override {
    buf::Buffer own = std::move(b);
    auto guard = co_await mu_.Lock();
    if (closed_) co_return ErrClosed();
    co_return co_await inner_->WriteBuffer(std::move(own));
  }
  Error Close() override { return inner_->Close(); }
  StreamConnPtr Upstream() const override { return inner_; }
  size_t FrontHeadroom() const override { return kFrontHeadroom; }

  // Returns only after a write in progress has finished; later ones see closed_ and fail.
  awaitable<void> CloseWrapper() {
    auto guard = co_await mu_.Lock();
    closed_ = true;
  }

 private:
  StreamConnPtr inner_;
  AsyncMutex mu_;
  bool closed_ = false;
};

awaitable<void> serveTunnel(h2::StreamPtr st, ConnHandler handler) {
  (void)st->Respond({{":status", "200"}, {"content-type", "application/grpc"}}, {{"grpc-status", "0"}});
  auto s = std::make_shared<Conn::State>();
  s->server = true;
  s->stream = st;
  s->addr.Remote = st->RemoteAddr();
  s->addr.Local = st->LocalAddr();
  // There is no opening task on this side, so the flag is set directly and nobody waits on
  // openSig. With no transport in the state, Close has no count to lower.
  s->opened.store(true);
  auto conn = std::make_shared<Conn>(s);
  auto wrapper = std::make_shared<h2ConnWrapper>(net::NewDeadlineConn(conn));
  co_await handler(wrapper);
  // Writes are shut off before the response is ended, since the handler may have left copies of
  // the wrapper with other tasks.
  co_await wrapper->CloseWrapper();
  (void)conn->Close();
}

}  // namespace

HttpHandler NewServerHandler(const std::string& serviceName, ConnHandler handler, HttpHandler fallback) {
  std::string path = ServicePath(serviceName, false);
  // The captures live in the handler object, not in the coroutine, so that object must outlive the
  // requests it is serving.
  return [path, handler, fallback](h2::StreamPtr st) -> awaitable<void> {
    const auto& h = st->RequestHeaders();
    // The content type is matched by prefix, so "application/grpc+proto" passes too.
    if (h2::Get(h, ":path") != path || h2::Get(h, ":method") != "POST" ||
        !h2::Get(h, "content-type").starts_with("application/grpc")) {
      if (fallback) co_await fallback(st);
      co_return;
    }
    co_await serveTunnel(st, handler);
  };
}

}  // namespace krav::transport::gun
