/*
 * Accepts QUIC connections and turns the TUIC commands on them into calls of the owner's TCP and
 * UDP handlers. Serve gives each connection a serverHandler and spawns handle, which starts three
 * receiving loops and then times the authentication. The loops spawn a task per stream or datagram
 * and route it by its first byte to v4Handler or v5Handler. As these tasks run in no fixed order,
 * streams and packets wait on the connection's AuthSignal, which an Authenticate command or the
 * time-out decides once. UDP answers go back through answerConn, which shares a flag with its
 * association, so that Dissociate stops them.
 */
#include "transport/tuic/server.hpp"

#include "common/log/log.hpp"
#include "common/utils/uuid.hpp"
#include "net/conn/custom_addr.hpp"
#include "transport/quic/congestion_bridge.hpp"
#include "transport/tuic/dispatch.hpp"

#include <fmt/format.h>
#include <gnutls/crypto.h>

#include <atomic>
#include <mutex>

namespace krav::transport::tuic {

namespace {

// Token comparison that takes as long whatever bytes differ.
bool sameBytes(std::span<const uint8_t> a, std::span<const uint8_t> b) {
  if (a.size() != b.size()) return false;
  // Differences are gathered over the whole length; volatile keeps the compiler from ending the
  // loop at the first one. Only unequal lengths return early.
  volatile uint8_t d = 0;
  for (size_t i = 0; i < a.size(); ++i) d = d | (a[i] ^ b[i]);
  return d == 0;
}

uint16_t random16() {
  uint16_t v = 0;
  gnutls_rnd(GNUTLS_RND_NONCE, &v, sizeof v);
  return v;
}

// The authentication outcome: decided once, awaited by every stream and
// packet that came before it.
class AuthSignal {
 public:
  // Whether this call decided it.
  bool Decide(bool ok, std::string user = {}) {
    {
      std::lock_guard l(mu_);
      // The first decision stands. When Authenticate and the time-out race, the loser gets false
      // and leaves the connection alone.
      if (decided_) return false;
      decided_ = true;
      ok_ = ok;
      user_ = std::move(user);
    }
    // Outside the lock: a waiter may resume at once on this thread.
    wake_.Release();
    return true;
  }
  // Decide releases a single permit, and each waiter that gets it passes it on before it looks at
  // the outcome again, so one permit wakes them all in turn. A decision that falls between the
  // check and Acquire is not missed: its permit is already there. Callers that come after the
  // decision return at the check.
  awaitable<bool> Wait() {
    for (;;) {
      {
        std::lock_guard l(mu_);
        if (decided_) co_return ok_;
      }
      (void)co_await wake_.Acquire();
      wake_.Release();  // the next waiter
    }
  }
  // False while undecided as well as after a refusal.
  bool Ok() const {
    std::lock_guard l(mu_);
    return decided_ && ok_;
  }
  // Empty until a decision names a user, so callers read it after Wait has returned true.
  std::string User() const {
    std::lock_guard l(mu_);
    return user_;
  }

 private:
  mutable std::mutex mu_;
  bool decided_ = false, ok_ = false;
  std::string user_;
  // Starts without a permit, so that Acquire blocks until Decide.
  AsyncSemaphore wake_{0};
};

// Answers on one association, as the server sends them: native datagrams
// (fragmented in version 5), or one unidirectional stream each.
class answerConn {
 public:
  answerConn(quic::ConnPtr conn, uint32_t assoc, UdpRelayMode mode, size_t maxSize,
             std::shared_ptr<std::atomic<bool>> writeClosed, bool v5)
      : conn_(std::move(conn)), assoc_(assoc), mode_(mode), max_(maxSize), writeClosed_(std::move(writeClosed)), v5_(v5) {}

