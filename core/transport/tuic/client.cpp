/*
 * Runs the client side of TUIC versions 4 and 5 over one QUIC connection that is dialled on first
 * use and dialled again after it fails. TCP connections become bidirectional streams; UDP
 * associations receive through pipes, which background loops fill from datagrams or unidirectional
 * streams by association ID. Both draw on one count of open streams, kept per connection
 * generation and given back with a delay after a close. Client is the owning handle around
 * clientImpl: the connections it hands out hold a reference to it, and its destruction closes the
 * QUIC connection.
 */
#include "transport/tuic/client.hpp"

#include "transport/tuic/client_wire.hpp"

#include "common/log/log.hpp"
#include "net/conn/early_conn.hpp"
#include "net/conn/ref_conn.hpp"
#include "net/deadline/pipe.hpp"
#include "net/packet/packet.hpp"
#include "transport/tuic/v4.hpp"
#include "transport/tuic/v5.hpp"

#include <gnutls/crypto.h>

#include <algorithm>
#include <map>
#include <mutex>

namespace krav::transport::tuic {

const Error& ErrClientClosed() {
  // Allocated and never freed, so the reference stays valid even while other statics are being
  // destroyed at exit.
  static const Error& e = *new Error(Error::New("tuic: client closed"));
  return e;
}
const Error& ErrTooManyOpenStreams() {
  static const Error& e = *new Error(Error::New("tuic: too many open streams"));
  return e;
}

namespace {

// Read when a release starts its wait, so a change does not affect waits already running.
std::atomic<int64_t> releaseDelayMs{5000};

template <class T>
T randomValue() {
  // The bytes of v are overwritten directly, so T must be a plain type such as an integer.
  T v{};
  gnutls_rnd(GNUTLS_RND_NONCE, &v, sizeof v);
  return v;
}

}  // namespace

void SetStreamReleaseDelayForTest(std::chrono::milliseconds d) { releaseDelayMs = d.count(); }

namespace clientwire {

awaitable<Result<std::pair<uint32_t, std::vector<uint8_t>>>> ReadUniPacket(StreamConn& s, bool isV5) {
  std::vector<uint8_t> cmd;
  // ReadCommand grows cmd to the sizes DecodePacket asks for; UniPacket then takes the association
  // ID from the complete command.
  auto st = co_await ReadCommand(s, {}, cmd, [isV5](std::span<const uint8_t> b, Error& err) {
    return DecodePacket(b, isV5, err);
  });
  if (!st.ok()) co_return st.error();
  co_return UniPacket(cmd, isV5);
}

}  // namespace clientwire

// The state of one client: its options, the current connection, the open
// count and the associations' pipes.
class clientImpl : public std::enable_shared_from_this<clientImpl> {
 public:
  // Only the option set of the chosen version is read; the other one is left at its defaults.
  clientImpl(bool isV5, v5::ClientOption o5, v4::ClientOption o4, bool udp, DialFunc dial)
      : v5_(isV5), o5_(std::move(o5)), o4_(o4), udp_(udp), dial_(std::move(dial)) {}

  UdpRelayMode mode() const { return v5_ ? o5_.RelayMode : o4_.RelayMode; }
  size_t maxRelay() const { return v5_ ? o5_.MaxUdpRelayPacketSize : o4_.MaxUdpRelayPacketSize; }
  int64_t maxOpen() const { return v5_ ? o5_.MaxOpenStreams : o4_.MaxOpenStreams; }
  const char* versionName() const { return v5_ ? "TuicV5" : "TuicV4"; }

