#include "transport/trusttunnel/client.hpp"

#include "common/buf/buffer.hpp"
#include "common/error.hpp"
#include "transport/trusttunnel/packet.hpp"
#include "transport/trusttunnel/wire.hpp"

#include <algorithm>

namespace krav::transport::trusttunnel {

// The client end of one tunnel: writes wait for the request stream, reads
// for the server's answer.
class httpConn {
 public:
  ~httpConn() { (void)closeAll(); }

  // The request stream exists (or will not: err).
  bool attach(h2::StreamPtr s, AddrPtr local, AddrPtr remote) {
    std::lock_guard l(mu_);
    if (setupDone_) return false;  // closed meanwhile: the caller drops s
    stream_ = std::move(s);
    local_ = std::move(local);
    remote_ = std::move(remote);
    openedDone_ = true;
    opened_.Release();
    return true;
  }
  // The answer: open (no error) or failed. Only the first call counts.
  void setup(Error err) {
    h2::StreamPtr drop;
    {
      std::lock_guard l(mu_);
      if (setupDone_) return;
      setupDone_ = true;
      createErr_ = err;
      if (err) drop = std::move(stream_);
      if (!openedDone_) {
        openedDone_ = true;
        opened_.Release();
      }
      created_.Release();
    }
    if (drop) (void)drop->Close();
  }
  void setCloseFn(std::function<void()> fn) {
    std::lock_guard l(mu_);
    closeFn_ = std::move(fn);
  }

  awaitable<Result<h2::StreamPtr>> waitStream() {
    co_await pass(opened_);
    std::lock_guard l(mu_);
    if (stream_) co_return stream_;
    co_return createErr_ ? createErr_ : ErrClosed();
  }
  awaitable<Result<h2::StreamPtr>> waitCreated() {
    co_await pass(created_);
    std::lock_guard l(mu_);
    if (createErr_) co_return createErr_;
    if (!stream_) co_return ErrClosed();
    co_return stream_;
  }

  Error closeAll() {
    setup(ErrClosed());
    h2::StreamPtr s;
    std::function<void()> closeFn;
    {
      std::lock_guard l(mu_);
      s = std::move(stream_);
      closeFn = std::exchange(closeFn_, nullptr);
      stopDeadline();
    }
    Error err;
    if (s) err = s->Close();
    if (closeFn) closeFn();
    return err;
  }

  // A time in the past or future closes the endpoint when it comes; the
  // zero time drops the timer.
  Error setDeadline(TimePoint t, std::weak_ptr<httpConn> self) {
    std::lock_guard l(mu_);
    stopDeadline();
    if (t == TimePoint{}) return Error();
    auto [ctx, cancel] = Context::WithDeadline(Context::Background(), t);
    deadlineCtx_ = ctx;
    deadlineCancel_ = cancel;
    deadlineId_ = ctx->OnDone([self] {
      if (auto c = self.lock()) Spawn(closeLater(c), "trusttunnel deadline");
    });
    return Error();
  }

  h2::StreamPtr current() const {
    std::lock_guard l(mu_);
    return stream_;
  }
  AddrPtr local() const {
    std::lock_guard l(mu_);
    return local_;
  }
  AddrPtr remote() const {
    std::lock_guard l(mu_);
    return remote_;
  }

 private:
  static awaitable<void> closeLater(std::shared_ptr<httpConn> c) {
    (void)c->closeAll();
    co_return;
  }
  // A gate that stays open: each waiter passes the permit on.
  static awaitable<void> pass(AsyncSemaphore& gate) {
    Status st = co_await gate.Acquire();
    if (st.ok()) gate.Release();
  }
  void stopDeadline() {
    if (!deadlineCtx_) return;
    deadlineCtx_->RemoveCallback(deadlineId_);
    deadlineCancel_(Error());
    deadlineCtx_.reset();
  }

  mutable std::mutex mu_;
  h2::StreamPtr stream_;
  AddrPtr local_, remote_;
  bool openedDone_ = false, setupDone_ = false;
  Error createErr_;
  AsyncSemaphore opened_{0}, created_{0};
  std::function<void()> closeFn_;
  ContextPtr deadlineCtx_;
  CancelFunc deadlineCancel_;
  Context::CallbackId deadlineId_ = 0;
};

namespace {

class tcpConn final : public StreamConn {
 public:
  explicit tcpConn(std::shared_ptr<httpConn> c) : c_(std::move(c)) {}
  ~tcpConn() override { (void)c_->closeAll(); }