  // Sends b as one answer that comes from the address to, and returns the payload's size without
  // the command's header. In version 5 a native answer that is too large is fragmented; in version
  // 4 it is refused.
  awaitable<Result<size_t>> WriteTo(std::span<const uint8_t> b, AddrPtr to) {
    // SIZE is a uint16_t below: a payload of 65536 bytes would be announced as 0.
    if (v5_ && b.size() > 65535) co_return wrapf(quic::ErrDatagramTooLarge(), "DATAGRAM frame too large (max 65535 bytes)");
    if (!v5_ && mode_ == UdpRelayModeNative && b.size() > max_)
      co_return wrapf(quic::ErrDatagramTooLarge(), "DATAGRAM frame too large (max {} bytes)", max_);
    if (closed_) co_return ErrClosed();
    // Set by Dissociate. This object holds the flag itself, so it still sees the change after the
    // association has left the handler's map.
    if (writeClosed_ && writeClosed_->load()) {
      closed_ = true;
      co_return ErrClosed();
    }
    auto addr = NewAddressNetAddr(to);
    if (!addr.ok()) co_return addr.error();
    std::vector<uint8_t> buf;
    Error err;
    if (v5_) {
      v5::PacketCmd p;
      p.ASSOC_ID = uint16_t(assoc_);
      // Drawn once per answer, so p keeps the same ID when a failed whole send is followed by
      // fragments.
      p.PKT_ID = random16();
      p.SIZE = uint16_t(b.size());
      p.ADDR = *addr;
      p.DATA = b;
      if (mode_ == UdpRelayModeNative) {
        auto send = [this](std::span<const uint8_t> head, std::span<const uint8_t> payload) {
          return conn_->SendDatagram(head, payload);
        };
        // Two limits lead to fragments: the configured one, known beforehand, and the connection's
        // own, learnt from a failed send. With max_ at 1500 a payload of 1400 is first sent whole;
        // if the connection reports that 1200 bytes fit, it goes out again in fragments of 1200
        // less the header estimate.
        if (b.size() > max_) {
          err = v5::FragWriteNative(p, max_, buf, send);
        } else {
          p.WriteTo(buf);
          size_t fits = 0;
          err = conn_->SendDatagram(buf, &fits);
          // fits must exceed the estimate, or the unsigned subtraction would wrap or leave no room
          // for payload.
          if (err && err.Is(quic::ErrDatagramTooLarge()) && fits > v5::PacketOverheadEstimate)
            err = v5::FragWriteNative(p, fits - v5::PacketOverheadEstimate, buf, send);
        }
      } else {
        p.WriteTo(buf);
        err = co_await onStream(buf);
      }
    } else {
      v4::PacketCmd p;
      p.ASSOC_ID = assoc_;
      p.LEN = uint16_t(b.size());
      p.ADDR = *addr;
      p.DATA = b;
      p.WriteTo(buf);
      // The command is sent whole in both modes; a datagram the connection finds too large comes
      // back as the error.
      err = mode_ == UdpRelayModeNative ? conn_->SendDatagram(buf) : co_await onStream(buf);
    }
    if (err) co_return err;
    co_return b.size();
  }

 private:
  // One stream carries one command. The sending side is closed even if the write failed, so the
  // stream is not left open.
  awaitable<Error> onStream(std::span<const uint8_t> buf) {
    auto s = conn_->OpenUniStream();
    if (!s.ok()) co_return s.error();
    auto w = co_await (*s)->Write(buf);
    (void)(*s)->CloseWrite();
    if (!w.ok()) co_return w.error();
    co_return Error();
  }

  quic::ConnPtr conn_;
  uint32_t assoc_;
  UdpRelayMode mode_;
  size_t max_;
  std::shared_ptr<std::atomic<bool>> writeClosed_;
  bool v5_;
  // Atomic, as the owner may answer from several threads.
  std::atomic<bool> closed_{false};
};

// One whole packet handed to the owner.
class serverUDPPacket final : public UDPPacket, public UDPPacketInAddr {
 public:
  // The payload is copied: data may point into a receive buffer that lives only as long as the
  // handling task, while the owner may keep the packet longer.
  serverUDPPacket(std::span<const uint8_t> data, std::shared_ptr<answerConn> answer, AddrPtr source, AddrPtr in)
      : data_(data.begin(), data.end()), answer_(std::move(answer)), source_(std::move(source)), in_(std::move(in)) {}
  std::span<const uint8_t> Data() const override { return data_; }
  // Swapping with an empty vector gives the memory back at once, where clear would keep the
  // capacity. Data is empty afterwards.
  void Drop() override { std::vector<uint8_t>().swap(data_); }
  AddrPtr LocalAddr() const override { return source_; }
  AddrPtr InAddr() const override { return in_; }
  awaitable<Result<size_t>> WriteBack(std::span<const uint8_t> b, AddrPtr from) override {
    // The address the answer comes from becomes the ADDR of the command sent to the client.
    return answer_->WriteTo(b, std::move(from));
  }

