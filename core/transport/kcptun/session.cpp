/*
 * Runs KCP sessions over datagram sockets, for a client with a socket of its own and for a
 * listener that sorts incoming packets to sessions by peer address. Incoming datagrams come from a
 * batch reader, are opened, pass through FEC if the packet carries it, and enter KCP, which wakes
 * waiting readers and writers. Outgoing segments leave KCP through a callback that adds parity
 * packets, seals everything and queues it for the one writer of the socket. Session state has no
 * locks: reads, writes and closing first move to the session's strand, where the loops run too.
 */
#include "transport/kcptun/session.hpp"
#include "transport/kcptun/bytes.hpp"

#include "common/log/log.hpp"
#include "common/runtime.hpp"
#include "net/socket/addr_convert.hpp"
#include "net/socket/udp_conn.hpp"
#include "transport/common/notifier.hpp"
#include "transport/kcptun/fec.hpp"
#include "transport/kcptun/kcp.hpp"


#include <boost/asio/steady_timer.hpp>

#include <sys/socket.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <deque>
#include <map>
#include <optional>
#include <string>

namespace krav::transport::kcptun {

namespace kcptun_session {

constexpr size_t kSessionMtuLimit = 1500;
constexpr size_t kAcceptBacklog = 128;
// Packets queued for the socket before writers wait.
constexpr size_t kTxHighWater = 4096;

// Counts from the first call, and the 32-bit result wraps to 0 after about 49.7 days.
uint32_t nowMs() {
  static const auto start = std::chrono::steady_clock::now();
  return uint32_t(std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start).count());
}


// Datagrams read many at a time from a UDP socket (one system call for a
// burst under load); other datagram connections go one by one.
class BatchReader {
 public:
  static constexpr int kBatch = 32;
  static constexpr size_t kSlot = 2048;  // above kcptun's 1500-byte limit

  explicit BatchReader(std::shared_ptr<DatagramConn> conn) : conn_(std::move(conn)), bufs_(kBatch * kSlot) {
    // Looks through wrapping connections for the UDP socket underneath. If there is none, or it
    // gives no raw access, raw_ stays null and Next reads one datagram at a time.
    for (DatagramConn* c = conn_.get(); c; c = c->Upstream().get()) {
      if (auto* u = dynamic_cast<net::socket::UdpConn*>(c)) {
        if (auto raw = u->SyscallConn(); raw.ok()) raw_ = *raw;
        break;
      }
    }
  }

  struct Packet {
    // Points into the reader's own buffer, which the next call of Next overwrites, so a packet
    // must be used up before reading again.
    std::span<uint8_t> data;
    AddrPtr from;
  };
  // Waits for the next datagrams; an error is the socket's.
  awaitable<Result<std::vector<Packet>>> Next(bool wantFrom) {
    std::vector<Packet> out;
    if (!raw_) {
      auto r = co_await conn_->ReadFrom(std::span<uint8_t>(bufs_.data(), bufs_.size()));
      if (!r.ok()) co_return r.error();
      out.push_back({std::span<uint8_t>(bufs_.data(), r->first), r->second});
      co_return out;
    }
    int got = 0;
    int sysErr = 0;
    // The callback returns false when there is nothing to hand over yet, and true once got or
    // sysErr is set.
    Error e = co_await raw_->Read([&](int fd) {
      // Set up again for each attempt, because recvmmsg overwrites the name length and the flags.
      // Slot i starts at i * 2048, so slot 3 is at byte 6144.
      for (int i = 0; i < kBatch; i++) {
        iov_[i] = {bufs_.data() + size_t(i) * kSlot, kSlot};
        msgs_[i] = {};
        msgs_[i].msg_hdr.msg_iov = &iov_[i];
        msgs_[i].msg_hdr.msg_iovlen = 1;
        msgs_[i].msg_hdr.msg_name = &addrs_[i];
        msgs_[i].msg_hdr.msg_namelen = sizeof addrs_[i];
      }
      int n = ::recvmmsg(fd, msgs_, kBatch, MSG_DONTWAIT, nullptr);
      if (n < 0) {
        if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) return false;
        // A refused datagram (ICMP from a port not yet open) is no end.
        if (errno == ECONNREFUSED) return false;
        sysErr = errno;
        return true;
      }
      got = n;
      return true;
    });
    if (e) co_return e;
    if (sysErr) co_return errorf("kcp: recvmmsg: {}", std::strerror(sysErr));
    for (int i = 0; i < got; i++) {
      // Cut datagrams are not kcptun's: dropped.
      if (msgs_[i].msg_hdr.msg_flags & MSG_TRUNC) continue;
      Packet p{std::span<uint8_t>(bufs_.data() + size_t(i) * kSlot, msgs_[i].msg_len), nullptr};
      if (wantFrom) {
        auto ap = net::socket::FromSockaddr(reinterpret_cast<const sockaddr*>(&addrs_[i]), msgs_[i].msg_hdr.msg_namelen);
        // The listener finds sessions by address, so a packet without a usable one is dropped.
        if (!ap) continue;
        p.from = std::make_shared<UdpAddr>(*ap);
      }
      out.push_back(p);
    }
    // May be empty when every datagram of the batch was dropped; the callers then simply read
    // again.
    co_return out;
  }