  // Returns the live connection or dials one. mu_ is released before each co_await, as a
  // std::mutex must not be held across a suspension; dialMu_ is the lock that spans the dial.
  awaitable<Result<quic::ConnPtr>> getQuicConn(ContextPtr ctx) {
    {
      std::lock_guard l(mu_);
      if (current_) co_return current_;
    }
    // Concurrent first uses wait for one dial.
    auto guard = co_await dialMu_.Lock();
    {
      // Looks again, because a caller that waited for dialMu_ usually finds the connection its
      // predecessor has just dialled.
      std::lock_guard l(mu_);
      if (current_) co_return current_;
    }
    auto c = co_await dial_(ctx);
    if (!c.ok()) co_return c.error();
    quic::ConnPtr conn = *c;
    {
      // Connection, generation and zero count change under one lock. If generation 1 still had 7
      // streams open, their late releases no longer match generation 2 and cannot push its count
      // below zero.
      std::lock_guard l(mu_);
      current_ = conn;
      currentGen_ = ++gens_;
      openStreams_ = 0;
    }
    auto self = shared_from_this();
    // The receive loops get a weak pointer, since they run as long as the connection and would
    // otherwise keep the client alive. Authentication ends by itself and may hold a strong one.
    std::weak_ptr<clientImpl> weak = self;
    auto ex = conn->GetExecutor();
    SpawnOn(ex, authenticate(self, conn), "tuic authenticate");
    if (v5_) {
      if (udp_ && mode() == UdpRelayModeQuic) SpawnOn(ex, uniStreams(weak, conn), "tuic uni streams");
      // Version 5 runs this loop in both relay modes and without UDP too; the handler drops
      // packets unless native relay is in use.
      SpawnOn(ex, datagrams(weak, conn), "tuic datagrams");
    } else if (udp_) {
      if (mode() == UdpRelayModeNative)
        SpawnOn(ex, datagrams(weak, conn), "tuic datagrams");
      else
        SpawnOn(ex, uniStreams(weak, conn), "tuic uni streams");
    }
    co_return conn;
  }

  // One more open stream or association, or ErrTooManyOpenStreams(); the
  // generation of the connection it was counted for.
  Result<uint64_t> take(const quic::ConnPtr& conn) {
    std::lock_guard l(mu_);
    // A connection replaced meanwhile: its streams fail on their own and
    // count for no generation.
    if (conn != current_) return uint64_t(0);
    // The new total must stay below the limit: with a maximum of 100, the 99th open succeeds and
    // the 100th is refused and uncounted.
    if (openStreams_.fetch_add(1) + 1 >= maxOpen()) {
      openStreams_.fetch_sub(1);
      return ErrTooManyOpenStreams();
    }
    return currentGen_;
  }
  // For opens that failed before anything was sent, so there is no delay. Generation 0 from take
  // matches nothing, as the first connection gets 1.
  void giveBack(uint64_t gen) {
    std::lock_guard l(mu_);
    if (gen == currentGen_) openStreams_.fetch_sub(1);
  }

  // The count back a while after a close; a closed client's last release
  // closes the connection. A count taken on a connection that a newer one
  // has replaced is not given back: the newer one's count started at 0.
  void releaseLater(quic::ConnPtr conn, uint64_t gen) {
    // Raised before the coroutine is spawned, so PendingReleases() covers a release that has not
    // begun to run.
    ++pendingReleases_;
    // The values are passed as parameters, which are copied into the coroutine frame; captures
    // would die with the temporary lambda at the first suspension.
    Spawn([](std::shared_ptr<clientImpl> self, quic::ConnPtr conn, uint64_t gen) -> awaitable<void> {
      co_await Sleep(std::chrono::milliseconds(releaseDelayMs.load()));
      bool last = false;
      {
        std::lock_guard l(self->mu_);
        // The decrement and the test for zero are one step, so a single release sees itself as the
        // last.
        if (gen == self->currentGen_) last = self->openStreams_.fetch_sub(1) - 1 == 0;
      }
      if (last && self->closed_) self->forceClose(conn, ErrClientClosed());
      --self->pendingReleases_;
    }(shared_from_this(), std::move(conn), gen), "tuic stream release");
  }

  // Errors by which the connection itself ended close it for good (the
  // next use dials anew); a stream's own errors leave it in use.
  void deferQuicConn(const quic::ConnPtr& conn, const Error& err) {
    // An empty error does nothing, which lets callers pass the outcome of an operation without
    // checking it first.
    if (!err || !conn) return;
    if (conn->Err() || err.Is(quic::ErrIdleTimeout())) forceClose(conn, err);
  }

  // A null conn stands for the current one. After this the next getQuicConn dials anew, and the
  // associations' pipes are closed so that their readers wake up.
  void forceClose(quic::ConnPtr conn, const Error& err) {
    {
      std::lock_guard l(mu_);
      if (!conn) conn = current_;
      // An older connection never clears a newer one.
      if (conn && conn == current_) current_.reset();
    }
    if (conn) (void)conn->CloseWithError(kCodeForceClose, err ? err.Message() : "");
    std::map<uint32_t, StreamConnPtr> pipes;
    {
      // The map is emptied under the lock but the pipes are closed outside it, so assocMu_ is not
      // held while Close runs. A later removeAssoc for one of these IDs finds nothing and does no
      // harm.
      std::lock_guard l(assocMu_);
      pipes.swap(assocs_);
    }
    for (auto& [id, w] : pipes) (void)w->Close();
  }