 private:
  std::vector<uint8_t> data_;
  std::shared_ptr<answerConn> answer_;
  AddrPtr source_, in_;
};

// The stream a version 4 owner is handed: its writes wait until the
// Response went out, so the proxied bytes never come before it (the owner
// may start writing on a thread of its own before HandleTcpFn returned).
class responseFirstConn final : public StreamConn {
 public:
  explicit responseFirstConn(StreamConnPtr c) : c_(std::move(c)) {}
  // Lets waiting and later writes through, unless Close came first.
  void Open() { gate_.Decide(true); }
  awaitable<Result<size_t>> Read(std::span<uint8_t> b) override { return c_->Read(b); }
  awaitable<Result<size_t>> Write(std::span<const uint8_t> b) override {
    bool open = co_await gate_.Wait();
    if (!open) co_return ErrClosed();
    auto r = co_await c_->Write(b);
    co_return r;
  }
  Error Close() override {
    // Before Open this frees blocked writers, which return ErrClosed instead of waiting for good.
    // After Open it changes nothing, as the first decision stands, and later writes are left to
    // the closed stream.
    gate_.Decide(false);
    return c_->Close();
  }
  Error CloseWrite() override { return c_->CloseWrite(); }
  AddrPtr LocalAddr() const override { return c_->LocalAddr(); }
  AddrPtr RemoteAddr() const override { return c_->RemoteAddr(); }
  Error SetDeadline(TimePoint t) override { return c_->SetDeadline(t); }
  Error SetReadDeadline(TimePoint t) override { return c_->SetReadDeadline(t); }
  Error SetWriteDeadline(TimePoint t) override { return c_->SetWriteDeadline(t); }

 private:
  StreamConnPtr c_;
  AuthSignal gate_;
};

// One is filled per served version: tokens for version 4, users (UUID to password) for version 5.
// It is const once NewServer has built it, so connections read it without a lock.
struct Shared {
  TcpHandler tcp;
  UdpHandler udp;
  std::vector<std::array<uint8_t, 32>> tokens;
  std::map<std::array<uint8_t, 16>, std::string> users;
  size_t maxUdpRelayPacketSize = 1500;
};

// What both versions' handlers share: the connection, its identity and the
// outcome of its authentication.
class handlerBase : public ServerHandler {
 public:
  handlerBase(std::shared_ptr<const Shared> opt, quic::ConnPtr conn, std::string uuid)
      : opt_(std::move(opt)), conn_(std::move(conn)), uuid_(std::move(uuid)) {}
  bool AuthOk() const override { return auth_.Ok(); }
  void HandleTimeout() override {
    // Closes the connection only if nothing was decided yet; an Authenticate that was accepted
    // just before wins.
    if (auth_.Decide(false)) (void)conn_->CloseWithError(kCodeAuthenticationTimeout, "AuthenticationTimeout");
  }

 protected:
  void decide(bool ok, std::string user = {}) {
    if (!ok) {
      // A wrong Authenticate after an accepted one does not close the connection, since Decide
      // then returns false.
      if (auth_.Decide(false)) (void)conn_->CloseWithError(kCodeAuthenticationFailed, "AuthenticationFailed");
      return;
    }
    auth_.Decide(true, std::move(user));
  }
  // Each association of each connection is a source of its own.
  AddrPtr source(uint32_t assoc) const {
    // Association 7 of a connection whose uuid is X becomes "tuic-X-7". The uuid is made by the
    // server for each connection, so equal ASSOC_IDs of two clients stay apart.
    return net::NewCustomAddr("tuic", fmt::format("tuic-{}-{}", uuid_, assoc), conn_->RemoteAddr());
  }

  std::shared_ptr<const Shared> opt_;
  quic::ConnPtr conn_;
  std::string uuid_;
  AuthSignal auth_;
  // Guards the assocs_ map of the derived handler, which the tasks of one connection share.
  std::mutex assocMu_;
};

class v5Handler final : public handlerBase {
 public:
  using handlerBase::handlerBase;