 private:
  std::shared_ptr<DatagramConn> conn_;
  std::shared_ptr<net::socket::RawConn> raw_;
  std::vector<uint8_t> bufs_;
  mmsghdr msgs_[kBatch];
  iovec iov_[kBatch];
  sockaddr_storage addrs_[kBatch];
};

// One writer per socket: packets go out in the order queued.
class PacketWriter {
 public:
  PacketWriter(Executor ex, std::shared_ptr<DatagramConn> conn) : conn_(std::move(conn)), wake_(ex), drained_(ex) {}
  // Sets no limit itself. Session writes check Size() against kTxHighWater beforehand, while
  // acknowledgements and retransmissions are queued regardless.
  void Push(std::vector<uint8_t> pkt, AddrPtr to) {
    q_.emplace_back(std::move(pkt), std::move(to));
    wake_.Notify();
  }
  size_t Size() const { return q_.size(); }
  // Wakes both sides: Run, which may be waiting for a packet, and writers waiting for the queue to
  // drain. Run tests stopped_ before each packet, so what is still queued is not sent.
  void Stop() {
    stopped_ = true;
    wake_.Notify();
    drained_.Notify();
  }
  bool Stopped() const { return stopped_; }
  Error Failed() const { return err_; }
  awaitable<void> WaitDrained() { co_await drained_.Wait(); }

  static awaitable<void> Run(std::shared_ptr<PacketWriter> self) {
    while (!self->stopped_) {
      if (self->q_.empty()) {
        // Besides Stop, this is the one place that signals drained_, so a writer held back at 4096
        // packets resumes when the queue is empty, not as soon as it falls below the mark.
        self->drained_.Notify();
        co_await self->wake_.Wait();
        continue;
      }
      auto [pkt, to] = std::move(self->q_.front());
      // Removed before the send suspends, so Size() does not count the packet being written and
      // Push can add more meanwhile.
      self->q_.pop_front();
      auto r = co_await self->conn_->WriteTo(pkt, to);
      if (!r.ok()) {
        // A refused datagram (the peer's port is gone) is a loss KCP
        // recovers from; a closed socket ends the writer.
        if (self->stopped_) break;
        if (r.error().Is(ErrClosed())) {
          self->err_ = r.error();
          self->Stop();
          break;
        }
      }
      DefaultSnmp().outPkts++;
    }
  }

 private:
  std::shared_ptr<DatagramConn> conn_;
  std::deque<std::pair<std::vector<uint8_t>, AddrPtr>> q_;
  Notifier wake_, drained_;
  bool stopped_ = false;
  Error err_;
};

class ListenerImpl;