  quic::ConnPtr current() {
    std::lock_guard l(mu_);
    return current_;
  }

  void close() {
    // The flag is set before the count is read, while a release lowers the count before it reads
    // the flag. Whichever comes second sees the other, so the close is not missed. With streams
    // still open, the last release does it.
    closed_ = true;
    if (openStreams_.load() == 0) forceClose(nullptr, ErrClientClosed());
  }

  // Called when the owning Client is destroyed; unlike close, it does not wait for the count to
  // reach zero.
  void finalise() {
    log::Debugln("Close {} Client at {}", versionName(), static_cast<const void*>(this));
    forceClose(nullptr, ErrClientClosed());
  }

  awaitable<Result<StreamConnPtr>> dialContext(ContextPtr ctx, const Metadata& metadata);
  awaitable<Result<DatagramConnPtr>> listenPacket(ContextPtr ctx, const Metadata& metadata);

  void removeAssoc(uint32_t id) {
    std::lock_guard l(assocMu_);
    assocs_.erase(id);
  }
  // The caller gets its own reference, so the pipe stays valid if the association is removed
  // during the write. An unknown ID gives null and its packet is dropped.
  StreamConnPtr assoc(uint32_t id) {
    std::lock_guard l(assocMu_);
    auto it = assocs_.find(id);
    return it == assocs_.end() ? nullptr : it->second;
  }

  std::atomic<int64_t> openStreams_{0};
  std::atomic<bool> closed_{false};
  std::atomic<int64_t> lastVisited_{0};  // ticks of Clock; 0: never
  std::atomic<int64_t> pendingReleases_{0};

 private:
  // Sends the Authenticate command on a unidirectional stream of its own. Version 4 sends its
  // configured token at once; version 5 must first derive one from the TLS session.
  static awaitable<void> authenticate(std::shared_ptr<clientImpl> self, quic::ConnPtr conn) {
    std::vector<uint8_t> buf;
    if (self->v5_) {
      // The exporter needs the finished handshake (an early dial returns
      // before it); streams and packets do not wait for this.
      if (auto st = co_await conn->HandshakeDone(Context::Background()); !st.ok()) {
        self->deferQuicConn(conn, st.error());
        co_return;
      }
      auto token = v5::GenToken(*conn, self->o5_.Uuid, self->o5_.Password);
      if (!token.ok()) {
        self->deferQuicConn(conn, token.error());
        co_return;
      }
      v5::AuthenticateCmd a;
      a.UUID = self->o5_.Uuid;
      a.TOKEN = *token;
      a.WriteTo(buf);
    } else {
      v4::AuthenticateCmd a;
      a.TKN = self->o4_.Token;
      a.WriteTo(buf);
    }
    auto s = conn->OpenUniStream();
    if (!s.ok()) {
      self->deferQuicConn(conn, s.error());
      co_return;
    }
    auto w = co_await (*s)->Write(buf);
    // The stream is finished only after a full write. A failure on either step goes to
    // deferQuicConn, which decides whether the connection is lost.
    Error e = w.ok() ? (*s)->CloseWrite() : w.error();
    self->deferQuicConn(conn, e);
  }

  static awaitable<void> datagrams(std::weak_ptr<clientImpl> weak, quic::ConnPtr conn) {
    for (;;) {
      auto d = co_await conn->ReceiveDatagram(Context::Background());
      // The strong reference lasts for one turn of the loop and is gone before the next wait, so
      // an idle loop does not delay the client's destruction.
      auto self = weak.lock();
      if (!self) co_return;
      if (!d.ok()) {
        self->deferQuicConn(conn, d.error());
        co_return;
      }
      // Each datagram is delivered by its own coroutine, so a pipe whose reader is slow does not
      // hold up the other associations.
      SpawnOn(conn->GetExecutor(), [](std::shared_ptr<clientImpl> self, std::vector<uint8_t> d) -> awaitable<void> {
        auto id = clientwire::DatagramAssoc(d, self->v5_);
        if (!id || !self->udp_ || self->mode() != UdpRelayModeNative) co_return;
        // The whole command goes into the pipe, header included; the association decodes it again
        // on its side.
        if (auto w = self->assoc(*id)) (void)co_await w->Write(d);
      }(self, std::move(*d)), "tuic datagram");
    }
  }