  awaitable<Result<size_t>> Read(std::span<uint8_t> b) override {
    auto s = co_await c_->waitCreated();
    if (!s.ok()) co_return s.error();
    co_return co_await (*s)->Read(b);
  }
  awaitable<Result<size_t>> Write(std::span<const uint8_t> b) override {
    auto s = co_await c_->waitStream();
    if (!s.ok()) co_return s.error();
    co_return co_await (*s)->Write(b);
  }
  Error Close() override { return c_->closeAll(); }
  Error CloseWrite() override {
    // Before the request stream exists there is no body to end yet.
    if (auto s = c_->current()) return s->CloseWrite();
    return Error();
  }
  AddrPtr LocalAddr() const override { return c_->local(); }
  AddrPtr RemoteAddr() const override { return c_->remote(); }
  Error SetDeadline(TimePoint t) override { return c_->setDeadline(t, c_); }
  Error SetReadDeadline(TimePoint t) override { return c_->setDeadline(t, c_); }
  Error SetWriteDeadline(TimePoint t) override { return c_->setDeadline(t, c_); }

 private:
  std::shared_ptr<httpConn> c_;
};

class clientPacketConn final : public DatagramConn {
 public:
  explicit clientPacketConn(std::shared_ptr<httpConn> c) : c_(std::move(c)) {}
  ~clientPacketConn() override { (void)c_->closeAll(); }

  awaitable<Result<std::pair<size_t, AddrPtr>>> ReadFrom(std::span<uint8_t> b) override {
    auto s = co_await c_->waitCreated();
    if (!s.ok()) co_return s.error();
    auto into = buf::Buffer::With(b);
    auto from = co_await ReadPacketFromServer(**s, into);
    if (!from.ok()) co_return from.error();
    co_return std::pair<size_t, AddrPtr>{into.Len(), std::make_shared<SocksAddr>(from->addr, from->port)};
  }
  awaitable<Result<size_t>> WriteTo(std::span<const uint8_t> b, AddrPtr to) override {
    auto s = co_await c_->waitStream();
    if (!s.ok()) co_return s.error();
    SocksAddr dst;
    if (to) {
      if (auto ap = to->GetAddrPort(); ap && ap->addr.IsValid())
        dst = SocksAddr(ap->addr, ap->port);
      else if (auto host = to->AddrString())
        dst = SocksAddr::FromHost(*host, ap ? ap->port : 0);
    }
    // The head and the payload are two writes: one frame at a time.
    auto g = co_await writeMu_.Lock();
    auto payload = buf::Buffer::As(std::span<uint8_t>(const_cast<uint8_t*>(b.data()), b.size()));
    auto st = co_await WritePacketToServer(**s, std::move(payload), dst);
    if (!st.ok()) co_return st.error();
    co_return b.size();
  }
  Error Close() override { return c_->closeAll(); }
  AddrPtr LocalAddr() const override { return c_->local(); }
  Error SetDeadline(TimePoint t) override { return c_->setDeadline(t, c_); }
  Error SetReadDeadline(TimePoint t) override { return c_->setDeadline(t, c_); }
  Error SetWriteDeadline(TimePoint t) override { return c_->setDeadline(t, c_); }