// One KCP conversation. Everything except closed_ and the fixed addresses and number belongs to
// the strand ex_; the public calls hop there before they touch it.
class SessionImpl final : public KcpSession, public std::enable_shared_from_this<SessionImpl> {
 public:
  SessionImpl(Executor ex, uint32_t conv, std::shared_ptr<PacketWriter> writer, AddrPtr local, AddrPtr remote,
              BlockCryptPtr block, int ds, int ps)
      : ex_(std::move(ex)), writer_(std::move(writer)), local_(std::move(local)), remote_(std::move(remote)),
        block_(std::move(block)), readable_(ex_), writable_(ex_), timer_(ex_),
        kcp_(conv, [this](std::span<uint8_t> p) { output(p); }) {
    // FEC needs both counts above zero and both halves built. Otherwise neither is kept and no
    // room is reserved for its header.
    if (ds > 0 && ps > 0) {
      auto enc = FecEncoder::New(ds, ps, block_ ? kCryptHeaderSize : 0);
      auto dec = FecDecoder::New(ds, ps);
      if (enc.ok() && dec.ok()) {
        enc_.emplace(std::move(*enc));
        dec_.emplace(std::move(*dec));
      }
    }
    if (block_) headerSize_ += kCryptHeaderSize;
    if (enc_) headerSize_ += kFecHeaderSizePlus2;
    // Kcp leaves this much room at the front of each packet, so output can fill in the headers
    // without moving the data. With a cipher and FEC it is 20 + 8 = 28 bytes.
    kcp_.ReserveBytes(int(headerSize_));
  }

  // Separate from the constructor because shared_from_this needs a shared_ptr that already owns
  // the object. The loop holds that pointer and so keeps the session alive until it ends.
  void start() { SpawnOn(ex_, updateLoop(shared_from_this()), "kcp update"); }

  // ---- StreamConn
  awaitable<Result<size_t>> Read(std::span<uint8_t> b) override {
    // The work runs on the session's strand whatever executor the caller is on. It fills the
    // caller's buffer directly, so b must stay valid until the read completes.
    auto op = readOn(shared_from_this(), b);
    co_return co_await asio::co_spawn(ex_, std::move(op), asio::use_awaitable);
  }
  awaitable<Result<size_t>> Write(std::span<const uint8_t> b) override {
    auto op = writeOn(shared_from_this(), b);
    co_return co_await asio::co_spawn(ex_, std::move(op), asio::use_awaitable);
  }
  Error Close() override {
    auto self = shared_from_this();
    // Posted, not run here, so Closed() can still be false just after Close returns.
    asio::post(ex_, [self] { self->end(ErrClosed()); });
    return Error();
  }
  AddrPtr LocalAddr() const override { return local_; }
  AddrPtr RemoteAddr() const override { return remote_; }

  void Apply(const SessionSettings& s) override {
    auto self = shared_from_this();
    asio::dispatch(ex_, [self, s] {
      self->kcp_.SetStreamMode(s.streamMode);
      self->writeDelay_ = s.writeDelay;
      self->kcp_.NoDelay(s.noDelay, s.interval, s.resend, s.noCongestion);
      self->kcp_.WndSize(s.sndWnd, s.rcvWnd);
      // An MTU of zero, below zero or above 1500 is ignored and the current one stays.
      if (s.mtu > 0 && size_t(s.mtu) <= kSessionMtuLimit) self->kcp_.SetMtu(s.mtu);
      self->ackNoDelay_ = s.ackNoDelay;
    });
  }
  uint32_t Conv() const override { return kcp_.Conv(); }
  bool Closed() const override { return closed_.load(); }

  // ---- on the strand
  void packetInput(std::span<uint8_t> pkt) {
    // The client's way in. The listener opens packets itself, since it needs the conversation
    // number to pick a session, and calls kcpInput directly.
    if (end_) return;
    auto data = OpenPacket(block_.get(), pkt);
    // Also catches a failed OpenPacket, which gives an empty span. kcpInput relies on this minimum
    // when it reads the type bytes.
    if (data.size() < kKcpOverhead) return;
    kcpInput(data);
  }

