/*
 * Carries a byte stream over datagrams by numbering, acknowledging and resending them. Write cuts
 * the stream into chunks, emit seals each one and unacked_ keeps it until an ack passes it;
 * arriving datagrams are opened by a read loop and handed through Deliver to onPacket, which sorts
 * them into in_ for Read. The client has one ArqConn per socket, while ServePackets finds or
 * creates one per peer address and connection id. The stream state of an ArqConn is touched on its
 * strand alone, so it has no lock; the server's session map is shared between strands and has a
 * mutex.
 */
#include "transport/mieru/udp_underlay.hpp"

#include "transport/common/notifier.hpp"
#include "transport/mieru/mieru.hpp"

#include <sodium.h>

#include <atomic>
#include <cstring>
#include <deque>
#include <map>
#include <string>
#include <vector>

namespace krav::transport::mieru {

namespace {

// The kind byte on the wire. ServePackets compares it with a plain 0 to recognise a session's
// first datagram, so kKindData has to stay 0.
constexpr uint8_t kKindData = 0, kKindAck = 1, kKindFin = 2;
// conn id (8), kind (1), seq (4), ack (4).
constexpr size_t kArqHeader = 17;
// The timer looks every 50 ms, so a datagram due after 200 ms is normally resent between 200 and
// 250 ms after its last sending.
constexpr auto kTick = std::chrono::milliseconds(50);
constexpr auto kRto = std::chrono::milliseconds(200);
// A session whose oldest unacknowledged datagram waited this long is dead.
constexpr auto kGiveUp = std::chrono::seconds(10);
// A session that heard nothing from its peer for this long ends.
constexpr auto kIdle = std::chrono::seconds(120);

void put32(std::vector<uint8_t>& b, uint32_t v) {
  for (int i = 3; i >= 0; --i) b.push_back(uint8_t(v >> (8 * i)));
}
uint32_t get32(const uint8_t* p) { return uint32_t(p[0]) << 24 | uint32_t(p[1]) << 16 | uint32_t(p[2]) << 8 | p[3]; }

std::vector<uint8_t> sealPacket(const Key& key, std::span<const uint8_t> plain) {
  NonceCounter nonce;
  randombytes_buf(nonce.n.data(), nonce.n.size());
  // The nonce is copied before Seal, because Seal steps it and the receiver needs the value that
  // was used. It is random per datagram since loss and reordering would put two counters out of
  // step.
  std::vector<uint8_t> out(nonce.n.begin(), nonce.n.end());
  auto sealed = Seal(key, nonce, plain);
  out.insert(out.end(), sealed.begin(), sealed.end());
  return out;
}

// The plain text of a datagram, when key opens it.
std::optional<std::vector<uint8_t>> openPacket(const Key& key, std::span<const uint8_t> d) {
  // At least 24 + 16 + 17 = 57 bytes. This one test lets onPacket, readId and ServePackets index
  // the header without checking again.
  if (d.size() < kNonceSize + kTagSize + kArqHeader) return std::nullopt;
  std::array<uint8_t, kNonceSize> nonce{};
  std::memcpy(nonce.data(), d.data(), kNonceSize);
  std::vector<uint8_t> plain(d.size() - kNonceSize - kTagSize);
  if (!Open(key, nonce, d.subspan(kNonceSize), plain)) return std::nullopt;
  return plain;
}

class ArqConn final : public StreamConn, public std::enable_shared_from_this<ArqConn> {
 public:
  using Send = std::function<awaitable<void>(std::vector<uint8_t>)>;
  ArqConn(Executor ex, Key key, uint64_t id, Send send, AddrPtr local, AddrPtr remote)
      : ex_(ex), key_(key), id_(id), send_(std::move(send)), local_(std::move(local)), remote_(std::move(remote)),
        wake_(ex) {}

  // Apart from the constructor because shared_from_this needs an owning shared_ptr first. The
  // timer's coroutine then keeps the session alive until end_ is set.
  void start() { SpawnOn(ex_, timerLoop(shared_from_this()), "mieru udp timer"); }