  awaitable<Error> HandleUniStream(net::BufferedConnPtr s) override {
    auto head = co_await v5::ReadCommandHead(*s);
    if (!head.ok()) co_return head.error();
    switch (head->TYPE) {
      case v5::Authenticate: {
        auto a = co_await v5::ReadAuthenticateWithHead(*head, *s);
        if (!a.ok()) co_return a.error();
        auto it = opt_->users.find(a->UUID);
        if (it == opt_->users.end()) {
          // An unknown UUID is refused without waiting for the handshake, as there is no password
          // to derive a token from.
          decide(false);
          co_return Error();
        }
        // The exporter needs the finished handshake (the command may come
        // as early data).
        if (auto st = co_await conn_->HandshakeDone(Context::Background()); !st.ok()) co_return st.error();
        auto token = v5::GenToken(*conn_, a->UUID, it->second);
        if (!token.ok()) co_return token.error();
        utils::UUID id;
        id.bytes = a->UUID;
        // The UUID's text form becomes the user name that streams and packets later carry as
        // InUser.
        decide(sameBytes(*token, a->TOKEN), id.String());
        co_return Error();
      }
      case v5::Packet: {
        std::vector<uint8_t> buf;
        auto p = co_await v5::ReadPacketWithHead(*head, *s, buf);
        if (!p.ok()) co_return p.error();
        // The mode follows the way the packet came, so its answers return on unidirectional
        // streams too.
        co_return co_await handlePacket(*p, UdpRelayModeQuic);
      }
      case v5::Dissociate: {
        auto d = co_await v5::ReadDissociateWithHead(*head, *s);
        if (!d.ok()) co_return d.error();
        std::lock_guard l(assocMu_);
        if (auto it = assocs_.find(d->ASSOC_ID); it != assocs_.end()) {
          // The flag is set before the entry goes, because answers already handed to the owner
          // hold only the flag. A later packet with the same ASSOC_ID starts a new association
          // with a flag of its own.
          it->second->writeClosed->store(true);
          assocs_.erase(it);
        }
        co_return Error();
      }
      default: co_return Error();
    }
  }

  awaitable<Error> HandleMessage(std::span<const uint8_t> datagram) override {
    auto d = ReadDatagram(datagram, false, true);
    if (d.err) co_return d.err;
    // No error and no packet: another command, which is ignored.
    if (!d.v5) co_return Error();
    co_return co_await handlePacket(*d.v5, UdpRelayModeNative);
  }

  awaitable<Error> HandleStream(net::BufferedConnPtr conn) override {
    auto c = co_await v5::ReadConnect(*conn);
    if (!c.ok()) co_return c.error();
    // The Connect is already read, but the owner hears of it only once the client is
    // authenticated; until then this task is suspended.
    bool ok = co_await auth_.Wait();
    if (!ok) co_return conn->Close();
    Additions adds;
    adds.push_back(WithInUser(auth_.User()));
    // The owner gets the stream itself, as version 5 sends no response to a Connect that could be
    // overtaken.
    Error e = co_await opt_->tcp(conn, c->ADDR.SocksAddr(), std::move(adds));
    if (e) (void)conn->Close();
    co_return e;
  }

 private:
  struct input {
    std::shared_ptr<std::atomic<bool>> writeClosed = std::make_shared<std::atomic<bool>>(false);
    v5::deFragger defrag;
  };

  awaitable<Error> handlePacket(const v5::PacketCmd& p, UdpRelayMode mode) {
    // Waiting comes before the map is touched, so packets of a client that fails to authenticate
    // create no association.
    bool ok = co_await auth_.Wait();
    if (!ok) co_return Error();
    std::shared_ptr<input> in;
    {
      std::lock_guard l(assocMu_);
      auto& slot = assocs_[p.ASSOC_ID];
      if (!slot) slot = std::make_shared<input>();
      in = slot;
    }
    // A Dissociate may have come since the lock was released; in still keeps the entry alive, and
    // the flag tells.
    if (in->writeClosed->load()) co_return Error();
    v5::Assembled whole;
    // False until the packet is whole: of three fragments, the first two end here and the owner is
    // called once.
    if (!in->defrag.Feed(p, whole)) co_return Error();
    // The answer takes the mode of the fragment that completed the packet, and shares the
    // association's flag.
    auto answer = std::make_shared<answerConn>(conn_, p.ASSOC_ID, mode, opt_->maxUdpRelayPacketSize, in->writeClosed, true);
    auto packet = std::make_shared<serverUDPPacket>(whole.packet.DATA, answer, source(p.ASSOC_ID), conn_->LocalAddr());
    Additions adds;
    adds.push_back(WithInUser(auth_.User()));
    co_return co_await opt_->udp(whole.packet.ADDR.SocksAddr(), packet, std::move(adds));
  }