  void kcpInput(std::span<uint8_t> data) {
    DefaultSnmp().inPkts++;
    uint32_t now = nowMs();
    // An FEC header has its type in bytes 4 and 5. In a bare KCP segment the same bytes are the
    // command and the fragment number, which is how the two layouts are told apart.
    uint16_t flag = uint16_t(data[4] | data[5] << 8);
    if (flag == kFecTypeData || flag == kFecTypeParity) {
      if (data.size() < kFecHeaderSizePlus2) return;
      if (!dec_) {
        // The peer uses FEC and we were told nothing: follow with 1/1 as the
        // peer's engine does; a mismatch only loses recovery.
        auto d = FecDecoder::New(1, 1);
        // Only the receiving side follows the peer: enc_ stays unset, so our own packets still go
        // out without FEC.
        if (d.ok()) dec_.emplace(std::move(*d));
      }
      std::vector<std::vector<uint8_t>> recovered;
      if (dec_) recovered = dec_->Decode(data);
      // A parity packet holds no segments of its own and is of use to the decoder alone.
      if (flag == kFecTypeData) kcp_.Input(data.subspan(kFecHeaderSizePlus2), true, ackNoDelay_, now);
      for (auto& r : recovered) {
        if (r.size() < 2) continue;
        // A recovered shard begins with a little-endian size that counts its own two bytes. A size
        // of 102 means 100 bytes of segments from offset 2; a size below 2 or beyond the shard is
        // skipped.
        size_t sz = size_t(r[0] | r[1] << 8);
        if (sz >= 2 && sz <= r.size()) {
          // The false tells Kcp that these segments were rebuilt and did not arrive in a packet of
          // their own.
          if (kcp_.Input(std::span<const uint8_t>(r.data() + 2, sz - 2), false, ackNoDelay_, now) == 0)
            DefaultSnmp().fecRecovered++;
        }
      }
    } else {
      kcp_.Input(data, true, ackNoDelay_, now);
    }
    if (kcp_.PeekSize() > 0) readable_.Notify();
    // Incoming acknowledgements may have freed places in the send window, so writers are woken
    // from here as well.
    if (canWrite()) writable_.Notify();
  }

  // The first error wins and later calls do nothing. Cancelling the timer brings updateLoop back
  // at once to see end_, and the notifications do the same for waiting reads and writes.
  void end(Error err) {
    if (end_) return;
    end_ = std::move(err);
    closed_.store(true);
    timer_.cancel();
    readable_.Notify();
    writable_.Notify();
    if (onClose_) onClose_();
  }

  // Run once, at the end of end(). A client closes its socket here, a listener forgets the
  // session; it has to be set before start().
  std::function<void()> onClose_;
  // Must stay declared above the notifiers and the timer, which the constructor builds from it.
  Executor ex_;

 private:
  // Counts segments queued or not yet acknowledged against both windows. With a send window of 128
  // and a peer window of 32, writing stops at 32.
  bool canWrite() const { return kcp_.WaitSnd() < kcp_.SndWnd() && kcp_.WaitSnd() < kcp_.RmtWnd(); }

  void output(std::span<uint8_t> buf) {
    if (buf.size() < kKcpOverhead + headerSize_) return;
    std::vector<std::vector<uint8_t>> ecc;
    // Parity is computed over the plain packet, so encoding must come before SealPacket encrypts
    // buf in place. Each parity packet is then sealed with a nonce of its own.
    if (enc_) ecc = enc_->Encode(buf);
    if (block_) {
      SealPacket(block_.get(), buf);
      for (auto& p : ecc) SealPacket(block_.get(), p);
    }
    // buf is only a view and the queue outlives this call, so the data is copied; the parity
    // packets are already owned and can be moved.
    writer_->Push(std::vector<uint8_t>(buf.begin(), buf.end()), remote_);
    for (auto& p : ecc) writer_->Push(std::move(p), remote_);
  }