  // Hands a datagram's plain text to the session's strand.
  void Deliver(std::vector<uint8_t> p) {
    auto self = shared_from_this();
    asio::post(ex_, [self, p = std::move(p)] { self->onPacket(p); });
  }

  // A datagram's plain text for this session; on the strand.
  void onPacket(std::span<const uint8_t> p) {
    if (end_) return;
    lastHeard_ = Clock::now();
    uint8_t kind = p[8];
    // Every kind carries an ack, the next number the peer expects. The signed difference keeps the
    // comparison right when numbers wrap: ack 1 against a front of 0xFFFFFFFF gives 2, so that
    // datagram is released, while ack 5 against 5 gives 0 and it stays.
    uint32_t seq = get32(p.data() + 9), ack = get32(p.data() + 13);
    // Acknowledged: everything before ack.
    while (!unacked_.empty() && int32_t(ack - unacked_.front().seq) > 0) unacked_.pop_front();
    if (kind == kKindData) {
      // With expected_ at 10, numbers 10 to 137 are kept. Older ones are duplicates, and emplace
      // leaves a copy already held as it is.
      if (int32_t(seq - expected_) >= 0 && int32_t(seq - expected_) < int32_t(kUdpWindow))
        early_.emplace(seq, std::vector<uint8_t>(p.begin() + kArqHeader, p.end()));
      // Moves on only without a gap: if 5 and 6 are waiting and 4 arrives, all three go to in_ and
      // expected_ becomes 7.
      while (!early_.empty() && early_.begin()->first == expected_) {
        auto& d = early_.begin()->second;
        in_.insert(in_.end(), d.begin(), d.end());
        early_.erase(early_.begin());
        ++expected_;
      }
      // Duplicates are acknowledged too. If an ack was lost, the peer would otherwise resend until
      // it gives up.
      sendAck();
    } else if (kind == kKindFin) {
      // A fin carries the number after the sender's last data, so it counts as the end of the
      // stream only when everything before it has arrived.
      if (seq == expected_) peerFin_ = true;
      else if (!peerFin_) sendAck();
    }
    wake_.Notify();
  }

  // The first reason stands and later calls do nothing, so onEnd runs at most once. Has to be
  // called on the strand.
  void end(Error e) {
    if (end_) return;
    end_ = std::move(e);
    closed_.store(true);
    wake_.Notify();
    if (onEnd) onEnd();
  }

  awaitable<Result<size_t>> Read(std::span<uint8_t> b) override {
    auto op = readOn(shared_from_this(), b);
    co_return co_await asio::co_spawn(ex_, std::move(op), asio::use_awaitable);
  }
  awaitable<Result<size_t>> Write(std::span<const uint8_t> b) override {
    auto op = writeOn(shared_from_this(), b);
    co_return co_await asio::co_spawn(ex_, std::move(op), asio::use_awaitable);
  }
  Error Close() override {
    if (closed_.exchange(true)) return Error();
    auto self = shared_from_this();
    asio::post(ex_, [self] {
      // Best effort: sent twice, never retransmitted after the end.
      for (int i = 0; i < 2 && !self->end_; ++i) self->emit(kKindFin, self->nextSeq_, {});
      self->end(ErrClosed());
    });
    return Error();
  }
  AddrPtr LocalAddr() const override { return local_; }
  AddrPtr RemoteAddr() const override { return remote_; }

  std::function<void()> onEnd;  // the server forgets the session

 private:
  // Holds plain text, so each resend is sealed afresh with a new nonce and the current ack. sent
  // moves with every resend; first stays and measures kGiveUp.
  struct Pending {
    uint32_t seq;
    std::vector<uint8_t> data;
    Clock::time_point sent, first;
  };

  void emit(uint8_t kind, uint32_t seq, std::span<const uint8_t> data) {
    std::vector<uint8_t> plain;
    for (int i = 7; i >= 0; --i) plain.push_back(uint8_t(id_ >> (8 * i)));
    plain.push_back(kind);
    put32(plain, seq);
    put32(plain, expected_);
    plain.insert(plain.end(), data.begin(), data.end());
    SpawnOn(ex_, send_(sealPacket(key_, plain)), "mieru udp send");
  }
  // Borrows nextSeq_ without using it up; the receiver does not look at the number of an ack.
  void sendAck() { emit(kKindAck, nextSeq_, {}); }