  std::map<uint16_t, std::shared_ptr<input>> assocs_;
};

class v4Handler final : public handlerBase {
 public:
  using handlerBase::handlerBase;

  awaitable<Error> HandleUniStream(net::BufferedConnPtr s) override {
    auto head = co_await v4::ReadCommandHead(*s);
    if (!head.ok()) co_return head.error();
    switch (head->TYPE) {
      case v4::Authenticate: {
        auto a = co_await v4::ReadAuthenticateWithHead(*head, *s);
        if (!a.ok()) co_return a.error();
        bool ok = false;
        // sameBytes stands left of the ||, so each token is compared even after a match and the
        // time taken does not tell which one matched.
        for (auto& t : opt_->tokens) ok = sameBytes(t, a->TKN) || ok;
        decide(ok);
        co_return Error();
      }
      case v4::Packet: {
        std::vector<uint8_t> buf;
        auto p = co_await v4::ReadPacketWithHead(*head, *s, buf);
        if (!p.ok()) co_return p.error();
        co_return co_await handlePacket(*p, UdpRelayModeQuic);
      }
      case v4::Dissociate: {
        auto d = co_await v4::ReadDissociateWithHead(*head, *s);
        if (!d.ok()) co_return d.error();
        std::lock_guard l(assocMu_);
        if (auto it = assocs_.find(d->ASSOC_ID); it != assocs_.end()) {
          // As in version 5, answers still held by the owner see the flag after the entry is
          // erased.
          it->second->store(true);
          assocs_.erase(it);
        }
        co_return Error();
      }
      default: co_return Error();  // Heartbeat among them
    }
  }

  awaitable<Error> HandleMessage(std::span<const uint8_t> datagram) override {
    auto d = ReadDatagram(datagram, true, false);
    if (d.err) co_return d.err;
    if (!d.v4) co_return Error();
    co_return co_await handlePacket(*d.v4, UdpRelayModeNative);
  }

  awaitable<Error> HandleStream(net::BufferedConnPtr conn) override {
    auto c = co_await v4::ReadConnect(*conn);
    if (!c.ok()) co_return c.error();
    bool ok = co_await auth_.Wait();
    if (!ok) co_return conn->Close();
    // The owner writes through the gate while the Response below goes straight to conn, as it
    // would otherwise wait for itself. The gate opens only after the handler has returned, so a
    // handler must not await its own write to the stream first.
    auto gated = std::make_shared<responseFirstConn>(conn);
    Error e = co_await opt_->tcp(gated, c->ADDR.SocksAddr(), Additions{});
    std::vector<uint8_t> buf;
    // 0x00 reports success and 0xff any error of the owner's handler.
    v4::ResponseCmd{uint8_t(e ? 0xff : 0x00)}.WriteTo(buf);
    auto w = co_await conn->Write(buf);
    if (!w.ok()) {
      (void)gated->Close();
      co_return w.error();
    }
    if (e) {
      (void)gated->Close();
      // The client has had its Response, and the close ends the stream after it, so nothing is
      // left to report to the caller.
      co_return Error();
    }
    // Only now may proxied bytes follow, as the Response has been written.
    gated->Open();
    co_return Error();
  }

 private:
  awaitable<Error> handlePacket(const v4::PacketCmd& p, UdpRelayMode mode) {
    bool ok = co_await auth_.Wait();
    if (!ok) co_return Error();
    std::shared_ptr<std::atomic<bool>> flag;
    {
      std::lock_guard l(assocMu_);
      // Version 4 has no fragments to keep, so an association is no more than its flag.
      auto& slot = assocs_[p.ASSOC_ID];
      if (!slot) slot = std::make_shared<std::atomic<bool>>(false);
      flag = slot;
    }
    if (flag->load()) co_return Error();
    auto answer = std::make_shared<answerConn>(conn_, p.ASSOC_ID, mode, opt_->maxUdpRelayPacketSize, flag, false);
    auto packet = std::make_shared<serverUDPPacket>(p.DATA, answer, source(p.ASSOC_ID), conn_->LocalAddr());
    co_return co_await opt_->udp(p.ADDR.SocksAddr(), packet, Additions{});
  }

  std::map<uint32_t, std::shared_ptr<std::atomic<bool>>> assocs_;
};

}  // namespace

struct Server::Impl : std::enable_shared_from_this<Server::Impl> {
  ServerOption option;
  // Null for a version that is not served.
  std::shared_ptr<const Shared> v4, v5;
  quic::ListenerPtr listener;
  // Ends with Close: the connections' authentication timers stop with it,
  // so no callback of the option runs once the server is closed (their
  // owner may be gone by then).
  ContextPtr open;
  CancelFunc closeOpen;