  static awaitable<void> updateLoop(std::shared_ptr<SessionImpl> self) {
    while (!self->end_) {
      // Flush sends what is due and returns the number of milliseconds to wait before the next
      // round.
      uint32_t interval = self->kcp_.Flush(false, nowMs());
      if (self->canWrite()) self->writable_.Notify();
      // Checked once a round, so a session learns of a stopped writer at its next tick. It takes
      // over the writer's error, or ErrClosed if the writer was stopped without one.
      if (self->writer_->Stopped()) {
        self->end(self->writer_->Failed() ? self->writer_->Failed() : ErrClosed());
        break;
      }
      self->timer_.expires_after(std::chrono::milliseconds(interval));
      // As a tuple, so that the cancel in end() comes back as an error code and not as an
      // exception.
      auto [ec] = co_await self->timer_.async_wait(asio::as_tuple(asio::use_awaitable));
      (void)ec;
    }
  }

  static awaitable<Result<size_t>> readOn(std::shared_ptr<SessionImpl> self, std::span<uint8_t> b) {
    if (b.empty()) co_return size_t(0);
    for (;;) {
      // What an earlier read left over goes first, to keep the byte order. A 1000-byte message
      // read with a 300-byte buffer comes out as 300, 300, 300 and 100.
      if (self->pos_ < self->pending_.size()) {
        size_t n = std::min(b.size(), self->pending_.size() - self->pos_);
        std::memcpy(b.data(), self->pending_.data() + self->pos_, n);
        self->pos_ += n;
        co_return n;
      }
      int size = self->kcp_.PeekSize();
      if (size > 0) {
        if (size_t(size) <= b.size()) {
          // As many whole segments as fit: one hop to this strand per
          // buffer, not per segment.
          size_t n = 0;
          // With a 4096-byte buffer and messages of 1300 bytes, three are taken (3900 bytes) and
          // the fourth waits, since only 196 bytes are left.
          while (size > 0 && size_t(size) <= b.size() - n) {
            n += size_t(self->kcp_.Recv(b.subspan(n)));
            size = self->kcp_.PeekSize();
          }
          co_return n;
        }
        // The next message is larger than the caller's buffer: it is received whole into pending_,
        // and the loop then hands out the first part.
        self->pending_.resize(size_t(size));
        self->pos_ = 0;
        self->kcp_.Recv(self->pending_);
        continue;
      }
      // Tested after the data, so bytes that arrived before the end are still delivered.
      if (self->end_) co_return self->end_;
      co_await self->readable_.Wait();
    }
  }

  static awaitable<Result<size_t>> writeOn(std::shared_ptr<SessionImpl> self, std::span<const uint8_t> b) {
    size_t done = 0;
    while (done < b.size()) {
      if (self->end_) co_return self->end_;
      // Two limits apply, the KCP windows and the shared socket queue. After either wait both are
      // tested again, because the other may have filled up and the session may have ended.
      if (!self->canWrite() || self->writer_->Size() >= kTxHighWater) {
        if (self->writer_->Size() >= kTxHighWater)
          co_await self->writer_->WaitDrained();
        else
          co_await self->writable_.Wait();
        continue;
      }
      // Within the window: queue all of it, as the peer does.
      auto rest = b.subspan(done);
      while (!rest.empty()) {
        // Cut so that each Send fits one segment: with an Mss of 1300, 3000 bytes become 1300,
        // 1300 and 400.
        size_t n = std::min<size_t>(rest.size(), self->kcp_.Mss());
        self->kcp_.Send(rest.first(n));
        rest = rest.subspan(n);
      }
      // The whole buffer is now queued, possibly past the window, and the next write waits for
      // that to clear. The returned count means queued, not received by the peer.
      done = b.size();
      // Sent at once when a window is full or no delay is wanted; otherwise the data waits for the
      // next round of updateLoop.
      if (self->kcp_.WaitSnd() >= self->kcp_.SndWnd() || self->kcp_.WaitSnd() >= self->kcp_.RmtWnd() ||
          !self->writeDelay_)
        self->kcp_.Flush(false, nowMs());
    }
    co_return done;
  }

  std::shared_ptr<PacketWriter> writer_;
  AddrPtr local_, remote_;
  BlockCryptPtr block_;
  Notifier readable_, writable_;
  asio::steady_timer timer_;
  Kcp kcp_;
  std::optional<FecEncoder> enc_;
  std::optional<FecDecoder> dec_;
  size_t headerSize_ = 0;
  bool writeDelay_ = false, ackNoDelay_ = false;
  std::vector<uint8_t> pending_;
  size_t pos_ = 0;
  Error end_;
  std::atomic<bool> closed_{false};
};