  static awaitable<void> uniStreams(std::weak_ptr<clientImpl> weak, quic::ConnPtr conn) {
    for (;;) {
      auto s = co_await conn->AcceptUniStream(Context::Background());
      auto self = weak.lock();
      if (!self) co_return;
      if (!s.ok()) {
        self->deferQuicConn(conn, s.error());
        co_return;
      }
      // One packet is read per stream. Waiting for its bytes happens here and not in the accept
      // loop, so a stalled stream blocks only itself.
      SpawnOn(conn->GetExecutor(), [](std::shared_ptr<clientImpl> self, quic::StreamPtr s) -> awaitable<void> {
        auto r = net::NewBufferedConn(s);
        auto p = co_await clientwire::ReadUniPacket(*r, self->v5_);
        if (p.ok())
          if (auto w = self->assoc(p->first)) (void)co_await w->Write(p->second);
        // Reached after success and failure alike: whatever else the peer sends on this stream is
        // not wanted.
        s->CancelRead(0);
      }(self, std::move(*s)), "tuic uni stream");
    }
  }

  bool v5_;
  v5::ClientOption o5_;
  v4::ClientOption o4_;
  bool udp_;
  DialFunc dial_;
  std::mutex mu_;  // current_, its generation, and the count's changes by generation
  // Null before the first dial and after a forced close.
  quic::ConnPtr current_;
  // gens_ only rises, so a generation is not reused; currentGen_ keeps its value after the
  // connection is dropped, until the next dial.
  uint64_t currentGen_ = 0, gens_ = 0;
  AsyncMutex dialMu_;
  std::mutex assocMu_;
  std::map<uint32_t, StreamConnPtr> assocs_;  // ASSOC_ID to the writing end of its pipe
};

namespace {

// One UDP association of a client.
class quicStreamPacketConn final : public DatagramConn {
 public:
  using ErrorHook = std::function<void(const quic::ConnPtr&, const Error&)>;
  // input is the reading end of the association's pipe. errHook gets the outcome of writes and of
  // the close, empty errors included; closeHook runs once and gives the association's count back.
  quicStreamPacketConn(bool isV5, uint32_t id, quic::ConnPtr conn, net::BufferedConnPtr input, UdpRelayMode mode,
                       size_t maxSize, ErrorHook errHook, std::function<void()> closeHook)
      : v5_(isV5),
        id_(id),
        conn_(std::move(conn)),
        input_(std::move(input)),
        mode_(mode),
        max_(maxSize),
        errHook_(std::move(errHook)),
        closeHook_(std::move(closeHook)) {
  }
  // An association dropped without a Close is still dissociated and its count released.
  ~quicStreamPacketConn() override { (void)Close(); }

  awaitable<Result<std::pair<size_t, AddrPtr>>> ReadFrom(std::span<uint8_t> b) override {
    std::vector<uint8_t> data;
    AddrPtr from;
    if (auto st = co_await next(data, from); !st.ok()) co_return st.error();
    // A packet longer than b is cut and its rest lost: 1500 bytes of a 2000-byte packet reach a
    // 1500-byte buffer.
    size_t n = std::min(b.size(), data.size());
    std::copy_n(data.begin(), n, b.begin());
    co_return std::pair<size_t, AddrPtr>{n, from};
  }

  awaitable<Result<PacketRead>> WaitReadFrom() override {
    auto data = std::make_shared<std::vector<uint8_t>>();
    AddrPtr from;
    if (auto st = co_await next(*data, from); !st.ok()) co_return st.error();
    last_ = data;  // lent until the next read
    co_return PacketRead{std::span<const uint8_t>(*data), nullptr, from};
  }

  awaitable<Result<size_t>> WriteTo(std::span<const uint8_t> b, AddrPtr to) override {
    // Version 5 can split a packet, so its bound is the 16-bit SIZE field. Native version 4 has no
    // fragments, which makes the configured maximum a hard limit.
    if (v5_ && b.size() > 65535) co_return wrapf(quic::ErrDatagramTooLarge(), "DATAGRAM frame too large (max 65535 bytes)");
    if (!v5_ && mode_ == UdpRelayModeNative && b.size() > max_)
      co_return wrapf(quic::ErrDatagramTooLarge(), "DATAGRAM frame too large (max {} bytes)", max_);
    if (closed_) co_return ErrClosed();
    Error err = co_await write(b, std::move(to));
    if (errHook_) errHook_(conn_, err);
    if (err) co_return err;
    co_return b.size();
  }