  // One accepted connection: its handlers, the receiving loops, the
  // authentication timer.
  struct serverHandler {
    quic::ConnPtr conn;
    std::string uuid;
    ServerHandlerPtr v4, v5;
    std::mutex mu;
    std::vector<StreamConnPtr> parked;  // left open, unread: they end with the connection

    ServerHandler* of(uint8_t first) const {
      // A handler that is null counts as a version not served. The pointer returned is borrowed,
      // so callers hold the serverHandler while they use it.
      switch (RouteByFirstByte(std::span<const uint8_t>(&first, 1), v4 != nullptr, v5 != nullptr)) {
        case v4::kVersion: return v4.get();
        case v5::kVersion: return v5.get();
        default: return nullptr;
      }
    }
    void park(StreamConnPtr s) {
      // Dropping the last reference would close the stream through its destructor, so the
      // reference is kept here.
      std::lock_guard l(mu);
      parked.push_back(std::move(s));
    }
  };
  using HandlerPtr = std::shared_ptr<serverHandler>;

  static awaitable<void> datagrams(HandlerPtr h) {
    for (;;) {
      auto d = co_await h->conn->ReceiveDatagram(Context::Background());
      if (!d.ok()) co_return;
      // Emptiness is tested first, since the next test reads the first byte.
      if (d->empty() || !h->of((*d)[0])) continue;
      // A task of its own, because HandleMessage may wait for the authentication and would hold up
      // the loop. h and d are parameters rather than captures: a coroutine copies its parameters
      // into its frame, while captures would die with the temporary lambda.
      SpawnOn(h->conn->GetExecutor(), [](HandlerPtr h, std::vector<uint8_t> d) -> awaitable<void> {
        if (Error e = co_await h->of(d[0])->HandleMessage(d)) log::Debugln("[TUIC] datagram: {}", e.Message());
      }(h, std::move(*d)), "tuic datagram");
    }
  }

  static awaitable<void> streams(HandlerPtr h) {
    for (;;) {
      auto s = co_await h->conn->AcceptStream(Context::Background());
      if (!s.ok()) co_return;
      auto conn = net::NewBufferedConn(
          std::make_shared<quicStreamConn>(*s, h->conn->LocalAddr(), h->conn->RemoteAddr()));
      SpawnOn(h->conn->GetExecutor(), [](HandlerPtr h, net::BufferedConnPtr c) -> awaitable<void> {
        auto peek = co_await c->Peek(1);
        // The stream ended or failed before its first byte, so there is no version to route by.
        if (peek.data.empty()) {
          (void)c->Close();
          co_return;
        }
        ServerHandler* v = h->of(peek.data[0]);
        if (!v) {
          h->park(c);
          co_return;
        }
        if (Error e = co_await v->HandleStream(c)) {
          log::Debugln("[TUIC] stream: {}", e.Message());
          h->park(c);
        }
      }(h, std::move(conn)), "tuic stream");
    }
  }

  static awaitable<void> uniStreams(HandlerPtr h) {
    for (;;) {
      auto s = co_await h->conn->AcceptUniStream(Context::Background());
      if (!s.ok()) co_return;
      SpawnOn(h->conn->GetExecutor(), [](HandlerPtr h, quic::StreamPtr s) -> awaitable<void> {
        auto r = net::NewBufferedConn(s);
        auto peek = co_await r->Peek(1);
        if (!peek.data.empty())
          if (ServerHandler* v = h->of(peek.data[0]))
            if (Error e = co_await v->HandleUniStream(r)) log::Debugln("[TUIC] unidirectional stream: {}", e.Message());
        // Whatever is left unread is given up, also for an unknown version or a command that
        // failed.
        s->CancelRead(0);
      }(h, std::move(*s)), "tuic uni stream");
    }
  }