  static awaitable<Result<size_t>> readOn(std::shared_ptr<ArqConn> self, std::span<uint8_t> b) {
    for (;;) {
      if (!self->in_.empty()) {
        size_t n = std::min(b.size(), self->in_.size());
        std::copy_n(self->in_.begin(), n, b.begin());
        self->in_.erase(self->in_.begin(), self->in_.begin() + std::ptrdiff_t(n));
        co_return n;
      }
      // Buffered bytes come before the end of the stream, and a clean fin before the error of a
      // session that has ended.
      if (self->peerFin_) co_return ErrEof();
      if (self->end_) co_return self->end_;
      co_await self->wake_.Wait();
    }
  }

  // Returns once the last chunk is handed to emit, not once it is acknowledged. 3000 bytes leave
  // as 1200, 1200 and 600. If the session ends midway the caller gets the error, not the count so
  // far.
  static awaitable<Result<size_t>> writeOn(std::shared_ptr<ArqConn> self, std::span<const uint8_t> b) {
    size_t done = 0;
    while (done < b.size()) {
      if (self->end_) co_return self->end_;
      if (self->unacked_.size() >= kUdpWindow) {
        co_await self->wake_.Wait();
        continue;
      }
      size_t n = std::min(kUdpChunk, b.size() - done);
      auto now = Clock::now();
      Pending p{self->nextSeq_++, std::vector<uint8_t>(b.begin() + std::ptrdiff_t(done),
                                                       b.begin() + std::ptrdiff_t(done + n)), now, now};
      self->emit(kKindData, p.seq, p.data);
      self->unacked_.push_back(std::move(p));
      done += n;
    }
    co_return done;
  }

  static awaitable<void> timerLoop(std::shared_ptr<ArqConn> self) {
    asio::steady_timer t(self->ex_);
    while (!self->end_) {
      t.expires_after(kTick);
      auto [ec] = co_await t.async_wait(asio::as_tuple(asio::use_awaitable));
      (void)ec;
      auto now = Clock::now();
      if (now - self->lastHeard_ > kIdle) {
        self->end(ErrTimeout());
        break;
      }
      for (auto& p : self->unacked_) {
        // The break leaves just the inner loop; the outer one stops because end has set end_.
        if (now - p.first > kGiveUp) {
          self->end(ErrTimeout());
          break;
        }
        if (now - p.sent >= kRto) {
          p.sent = now;
          self->emit(kKindData, p.seq, p.data);
        }
      }
    }
  }