  Error Close() override {
    // Runs once even when an explicit Close is followed by the destructor; later calls return the
    // first result. closed_ is set first so that new writes are refused while the rest proceeds.
    std::call_once(once_, [this] {
      closed_ = true;
      net::BufferedConnPtr in;
      {
        std::lock_guard l(mu_);
        // Taking input_ away under the lock makes later reads and SetReadDeadline see a closed
        // association.
        in.swap(input_);
      }
      if (in) {
        (void)in->Close();
        std::vector<uint8_t> buf;
        if (v5_)
          v5::DissociateCmd{uint16_t(id_)}.WriteTo(buf);
        else
          v4::DissociateCmd{id_}.WriteTo(buf);
        auto s = conn_->OpenUniStream();
        if (!s.ok()) {
          closeErr_ = s.error();
        } else {
          // Close is not a coroutine and cannot await a Write, so the command is queued with Send
          // and pushed out with Flush.
          closeErr_ = (*s)->Send(buf, true);
          conn_->Flush();
        }
      }
      // The hooks run after the Dissociate attempt, whether or not it worked, so a dead connection
      // does not leak the count.
      if (errHook_) errHook_(conn_, closeErr_);
      if (closeHook_) closeHook_();
    });
    return closeErr_;
  }

  AddrPtr LocalAddr() const override { return conn_->LocalAddr(); }
  Error SetReadDeadline(TimePoint t) override {
    std::lock_guard l(mu_);
    return input_ ? input_->SetReadDeadline(t) : Error();
  }
  // Only read deadlines have an effect. SetDeadline is ignored as a whole and does not set the
  // read deadline either.
  Error SetDeadline(TimePoint) override { return Error(); }
  Error SetWriteDeadline(TimePoint) override { return Error(); }

 private:
  // The next whole packet of the association.
  awaitable<Status> next(std::vector<uint8_t>& data, AddrPtr& from) {
    // A reference of its own keeps the pipe's reader alive if Close swaps input_ out during the
    // wait.
    net::BufferedConnPtr in;
    {
      std::lock_guard l(mu_);
      in = input_;
    }
    if (!in) co_return ErrClosed();
    bool isV5 = v5_;
    auto decode = [isV5](std::span<const uint8_t> b, Error& err) { return clientwire::DecodePacket(b, isV5, err); };
    std::vector<uint8_t> cmd;
    for (;;) {
      if (auto st = co_await ReadCommand(*in, {}, cmd, decode); !st.ok()) co_return st;
      Error err;
      // A command that completes no packet and gives no error, such as one fragment of several,
      // leads to another read.
      if (assocIn_.Take(cmd, data, from, err)) co_return Status{};
      if (err) co_return err;
    }
  }

  awaitable<Error> write(std::span<const uint8_t> b, AddrPtr to) {
    auto addr = NewAddressNetAddr(to);
    if (!addr.ok()) co_return addr.error();
    std::vector<uint8_t> buf;
    if (v5_) {
      v5::PacketCmd p;
      p.ASSOC_ID = uint16_t(id_);
      // Fragments are put together by packet ID, so a fresh random one keeps this packet apart
      // from others in flight.
      p.PKT_ID = randomValue<uint16_t>();
      p.SIZE = uint16_t(b.size());
      p.ADDR = *addr;
      p.DATA = b;
      if (mode_ == UdpRelayModeQuic) {
        p.WriteTo(buf);
        co_return co_await onStream(buf);
      }
      // Filled in by SendDatagram with the size that would have fitted, which the retry below
      // depends on.
      size_t fits = 0;
      auto send = [this, &fits](std::span<const uint8_t> head, std::span<const uint8_t> payload) {
        return conn_->SendDatagram(head, payload, &fits);
      };
      Error err;
      if (b.size() > max_) {
        err = v5::FragWriteNative(p, max_, buf, send);
      } else {
        p.WriteTo(buf);
        err = conn_->SendDatagram(buf, &fits);
      }
      // What fits one packet now, less the overhead, is the fragment size;
      // a new packet ID, so no fragment sent before mixes with these.
      if (err && err.Is(quic::ErrDatagramTooLarge()) && fits > v5::PacketOverheadEstimate) {
        p.PKT_ID = uint16_t(p.PKT_ID + 1);
        // The second attempt does not ask for a size again: if it fails too, that error is
        // returned.
        err = v5::FragWriteNative(p, fits - v5::PacketOverheadEstimate, buf,
                                  [this](std::span<const uint8_t> head, std::span<const uint8_t> payload) {
                                    return conn_->SendDatagram(head, payload);
                                  });
      }
      co_return err;
    }
    v4::PacketCmd p;
    p.ASSOC_ID = id_;
    p.LEN = uint16_t(b.size());
    p.ADDR = *addr;
    p.DATA = b;
    p.WriteTo(buf);
    if (mode_ == UdpRelayModeNative) co_return conn_->SendDatagram(buf);
    co_return co_await onStream(buf);
  }