  awaitable<void> handle(HandlerPtr h) {
    // Keeps option and open alive while this coroutine is suspended, even if the Server has gone.
    auto self = shared_from_this();
    auto ex = h->conn->GetExecutor();
    // The loops start before the handshake is awaited, because early data may already bring
    // commands.
    SpawnOn(ex, datagrams(h), "tuic datagrams");
    SpawnOn(ex, streams(h), "tuic streams");
    SpawnOn(ex, uniStreams(h), "tuic uni streams");
    // The authentication time starts once the handshake completed, or once
    // the handshake's own time-out passed.
    auto [ctx, cancel] = Context::WithTimeout(Context::Background(), option.QuicConfig.HandshakeTimeout);
    (void)co_await h->conn->HandshakeDone(ctx);
    cancel(Error());
    {
      auto [wait, stop] = Context::WithTimeout(open, option.AuthenticationTimeout);
      // A semaphore without permits serves as a sleep: Acquire returns when the time has passed or
      // when Close ends open.
      AsyncSemaphore never(0);
      (void)co_await never.Acquire(wait);
      stop(Error());
    }
    if (open->Done()) co_return;
    // A connection speaks for itself with either version, so one accepted authentication is
    // enough.
    if ((h->v4 && h->v4->AuthOk()) || (h->v5 && h->v5->AuthOk())) co_return;
    if (h->v4) h->v4->HandleTimeout();
    if (h->v5) h->v5->HandleTimeout();
    if (option.OnAuthenticationTimeout) option.OnAuthenticationTimeout();
  }
};

Result<ServerPtr> Server::NewServer(ServerOption option, DatagramConnPtr pc) {
  if (option.Tokens.empty() && option.Users.empty()) {
    // pc belongs to the server from the call on, so it is closed on this failure too.
    if (pc) pc->Close();
    return Error::New("tuic: a server needs tokens or users");
  }
  auto impl = std::make_shared<Impl>();
  std::tie(impl->open, impl->closeOpen) = Context::WithCancel(Context::Background());
  auto shared = [&](bool v5) {
    auto s = std::make_shared<Shared>();
    s->tcp = option.HandleTcpFn;
    s->udp = option.HandleUdpFn;
    if (v5)
      s->users = option.Users;
    else
      s->tokens = option.Tokens;
    // Zero or a negative setting becomes 1; a plain cast would turn -1 into a huge size.
    s->maxUdpRelayPacketSize = size_t(std::max(option.MaxUdpRelayPacketSize, 1));
    return std::shared_ptr<const Shared>(s);
  };
  if (!option.Tokens.empty()) impl->v4 = shared(false);
  if (!option.Users.empty()) impl->v5 = shared(true);
  quic::Listener::Options lo;
  lo.CertificatePEM = option.TlsConfig.CertificatePEM;
  lo.KeyPEM = option.TlsConfig.KeyPEM;
  lo.ALPN = option.TlsConfig.ALPN;
  lo.Transport = option.QuicConfig;
  // Set whatever the option says, hence the wait for the handshake before a version 5 token is
  // computed.
  lo.Transport.EarlyData = true;
  auto l = quic::Listener::Listen(std::move(pc), std::move(lo));
  if (!l.ok()) return l.error();
  impl->listener = *l;
  // Moved last: the shared settings and the listener's options above are copied from it.
  impl->option = std::move(option);
  return ServerPtr(new Server(impl));
}

Server::~Server() { (void)Close(); }

awaitable<Error> Server::Serve() {
  // A copy of the pointer, so that the loop outlives the Server object and ends when Accept fails.
  auto impl = impl_;
  for (;;) {
    auto c = co_await impl->listener->Accept(Context::Background());
    if (!c.ok()) co_return c.error();
    // Set before the handlers exist, so that no answer is sent under another controller.
    quic::SetCongestionController(**c, impl->option.CongestionController, impl->option.CWND, impl->option.BBRProfile);
    auto h = std::make_shared<Impl::serverHandler>();
    h->conn = *c;
    h->uuid = utils::NewUUIDV4().String();
    if (impl->v4) h->v4 = std::make_shared<v4Handler>(impl->v4, h->conn, h->uuid);
    if (impl->v5) h->v5 = std::make_shared<v5Handler>(impl->v5, h->conn, h->uuid);
    SpawnOn(h->conn->GetExecutor(), impl->handle(h), "tuic connection");
  }
}

Error Server::Close() {
  // open ends before the listener closes, so an authentication timer that wakes finds it done and
  // calls nothing of the owner's. The destructor calls Close again after an explicit one.
  impl_->closeOpen(Error());
  impl_->listener->Close();
  return Error();
}

AddrPtr Server::Addr() const { return impl_->listener->Addr(); }

}  // namespace krav::transport::tuic