  Executor ex_;
  Key key_;
  uint64_t id_;
  Send send_;
  AddrPtr local_, remote_;
  Notifier wake_;
  std::deque<Pending> unacked_;
  // Datagrams that arrived ahead of a gap, by number, until expected_ reaches them.
  std::map<uint32_t, std::vector<uint8_t>> early_;
  std::vector<uint8_t> in_;
  uint32_t nextSeq_ = 0, expected_ = 0;
  Clock::time_point lastHeard_ = Clock::now();
  bool peerFin_ = false;
  Error end_;
  std::atomic<bool> closed_{false};
};

awaitable<void> clientReadLoop(std::shared_ptr<ArqConn> c, DatagramConnPtr socket, Key key, Executor ex) {
  (void)ex;
  std::vector<uint8_t> b(65535);
  for (;;) {
    auto r = co_await socket->ReadFrom(b);
    if (!r.ok()) {
      auto err = r.error();
      asio::post(ex, [c, err] { c->end(err); });
      break;
    }
    auto plain = openPacket(key, std::span<const uint8_t>(b.data(), r->first));
    if (!plain) continue;
    c->Deliver(std::move(*plain));
  }
  (void)socket->Close();
}

// The result is dropped because the timer resends what is not acknowledged. The parameters are
// values, as the coroutine outlives the call that made it.
awaitable<void> sendTo(DatagramConnPtr socket, AddrPtr to, std::vector<uint8_t> d) {
  (void)co_await socket->WriteTo(d, to);
}

uint64_t readId(const std::vector<uint8_t>& p) {
  uint64_t id = 0;
  for (int i = 0; i < 8; ++i) id = id << 8 | p[size_t(i)];
  return id;
}

awaitable<void> serveOne(StreamConnPtr c, std::shared_ptr<const ServerConfig> config) {
  (void)co_await ServeConn(std::move(c), std::move(config));
}

}  // namespace

StreamConnPtr NewUdpUnderlay(DatagramConnPtr socket, AddrPtr server, const Key& key) {
  if (sodium_init() < 0) throw std::runtime_error("libsodium unavailable");
  uint64_t id = 0;
  randombytes_buf(&id, sizeof id);
  Executor ex = runtime::NewStrand();
  ArqConn::Send send = [socket, server](std::vector<uint8_t> d) { return sendTo(socket, server, std::move(d)); };
  auto c = std::make_shared<ArqConn>(ex, key, id, std::move(send), socket->LocalAddr(), server);
  // clientReadLoop waits in ReadFrom, so closing the socket is what lets it finish once the
  // session has ended.
  c->onEnd = [socket] { (void)socket->Close(); };
  c->start();
  SpawnOn(ex, clientReadLoop(c, socket, key, ex), "mieru udp read");
  return c;
}

awaitable<Status> ServePackets(DatagramConnPtr socket, std::shared_ptr<const ServerConfig> config) {
  std::vector<std::pair<std::string, Key>> users;
  for (const auto& [user, password] : config->Users) users.emplace_back(user, UserKey(user, password));
  struct Session {
    std::shared_ptr<ArqConn> conn;
    Key key;
  };
  auto sessions = std::make_shared<std::map<std::string, Session>>();
  auto mu = std::make_shared<std::mutex>();
  std::vector<uint8_t> b(65535);
  for (;;) {
    auto r = co_await socket->ReadFrom(b);
    if (!r.ok()) co_return r.error();
    std::span<const uint8_t> d(b.data(), r->first);
    AddrPtr from = r->second;
    std::string peer = from ? from->String() : "";
    std::shared_ptr<ArqConn> conn;
    std::optional<std::vector<uint8_t>> plain;
    {
      std::lock_guard l(*mu);
      // Sessions are known by their peer: its key opens its datagrams.
      for (auto it = sessions->lower_bound(peer); it != sessions->end() && it->first.rfind(peer, 0) == 0; ++it) {
        plain = openPacket(it->second.key, d);
        if (plain && it->first == peer + "/" + std::to_string(readId(*plain))) {
          conn = it->second.conn;
          break;
        }
        plain.reset();
      }
    }
    if (!conn) {
      std::optional<Key> key;
      for (const auto& [user, k] : users)
        if ((plain = openPacket(k, d))) {
          key = k;
          break;
        }
      if (!key) continue;  // no user's key opens it: dropped
      // Only data with number 0 opens a session, so late acks and fins do not. If number 1
      // overtakes number 0 it is dropped here, and the sender's timer brings it again.
      if ((*plain)[8] != 0 || get32(plain->data() + 9) != 0) continue;  // not the start of a session
      std::lock_guard l(*mu);
      if (sessions->size() >= kMaxUdpSessions) continue;
      std::string name = peer + "/" + std::to_string(readId(*plain));
      Executor ex = runtime::NewStrand();
      ArqConn::Send send = [socket, from](std::vector<uint8_t> out) { return sendTo(socket, from, std::move(out)); };
      conn = std::make_shared<ArqConn>(ex, *key, readId(*plain), std::move(send), socket->LocalAddr(), from);
      // Weak because the map owns the session and the session owns this callback; a strong pointer
      // would keep both alive in a circle.
      std::weak_ptr<std::map<std::string, Session>> weak = sessions;
      conn->onEnd = [weak, mu, name] {
        if (auto s = weak.lock()) {
          std::lock_guard l(*mu);
          s->erase(name);
        }
      };
      (*sessions)[name] = Session{conn, *key};
      conn->start();
      Spawn(serveOne(conn, config), "mieru udp session");
    }
    conn->Deliver(std::move(*plain));
  }
}

}  // namespace krav::transport::mieru