 private:
  std::shared_ptr<httpConn> c_;
  AsyncMutex writeMu_;
};

bool hasProto(const std::vector<std::string>& list, std::string_view p) {
  return std::find(list.begin(), list.end(), p) != list.end();
}

int64_t nowTicks() { return Clock::now().time_since_epoch().count(); }

}  // namespace

Client::Client(ContextPtr ctx, ClientOptions options) : ctx_(std::move(ctx)), options_(std::move(options)) {
  auth_ = BasicAuthValue(options_.Username, options_.Password);
}

Client::~Client() { (void)Close(); }

Result<std::shared_ptr<Client>> Client::New(ContextPtr ctx, ClientOptions& options) {
  auto& alpn = options.TLSConfig.NextProtos;
  const char* need = options.QUIC ? "h3" : "h2";
  if (alpn.empty())
    alpn = {need};
  else if (!hasProto(alpn, need))
    return errorf("require alpn {}", need);
  if (options.QUIC) return errorf("trusttunnel: HTTP/3 is not supported");
  return std::shared_ptr<Client>(new Client(std::move(ctx), options));
}

h2::Headers Client::connectRequest(std::string_view target, std::string_view userAgent) const {
  return {{":method", "CONNECT"},
          {":authority", std::string(target)},
          {"user-agent", std::string(userAgent)},
          {"proxy-authorization", auth_}};
}

awaitable<Result<h2::SessionPtr>> Client::session(ContextPtr ctx) {
  auto g = co_await dialMu_.Lock();
  {
    std::lock_guard l(mu_);
    if (closed_) co_return ErrClosed();
    if (session_ && session_->Usable()) co_return session_;
  }
  auto raw = co_await options_.Dialer->DialContext(ctx, "tcp", options_.Server);
  if (!raw.ok()) co_return raw.error();
  auto t = co_await tls::StreamTLSConn(ctx, *raw, options_.TLSConfig);
  if (!t.ok()) {
    (void)(*raw)->Close();
    co_return t.error();
  }
  auto s = h2::Session::Client(*t);
  if (!s.ok()) {
    (void)(*t)->Close();
    co_return s.error();
  }
  std::lock_guard l(mu_);
  if (closed_) {
    (*s)->Close();
    co_return ErrClosed();
  }
  if (session_) session_->Close();
  session_ = *s;
  co_return session_;
}

awaitable<Result<h2::StreamPtr>> Client::open(ContextPtr ctx, const h2::Headers& request) {
  auto s = co_await session(ctx);
  if (!s.ok()) co_return s.error();
  co_return (*s)->Open(request);
}

void Client::roundTrip(std::shared_ptr<httpConn> conn, h2::Headers request) {
  if (options_.HealthCheck)
    std::call_once(startOnce_, [this] {
      resetHealthCheck();
      Spawn(loopHealthCheck(), "trusttunnel health check");
    });
  count_.fetch_add(1);
  std::weak_ptr<Client> weak = weak_from_this();
  auto done = std::make_shared<std::once_flag>();
  conn->setCloseFn([weak, done] {
    std::call_once(*done, [&] {
      if (auto c = weak.lock()) c->count_.fetch_sub(1);
    });
  });
  Spawn(runTunnel(shared_from_this(), std::move(conn), std::move(request)), "trusttunnel tunnel");
}

awaitable<void> Client::runTunnel(std::shared_ptr<Client> self, std::shared_ptr<httpConn> conn, h2::Headers request) {
  // The limit covers the wait for the answer only.
  auto [ctx, cancel] = Context::WithTimeout(self->ctx_, kResponseLimit);
  auto s = co_await WithContext(ctx, self->open(ctx, request));
  if (!s.ok()) {
    cancel(Error());
    conn->setup(s.error());
    co_return;
  }
  h2::StreamPtr stream = *s;
  if (!conn->attach(stream, stream->LocalAddr(), stream->RemoteAddr())) {
    cancel(Error());
    (void)stream->Close();
    co_return;
  }
  auto head = co_await WithContext(ctx, stream->ResponseHeaders());
  cancel(Error());
  if (!head.ok()) {
    conn->setup(head.error());
    co_return;
  }
  std::string status = h2::Get(*head, ":status");
  if (status != "200") {
    conn->setup(errorf("unexpected status code: {}", status));
    co_return;
  }
  self->resetHealthCheck();
  conn->setup(Error());
}

StreamConnPtr Client::Dial(ContextPtr, const std::string& address) {
  auto c = std::make_shared<httpConn>();
  roundTrip(c, connectRequest(address, TcpUserAgent()));
  return std::make_shared<tcpConn>(c);
}

DatagramConnPtr Client::ListenPacket(ContextPtr) {
  auto c = std::make_shared<httpConn>();
  roundTrip(c, connectRequest(kUdpAuthority, kUdpUserAgent));
  return std::make_shared<clientPacketConn>(c);
}

awaitable<Status> Client::HealthCheck(ContextPtr ctx) {
  auto s = co_await WithContext(ctx, open(ctx, connectRequest(kCheckAuthority, kCheckUserAgent)));
  resetHealthCheck();
  if (!s.ok()) co_return s.error();
  h2::StreamPtr stream = *s;
  (void)stream->CloseWrite();
  auto head = co_await WithContext(ctx, stream->ResponseHeaders());
  (void)stream->Close();
  resetHealthCheck();
  if (!head.ok()) co_return head.error();
  std::string status = h2::Get(*head, ":status");
  if (status != "200") co_return errorf("unexpected status code: {}", status);
  co_return Status{};
}

void Client::resetHealthCheck() { lastGood_.store(nowTicks()); }

awaitable<void> Client::loopHealthCheck() {
  std::weak_ptr<Client> weak = weak_from_this();
  for (;;) {
    Clock::duration wait;
    {
      auto self = weak.lock();
      if (!self || self->closed_) co_return;
      auto due = Clock::time_point(Clock::duration(self->lastGood_.load())) + kHealthCheckPeriod;
      wait = due - Clock::now();
      if (wait <= Clock::duration::zero()) {
        auto [ctx, cancel] = Context::WithTimeout(self->ctx_, kHealthCheckPeriod);
        (void)co_await self->HealthCheck(ctx);
        cancel(Error());
        continue;
      }
      if (self->ctx_->Done()) co_return;
    }
    co_await Sleep(std::min<Clock::duration>(wait, std::chrono::seconds(1)));
  }
}

Error Client::Close() {
  h2::SessionPtr s;
  {
    std::lock_guard l(mu_);
    closed_ = true;
    s = std::move(session_);
  }
  if (s) s->Close();
  return Error();
}

}  // namespace krav::transport::trusttunnel