// The client: a session that owns its socket and reads it.
class ClientSession final {
 public:
  static awaitable<void> readLoop(std::shared_ptr<SessionImpl> s, std::shared_ptr<DatagramConn> conn,
                                  std::shared_ptr<PacketWriter> writer) {
    BatchReader reader(conn);
    while (!s->Closed()) {
      auto r = co_await reader.Next(false);
      if (!r.ok()) {
        if (s->Closed()) break;
        // A refused datagram (ICMP from a port not yet open) is no end.
        if (r.error().Is(ErrTimeout()) || r.error().Is(ErrClosed())) {
          asio::dispatch(s->ex_, [s, e = r.error()] { s->end(e); });
          break;
        }
        continue;
      }
      // Called without a hop, because this loop is spawned on the session's own strand.
      for (auto& p : *r) s->packetInput(p.data);
    }
    // Reached however the session ended; without it Run would go on waiting for packets.
    writer->Stop();
    (void)conn->Close();
  }
};

// The reader, the writer and all peer sessions share the one strand made here, so input() can call
// into sessions directly.
class ListenerImpl final : public KcpListener, public std::enable_shared_from_this<ListenerImpl> {
 public:
  ListenerImpl(std::shared_ptr<DatagramConn> conn, BlockCryptPtr block, int ds, int ps)
      : ex_(runtime::NewStrand()), conn_(std::move(conn)), block_(std::move(block)), ds_(ds), ps_(ps),
        writer_(std::make_shared<PacketWriter>(ex_, conn_)), accepted_(ex_) {}

  void start() {
    SpawnOn(ex_, PacketWriter::Run(writer_), "kcp listener write");
    SpawnOn(ex_, readLoop(shared_from_this()), "kcp listener read");
  }

  awaitable<Result<KcpSessionPtr>> Accept() override {
    auto op = acceptOn(shared_from_this());
    co_return co_await asio::co_spawn(ex_, std::move(op), asio::use_awaitable);
  }
  Error Close() override {
    auto self = shared_from_this();
    asio::post(ex_, [self] { self->end(ErrClosed()); });
    (void)conn_->Close();
    return Error();
  }

 private:
  static awaitable<Result<KcpSessionPtr>> acceptOn(std::shared_ptr<ListenerImpl> self) {
    for (;;) {
      // Sessions already waiting are handed out even after the listener has ended; by then end()
      // has closed those it still had in its map.
      if (!self->backlog_.empty()) {
        auto s = self->backlog_.front();
        self->backlog_.pop_front();
        co_return KcpSessionPtr(s);
      }
      if (self->end_) co_return self->end_;
      co_await self->accepted_.Wait();
    }
  }

  void end(Error e) {
    if (end_) return;
    end_ = std::move(e);
    // Iterates over a copy, because ending a session runs its onClose_, which erases it from
    // sessions_.
    auto sessions = sessions_;
    for (auto& [k, s] : sessions) s->end(end_);
    sessions_.clear();
    writer_->Stop();
    accepted_.Notify();
  }