  // One stream carries one packet, and its end marks the packet's end. The stream is finished even
  // when the write failed, and the write's error is the one reported.
  awaitable<Error> onStream(std::span<const uint8_t> buf) {
    auto s = conn_->OpenUniStream();
    if (!s.ok()) co_return s.error();
    auto w = co_await (*s)->Write(buf);
    Error fin = (*s)->CloseWrite();
    if (!w.ok()) co_return w.error();
    co_return fin;
  }

  bool v5_;
  uint32_t id_;
  quic::ConnPtr conn_;
  std::mutex mu_;  // input_
  net::BufferedConnPtr input_;
  UdpRelayMode mode_;
  size_t max_;
  ErrorHook errHook_;
  std::function<void()> closeHook_;
  std::once_flag once_;
  Error closeErr_;
  std::atomic<bool> closed_{false};
  // Initialised from v5_, so it must stay declared after that member.
  clientwire::AssocInput assocIn_{v5_};
  std::shared_ptr<std::vector<uint8_t>> last_;
};

}  // namespace

awaitable<Result<StreamConnPtr>> clientImpl::dialContext(ContextPtr ctx, const Metadata& metadata) {
  auto c = co_await getQuicConn(ctx);
  if (!c.ok()) co_return c.error();
  quic::ConnPtr conn = *c;
  // From here the count belongs to this call: early failures hand it back with giveBack. Once the
  // stream object exists, closing it does so through releaseLater.
  auto gen = take(conn);
  if (!gen.ok()) co_return gen.error();
  auto addr = NewAddress(metadata);
  if (!addr.ok()) {
    giveBack(*gen);
    co_return addr.error();
  }
  std::vector<uint8_t> buf;
  if (v5_)
    v5::ConnectCmd{*addr}.WriteTo(buf);
  else
    v4::ConnectCmd{*addr}.WriteTo(buf);
  // Fails at once at the server's stream limit; the count goes back, as
  // nothing was opened.
  auto s = conn->OpenStreamNow();
  if (!s.ok()) {
    giveBack(*gen);
    deferQuicConn(conn, s.error());
    co_return s.error();
  }
  auto self = shared_from_this();
  // The hook holds the client and the connection, so the delayed release can still close that
  // connection if it proves to be the last.
  auto sc = std::make_shared<quicStreamConn>(*s, conn->LocalAddr(), conn->RemoteAddr(),
                                             [self, conn, g = *gen] { self->releaseLater(conn, g); });
  if (auto w = co_await sc->Write(buf); !w.ok()) {
    (void)sc->Close();
    deferQuicConn(conn, w.error());
    co_return w.error();
  }
  // Version 5 has no reply to wait for, so a destination the server cannot reach shows only later,
  // on the stream itself.
  if (v5_) co_return StreamConnPtr(sc);

  auto bc = net::NewBufferedConn(sc);
  auto timeout = o4_.RequestTimeout;
  net::ResponseFunc response = [bc, timeout]() -> awaitable<Error> {
    // The deadline covers only the server's reply and is cleared once that arrives, so it cannot
    // cut off the relayed data. Zero means no limit.
    if (timeout.count() > 0) (void)bc->SetReadDeadline(Clock::now() + timeout);
    auto r = co_await v4::ReadResponse(*bc);
    if (!r.ok()) {
      (void)bc->Close();
      co_return r.error();
    }
    if (!r->Ok()) {
      (void)bc->Close();
      co_return Error::New("connect failed");
    }
    (void)bc->SetReadDeadline(TimePoint{});
    co_return Error();
  };
  // Fast open returns before the reply is read and leaves response to the early connection;
  // otherwise a refusal fails the dial here.
  if (o4_.FastOpen) co_return StreamConnPtr(net::NewEarlyConn(bc, std::move(response)));
  if (Error e = co_await response()) co_return e;
  co_return StreamConnPtr(bc);
}

// The destination in the metadata is not used, as each packet carries its own address. An
// association counts toward the same limit as a stream.
awaitable<Result<DatagramConnPtr>> clientImpl::listenPacket(ContextPtr ctx, const Metadata&) {
  auto c = co_await getQuicConn(ctx);
  if (!c.ok()) co_return c.error();
  quic::ConnPtr conn = *c;
  auto gen = take(conn);
  if (!gen.ok()) co_return gen.error();
  // The writer goes into assocs_ for the receive loops, the reader to the packet connection.
  auto [reader, writer] = net::deadline::Pipe();
  uint32_t id = 0;
  {
    std::lock_guard l(assocMu_);
    for (;;) {
      // Version 5 IDs are 16 bits wide, and the remainder gives 0 to 65534. Version 4 uses a full
      // 32-bit ID.
      id = v5_ ? randomValue<uint32_t>() % 65535 : uint32_t(randomValue<uint64_t>() >> 32);
      // emplace refuses an ID in use, and the loop then draws another, so two live associations
      // cannot share a pipe.
      if (assocs_.emplace(id, writer).second) break;
    }
  }
  auto self = shared_from_this();
  auto pc = std::make_shared<quicStreamPacketConn>(
      v5_, id, conn, net::NewBufferedConn(reader), mode(), maxRelay(),
      [self](const quic::ConnPtr& c, const Error& e) { self->deferQuicConn(c, e); },
      [self, conn, id, g = *gen] {
        // The ID is free again at once, while the count follows after the delay.
        self->removeAssoc(id);
        self->releaseLater(conn, g);
      });
  co_return DatagramConnPtr(pc);
}

Client::Client(std::shared_ptr<clientImpl> impl) : impl_(std::move(impl)) {}
Client::~Client() { impl_->finalise(); }

awaitable<Result<StreamConnPtr>> Client::DialContext(ContextPtr ctx, const Metadata& metadata) {
  // The reference travels with the returned connection, so the destructor cannot force the QUIC
  // connection shut while that is in use.
  auto self = shared_from_this();
  auto c = co_await impl_->dialContext(std::move(ctx), metadata);
  if (!c.ok()) co_return c.error();
  co_return StreamConnPtr(net::NewRefConn(*c, self));
}

awaitable<Result<DatagramConnPtr>> Client::ListenPacket(ContextPtr ctx, const Metadata& metadata) {
  auto self = shared_from_this();
  auto c = co_await impl_->listenPacket(std::move(ctx), metadata);
  if (!c.ok()) co_return c.error();
  co_return DatagramConnPtr(net::packet::NewRefPacketConn(*c, self));
}

int64_t Client::OpenStreams() const { return impl_->openStreams_.load(); }
TimePoint Client::LastVisited() const { return TimePoint(Clock::duration(impl_->lastVisited_.load())); }
void Client::SetLastVisited(TimePoint t) { impl_->lastVisited_ = t.time_since_epoch().count(); }
void Client::Close() { impl_->close(); }
quic::ConnPtr Client::Current() const { return impl_->current(); }
int64_t Client::PendingReleases() const { return impl_->pendingReleases_.load(); }

namespace {
ClientPtr newClient(std::shared_ptr<clientImpl> impl) {
  auto c = std::make_shared<Client>(std::move(impl));
  // Logs the address of the clientImpl, the same one finalise logs, so the two lines can be
  // matched.
  log::Debugln("New {} Client at {}", c->Impl().versionName(), static_cast<const void*>(&c->Impl()));
  return c;
}
}  // namespace

namespace v5 {
ClientPtr NewClient(const ClientOption& option, bool udp, DialFunc dial) {
  return newClient(std::make_shared<clientImpl>(true, option, v4::ClientOption{}, udp, std::move(dial)));
}
}  // namespace v5

namespace v4 {
ClientPtr NewClient(const ClientOption& option, bool udp, DialFunc dial) {
  return newClient(std::make_shared<clientImpl>(false, v5::ClientOption{}, option, udp, std::move(dial)));
}
}  // namespace v4

}  // namespace krav::transport::tuic
