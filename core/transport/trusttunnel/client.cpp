/*
 * Opens tunnels as CONNECT requests over one shared HTTP/2 or HTTP/3 connection and hands out
 * their endpoints before the request is sent. Dial and ListenPacket create an httpConn, pass it to
 * roundTrip and return a tcpConn or clientPacketConn around it. The spawned runTunnel gets or
 * dials the connection, attaches the request stream, which lets writers go, then reports the
 * answer through setup, which lets readers go. Endpoint and task share the httpConn, so closeAll
 * may come at any point in between. In Client, dialMu_ lets one caller dial at a time, while mu_
 * guards the current connection and is not held across an await.
 */
#include "transport/trusttunnel/client.hpp"

#include "common/buf/buffer.hpp"
#include "common/error.hpp"
#include "common/lanes.hpp"
#include "common/spawn_local.hpp"
#include "transport/quic/congestion_bridge.hpp"
#include "transport/quic/dial.hpp"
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
  bool attach(StreamConnPtr s, AddrPtr local, AddrPtr remote) {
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
    // The stream is taken out under the lock but closed after it, so Close does not run with mu_
    // held.
    StreamConnPtr drop;
    {
      std::lock_guard l(mu_);
      if (setupDone_) return;
      setupDone_ = true;
      createErr_ = err;
      if (err) drop = std::move(stream_);
      // A failure before attach must wake the writers too; waitStream then finds no stream and
      // gives them createErr_.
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

  awaitable<Result<StreamConnPtr>> waitStream() {
    // Writers need only the request stream, so they go ahead before the server answers. With no
    // stream left the result is the recorded failure, or ErrClosed when an open tunnel was closed
    // since, as createErr_ is empty then.
    co_await pass(opened_);
    std::lock_guard l(mu_);
    if (stream_) co_return stream_;
    co_return createErr_ ? createErr_ : ErrClosed();
  }
  awaitable<Result<StreamConnPtr>> waitCreated() {
    co_await pass(created_);
    std::lock_guard l(mu_);
    if (createErr_) co_return createErr_;
    if (!stream_) co_return ErrClosed();
    co_return stream_;
  }

  Error closeAll() {
    // While the tunnel is pending this records ErrClosed, wakes readers and writers and closes an
    // attached stream. Once the answer has been recorded it does nothing, and an open stream is
    // closed below. A second closeAll finds neither stream nor closeFn_ and returns no error.
    setup(ErrClosed());
    StreamConnPtr s;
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
    // One timer serves both directions: a new deadline replaces the previous one, whether that was
    // set for reads or for writes.
    stopDeadline();
    if (t == TimePoint{}) return Error();
    auto [ctx, cancel] = Context::WithDeadline(Context::Background(), t);
    deadlineCtx_ = ctx;
    deadlineCancel_ = cancel;
    // The callback holds the endpoint weakly, so a distant deadline does not keep it alive. It
    // leaves the closing to a task, since closeAll takes mu_ and removes this very callback.
    deadlineId_ = ctx->OnDone([self] {
      if (auto c = self.lock()) Spawn(closeLater(c), "trusttunnel deadline");
    });
    return Error();
  }

  // Why the tunnel failed; empty while it is pending or open.
  Error failure() const {
    std::lock_guard l(mu_);
    return createErr_;
  }
  StreamConnPtr current() const {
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
    // The gate starts without a permit and is opened by a single release. With three waiters the
    // permit goes from the first to the second to the third, then stays for later callers.
    Status st = co_await gate.Acquire();
    if (st.ok()) gate.Release();
  }
  void stopDeadline() {
    // Runs with mu_ held. The callback is removed before the context is cancelled, because
    // cancelling ends the context and must not count as the deadline having come.
    if (!deadlineCtx_) return;
    deadlineCtx_->RemoveCallback(deadlineId_);
    deadlineCancel_(Error());
    deadlineCtx_.reset();
  }

  mutable std::mutex mu_;
  StreamConnPtr stream_;
  AddrPtr local_, remote_;
  // Each flag records that its gate was released, so that neither attach nor setup adds a second
  // permit.
  bool openedDone_ = false, setupDone_ = false;
  Error createErr_;
  AsyncSemaphore opened_{0}, created_{0};
  std::function<void()> closeFn_;
  ContextPtr deadlineCtx_;
  CancelFunc deadlineCancel_;
  Context::CallbackId deadlineId_ = 0;
};

namespace {

// The endpoint of a TCP tunnel. It exists before the tunnel does, so failures to open show up as
// errors of Read and Write.
class tcpConn final : public StreamConn {
 public:
  explicit tcpConn(std::shared_ptr<httpConn> c) : c_(std::move(c)) {}
  // The close is explicit because runTunnel may still own the httpConn; dropping this reference
  // alone would not end a pending tunnel.
  ~tcpConn() override { (void)c_->closeAll(); }

  // Once the tunnel is open the reader and the writer keep the stream at
  // hand (one of each at a time); closing the endpoint closes that stream,
  // so they see it fail.
  awaitable<Result<size_t>> Read(std::span<uint8_t> b) override {
    if (!reading_) {
      auto s = co_await c_->waitCreated();
      if (!s.ok()) co_return s.error();
      reading_ = *s;
    }
    co_return co_await reading_->Read(b);
  }
  awaitable<Result<size_t>> Write(std::span<const uint8_t> b) override {
    // Waits for the request stream, not for the answer, so the first bytes can leave a round trip
    // earlier.
    if (!writing_) {
      auto s = co_await c_->waitStream();
      if (!s.ok()) co_return s.error();
      writing_ = *s;
    }
    auto w = co_await writing_->Write(b);
    // A tunnel refused meanwhile: the refusal is the answer.
    if (!w.ok())
      if (Error e = c_->failure()) co_return e;
    co_return w;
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
  StreamConnPtr reading_, writing_;
};

// The endpoint of a UDP tunnel: each datagram is one frame on the request stream. Unlike tcpConn
// it asks the httpConn for the stream on each call and keeps no copy.
class clientPacketConn final : public DatagramConn {
 public:
  explicit clientPacketConn(std::shared_ptr<httpConn> c) : c_(std::move(c)) {}
  ~clientPacketConn() override { (void)c_->closeAll(); }

  awaitable<Result<std::pair<size_t, AddrPtr>>> ReadFrom(std::span<uint8_t> b) override {
    auto s = co_await c_->waitCreated();
    if (!s.ok()) co_return s.error();
    // The buffer is laid over the caller's memory, so the payload lands in b and Len gives its
    // size. A datagram longer than b is read off the stream, dropped whole and reported as an
    // error, not cut short.
    auto into = buf::Buffer::With(b);
    auto from = co_await ReadPacketFromServer(**s, into);
    if (!from.ok()) co_return from.error();
    co_return std::pair<size_t, AddrPtr>{into.Len(), std::make_shared<SocksAddr>(from->addr, from->port)};
  }
  awaitable<Result<size_t>> WriteTo(std::span<const uint8_t> b, AddrPtr to) override {
    auto s = co_await c_->waitStream();
    if (!s.ok()) co_return s.error();
    SocksAddr dst;
    // A valid IP address is preferred to a host name. A destination that stays a host name is
    // refused by WritePacketToServer, since it accepts IP addresses only.
    if (to) {
      if (auto ap = to->GetAddrPort(); ap && ap->addr.IsValid())
        dst = SocksAddr(ap->addr, ap->port);
      else if (auto host = to->AddrString())
        dst = SocksAddr::FromHost(*host, ap ? ap->port : 0);
    }
    // The head and the payload are two writes: one frame at a time.
    auto g = co_await writeMu_.Lock();
    // The cast is needed because Buffer wraps writable memory. The frame writer changes a buffer
    // only when there is room for the head in front of the payload; otherwise the head goes into a
    // buffer of its own and these bytes are just read.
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

// An HTTP/3 tunnel request as the endpoint's byte stream.
class h3BodyConn final : public StreamConn {
 public:
  explicit h3BodyConn(quic::H3ClientRequestPtr r) : r_(std::move(r)) {}
  ~h3BodyConn() override { r_->Close(); }
  awaitable<Result<size_t>> Read(std::span<uint8_t> b) override { return r_->Read(b); }
  awaitable<Result<size_t>> Write(std::span<const uint8_t> b) override { return r_->Write(b); }
  Error Close() override {
    r_->Close();
    return Error();
  }
  Error CloseWrite() override { return r_->CloseWrite(); }
  AddrPtr LocalAddr() const override { return r_->LocalAddr(); }
  AddrPtr RemoteAddr() const override { return r_->RemoteAddr(); }
  Error SetDeadline(TimePoint t) override {
    (void)r_->SetReadDeadline(t);
    return r_->SetWriteDeadline(t);
  }
  Error SetReadDeadline(TimePoint t) override { return r_->SetReadDeadline(t); }
  Error SetWriteDeadline(TimePoint t) override { return r_->SetWriteDeadline(t); }

  awaitable<Result<int>> status() {
    auto head = co_await r_->Response();
    if (!head.ok()) co_return head.error();
    co_return head->Status;
  }

 private:
  quic::H3ClientRequestPtr r_;
};

quic::H3Headers h3Head(const h2::Headers& h) {
  quic::H3Headers out;
  for (auto& [n, v] : h) out.emplace_back(n, v);
  return out;
}

bool hasProto(const std::vector<std::string>& list, std::string_view p) {
  return std::find(list.begin(), list.end(), p) != list.end();
}

int64_t nowTicks() { return Clock::now().time_since_epoch().count(); }

// The lane whose context runs ex; -1 off the lanes.
int ttLaneOf(const Executor& ex) {
  // An executor does not tell its lane, so the address of its context is compared with that of
  // each lane.
  const auto* ctx = &asio::query(ex, asio::execution::context);
  for (unsigned i = 0; i < runtime::LaneCount(); ++i)
    if (&runtime::LaneContext(i) == ctx) return int(i);
  return -1;
}

}  // namespace

Client::Client(ContextPtr ctx, ClientOptions options) : ctx_(std::move(ctx)), options_(std::move(options)) {
  auth_ = BasicAuthValue(options_.Username, options_.Password);
}

Client::~Client() { (void)Close(); }

Result<std::shared_ptr<Client>> Client::New(ContextPtr ctx, ClientOptions& options) {
  auto& alpn = options.TLSConfig.NextProtos;
  const char* need = options.QUIC ? "h3" : "h2";
  // The list is filled in through the reference before options is copied into the client, so the
  // caller and the client end up with the same one.
  if (alpn.empty())
    alpn = {need};
  else if (!hasProto(alpn, need))
    return errorf("require alpn {}", need);
  // The constructor is private, which rules out make_shared. The shared owner is required:
  // roundTrip calls shared_from_this.
  auto c = std::shared_ptr<Client>(new Client(std::move(ctx), options));
  if (options.QUIC) {
    // The settings are converted once here, so unusable ones fail New and not each dial. QUIC is
    // defined on TLS 1.3, hence the minimum version.
    auto std = options.TLSConfig.ToStdConfig();
    if (!std.ok()) return std.error();
    (*std)->MinVersion = component::tls::VersionTLS13;
    c->quicTls_ = *std;
    c->quicSessions_ = std::make_shared<quic::SessionStore>();
  }
  return c;
}

h2::Headers Client::connectRequest(std::string_view target, std::string_view userAgent) const {
  // A plain CONNECT carries no :scheme or :path in HTTP/2 and HTTP/3; the target stands in
  // :authority alone.
  return {{":method", "CONNECT"},
          {":authority", std::string(target)},
          {"user-agent", std::string(userAgent)},
          {"proxy-authorization", auth_}};
}

awaitable<Result<h2::SessionPtr>> Client::session(ContextPtr ctx) {
  // Held through the whole dial: tunnels that start together wait here, and the later ones find
  // the session the first one stored.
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
  // Tunnels come from connections on every lane in turn: an idle session
  // moves to the next tunnel's lane, or nearly every transfer would be
  // handed between two threads.
  h2::SessionOptions so;
  so.FollowOpener = true;
  auto s = h2::Session::Client(*t, so);
  if (!s.ok()) {
    (void)(*t)->Close();
    co_return s.error();
  }
  // Close takes mu_ but not dialMu_, so it may have run during the dial. Without a second look at
  // closed_ the new session would be stored in a closed client and stay open.
  std::lock_guard l(mu_);
  if (closed_) {
    (*s)->Close();
    co_return ErrClosed();
  }
  // A session still stored here failed the Usable check above, so it is closed before its place is
  // taken.
  if (session_) session_->Close();
  session_ = *s;
  lane_.store(runtime::OnLane() ? int(runtime::LaneIndex()) : -1);
  co_return session_;
}

awaitable<Result<quic::H3ConnPtr>> Client::h3Session(ContextPtr ctx) {
  // The locking follows session: dialMu_ for the whole dial, mu_ for a look before it and another
  // after it.
  auto g = co_await dialMu_.Lock();
  {
    std::lock_guard l(mu_);
    if (closed_) co_return ErrClosed();
    if (h3_ && h3_->Usable()) co_return h3_;
  }
  quic::Config q;
  q.MaxIdleTimeout = std::chrono::seconds(74);
  // From the start: a smaller one costs every tunnel its first round
  // trips, and its reader a flush for window updates every quarter of it.
  q.InitialStreamWindow = kQuicStreamWindow;
  q.MaxStreamWindow = kQuicMaxStreamWindow;
  q.InitialConnWindow = kQuicConnWindow;
  q.MaxConnWindow = kQuicMaxConnWindow;
  q.PeerUniStreams = 8;  // the server's control and QPACK streams
  q.Sessions = quicSessions_;
  // Tunnels come from connections on every lane in turn: an idle
  // connection moves to the next tunnel's lane, or nearly every read would
  // be handed between two threads.
  q.FollowOpener = true;
  // The QUIC layer refuses ECH with a clear error.
  q.ECH = options_.TLSConfig.ECH != nullptr;
  component::dialer::Options dialOptions;
  if (options_.DialOptions) dialOptions = options_.DialOptions();
  // Resumed, but without early data: a rejected 0-RTT flight would take
  // the tunnel bytes already written with it.
  auto d = co_await quic::DialQuic(ctx, options_.Server, std::move(dialOptions), options_.Dialer, quicTls_, q, false);
  if (!d.ok()) co_return d.error();
  // An initial window of 0 or less becomes 32 packets, while 64, for example, is passed on as it
  // is.
  quic::SetCongestionController(*d->Conn, options_.QUICCongestionControl,
                                options_.QUICCwnd > 0 ? options_.QUICCwnd : 32, options_.QUICBBRProfile);
  auto h = quic::H3Conn::Client(d->Conn);
  if (!h.ok()) {
    (void)d->Conn->CloseWithError(quic::kH3NoError, "");
    co_return h.error();
  }
  std::lock_guard l(mu_);
  if (closed_) {
    (void)(*h)->Close();
    co_return ErrClosed();
  }
  if (h3_) (void)h3_->Close();
  h3_ = *h;
  co_return h3_;
}

awaitable<Result<Client::Opened>> Client::open(ContextPtr ctx, const h2::Headers& request) {
  if (options_.QUIC) {
    auto h = co_await h3Session(ctx);
    if (!h.ok()) co_return h.error();
    auto head = h3Head(request);
    auto r = co_await (*h)->Open(ctx, head);
    if (!r.ok()) co_return r.error();
    // Opening may have moved an idle connection to this lane.
    if (int lane = ttLaneOf((*h)->Quic()->GetExecutor()); lane >= 0) lane_.store(lane);
    auto body = std::make_shared<h3BodyConn>(*r);
    // The wait refers to the body weakly, so it does not prolong the request's life. If the last
    // owner has let go before the wait starts, the answer is ErrClosed.
    std::weak_ptr<h3BodyConn> weak = body;
    co_return Opened{body, [weak]() -> awaitable<Result<int>> {
                       auto b = weak.lock();
                       if (!b) co_return ErrClosed();
                       co_return co_await b->status();
                     }};
  }
  auto s = co_await session(ctx);
  if (!s.ok()) co_return s.error();
  auto st = (*s)->Open(request);
  if (!st.ok()) co_return st.error();
  if (int lane = (*s)->Lane(); lane >= 0) lane_.store(lane);
  h2::StreamPtr stream = *st;
  std::weak_ptr<h2::Stream> weak = stream;
  co_return Opened{stream, [weak]() -> awaitable<Result<int>> {
                     auto s = weak.lock();
                     if (!s) co_return ErrClosed();
                     auto head = co_await s->ResponseHeaders();
                     if (!head.ok()) co_return head.error();
                     // A status that is not a number turns into 0, which the callers refuse like
                     // any other value but 200.
                     co_return std::atoi(h2::Get(*head, ":status").c_str());
                   }};
}

void Client::roundTrip(std::shared_ptr<httpConn> conn, h2::Headers request) {
  if (options_.HealthCheck)
    std::call_once(startOnce_, [this] {
      // lastGood_ starts at zero, which would make the first check due at once; setting it here
      // gives the first tunnel a full period.
      resetHealthCheck();
      Spawn(loopHealthCheck(), "trusttunnel health check");
    });
  // The tunnel counts from here until its endpoint is closed. A refused tunnel therefore still
  // counts while its owner keeps the endpoint open. The once flag keeps the decrement single even
  // if the function is called again.
  count_.fetch_add(1);
  std::weak_ptr<Client> weak = weak_from_this();
  auto done = std::make_shared<std::once_flag>();
  conn->setCloseFn([weak, done] {
    std::call_once(*done, [&] {
      if (auto c = weak.lock()) c->count_.fetch_sub(1);
    });
  });
  // The task owns both the client and the httpConn, so neither goes away while the tunnel is being
  // set up, even if the caller drops the endpoint.
  SpawnLocal(runTunnel(shared_from_this(), std::move(conn), std::move(request)), "trusttunnel tunnel");
}

awaitable<void> Client::runTunnel(std::shared_ptr<Client> self, std::shared_ptr<httpConn> conn, h2::Headers request) {
  // The limit covers the wait for the answer only.
  auto [ctx, cancel] = Context::WithTimeout(self->ctx_, kResponseLimit);
  // Dialling and the TLS handshake, when a new connection is needed, use up part of the same five
  // seconds.
  auto s = co_await WithContext(ctx, self->open(ctx, request));
  if (!s.ok()) {
    cancel(Error());
    conn->setup(s.error());
    co_return;
  }
  StreamConnPtr stream = s->body;
  // Kept in a local until the wait is over: the lambda is a coroutine and reads its captured
  // pointer from the function object itself.
  auto statusOf = std::move(s->status);
  // From here writers may send. If the endpoint was closed first, attach has not stored the stream
  // and it must be closed here.
  if (!conn->attach(stream, stream->LocalAddr(), stream->RemoteAddr())) {
    cancel(Error());
    (void)stream->Close();
    co_return;
  }
  auto status = co_await WithContext(ctx, statusOf());
  cancel(Error());
  if (!status.ok()) {
    conn->setup(status.error());
    co_return;
  }
  // setup also closes the attached stream, so later writes fail and tcpConn reports this error in
  // place of the stream's own.
  if (*status != 200) {
    conn->setup(errorf("unexpected status code: {}", *status));
    co_return;
  }
  // An accepted tunnel proves the connection as well as a check would, so the next check moves
  // back by a full period.
  self->resetHealthCheck();
  conn->setup(Error());
}

// Returns without waiting. The caller's context is not used; the client's own context and
// kResponseLimit bound the opening.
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
  // The check opens its request directly, without an httpConn, so it does not show in Count.
  auto request = connectRequest(kCheckAuthority, kCheckUserAgent);
  auto s = co_await WithContext(ctx, open(ctx, request));
  // Done on failure too: otherwise loopHealthCheck would find the check still due and repeat it
  // without a pause.
  resetHealthCheck();
  if (!s.ok()) co_return s.error();
  StreamConnPtr stream = s->body;
  auto statusOf = std::move(s->status);
  (void)stream->CloseWrite();
  auto status = co_await WithContext(ctx, statusOf());
  (void)stream->Close();
  resetHealthCheck();
  if (!status.ok()) co_return status.error();
  if (*status != 200) co_return errorf("unexpected status code: {}", *status);
  co_return Status{};
}

void Client::resetHealthCheck() { lastGood_.store(nowTicks()); }

awaitable<void> Client::loopHealthCheck() {
  std::weak_ptr<Client> weak = weak_from_this();
  for (;;) {
    Clock::duration wait;
    {
      // The strong reference ends with this block, before the sleep, so the loop does not keep an
      // idle client alive.
      auto self = weak.lock();
      if (!self || self->closed_) co_return;
      // With the last reset at 10 s the check is due at 17 s. A tunnel accepted at 15 s moves that
      // to 22 s.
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
    // Sleeps are cut to one second so that a closed or destroyed client is noticed soon: a wait of
    // 2.5 s is slept as 1, 1 and about 0.5 s.
    co_await Sleep(std::min<Clock::duration>(wait, std::chrono::seconds(1)));
  }
}

Error Client::Close() {
  h2::SessionPtr s;
  quic::H3ConnPtr h;
  {
    std::lock_guard l(mu_);
    // Set under mu_, so a dial in progress either has stored its connection, which is taken here,
    // or sees the flag and closes it itself. A repeated Close finds nothing left to close.
    closed_ = true;
    s = std::move(session_);
    h = std::move(h3_);
  }
  if (s) s->Close();
  if (h) (void)h->Close();
  return Error();
}

}  // namespace krav::transport::trusttunnel