  void input(std::span<uint8_t> pkt, AddrPtr from) {
    auto data = OpenPacket(block_.get(), pkt);
    if (data.size() < kKcpOverhead) return;
    std::string key = from ? from->String() : "";
    auto it = sessions_.find(key);
    std::shared_ptr<SessionImpl> s = it == sessions_.end() ? nullptr : it->second;
    uint32_t conv = 0, sn = 0;
    bool convKnown = false;
    uint16_t flag = uint16_t(data[4] | data[5] << 8);
    if (flag == kFecTypeData || flag == kFecTypeParity) {
      // A parity packet does not show its conversation number, so convKnown stays false. It can
      // then go to the session already known for this address, but cannot open a new one.
      if (flag == kFecTypeData && data.size() >= kFecHeaderSizePlus2 + kKcpOverhead) {
        conv = LoadLE32(data.data() + kFecHeaderSizePlus2);
        sn = LoadLE32(data.data() + kFecHeaderSizePlus2 + kKcpSnOffset);
        convKnown = true;
      }
    } else {
      conv = LoadLE32(data.data());
      sn = LoadLE32(data.data() + kKcpSnOffset);
      convKnown = true;
    }
    if (s) {
      if (!convKnown || conv == s->Conv()) {
        s->kcpInput(data);
        return;
      }
      // The peer started over (a new conversation from its first segment).
      if (sn != 0) return;
      s->end(ErrClosed());
      s = nullptr;
    }
    // With 128 sessions waiting for Accept, a new peer's packet is dropped before any state is
    // made for it. KCP retransmits, so the peer can still get in later.
    if (!convKnown || backlog_.size() >= kAcceptBacklog) return;
    auto ns = std::make_shared<SessionImpl>(ex_, conv, writer_, conn_->LocalAddr(), from, block_, ds_, ps_);
    std::weak_ptr<ListenerImpl> weak = weak_from_this();
    SessionImpl* raw = ns.get();
    // The weak pointer avoids a cycle between listener and session. Comparing with raw keeps an
    // old session from erasing a newer one that took over the same address.
    ns->onClose_ = [weak, key, raw] {
      if (auto l = weak.lock()) {
        auto it = l->sessions_.find(key);
        if (it != l->sessions_.end() && it->second.get() == raw) l->sessions_.erase(it);
      }
    };
    ns->start();
    // The packet that opened the session is also its first input, so Accept may return a session
    // that already has data to read.
    ns->kcpInput(data);
    sessions_[key] = ns;
    backlog_.push_back(ns);
    accepted_.Notify();
  }

  static awaitable<void> readLoop(std::shared_ptr<ListenerImpl> self) {
    BatchReader reader(self->conn_);
    while (!self->end_) {
      auto r = co_await reader.Next(true);
      if (!r.ok()) {
        if (self->end_) break;
        if (r.error().Is(ErrTimeout()) || r.error().Is(ErrClosed())) {
          self->end(r.error());
          break;
        }
        continue;
      }
      for (auto& p : *r) self->input(p.data, p.from);
    }
  }

  Executor ex_;
  std::shared_ptr<DatagramConn> conn_;
  BlockCryptPtr block_;
  int ds_, ps_;
  std::shared_ptr<PacketWriter> writer_;
  std::map<std::string, std::shared_ptr<SessionImpl>> sessions_;
  std::deque<std::shared_ptr<SessionImpl>> backlog_;
  Notifier accepted_;
  Error end_;
};

}  // namespace kcptun_session
using namespace kcptun_session;

Result<KcpSessionPtr> NewClientSession(uint32_t conv, std::shared_ptr<DatagramConn> conn, AddrPtr remote,
                                       BlockCryptPtr block, int dataShards, int parityShards, Executor ex) {
  if (!conn) return Error::New("kcp: no socket");
  auto writer = std::make_shared<PacketWriter>(ex, conn);
  auto s = std::make_shared<SessionImpl>(ex, conv, writer, conn->LocalAddr(), std::move(remote), std::move(block),
                                         dataShards, parityShards);
  // readLoop looks at Closed() only between reads, so closing the socket is what is meant to end a
  // read in progress.
  s->onClose_ = [conn] { (void)conn->Close(); };
  SpawnOn(ex, PacketWriter::Run(writer), "kcp write");
  SpawnOn(ex, ClientSession::readLoop(s, conn, writer), "kcp read");
  s->start();
  return KcpSessionPtr(s);
}

Result<KcpListenerPtr> Listen(std::shared_ptr<DatagramConn> conn, BlockCryptPtr block, int dataShards,
                              int parityShards) {
  if (!conn) return Error::New("kcp: no socket");
  auto l = std::make_shared<ListenerImpl>(std::move(conn), std::move(block), dataShards, parityShards);
  l->start();
  return KcpListenerPtr(l);
}

}  // namespace krav::transport::kcptun
