#include "transport/hysteria2/hop.hpp"

#include "common/context.hpp"

#include <sodium.h>

#include <algorithm>
#include <cstring>

namespace krav::transport::hysteria2 {

namespace {

constexpr size_t kMaxQueue = 1024;

class SalamanderObfs final : public PacketObfs {
 public:
  explicit SalamanderObfs(std::string_view password) : s_(password) {}
  void Encode(std::span<const uint8_t> packet, std::vector<uint8_t>& buf, std::vector<size_t>& lens) override {
    buf.resize(packet.size() + Salamander::kSaltSize);
    lens.assign(1, s_.Obfuscate(packet, buf));
  }
  // The output span is formed after the resize, since growing the vector may move its storage.
  // packet must therefore not point into buf.
  void EncodeAppend(std::span<const uint8_t> packet, std::vector<uint8_t>& buf, std::vector<size_t>& lens) override {
    size_t at = buf.size();
    buf.resize(at + packet.size() + Salamander::kSaltSize);
    lens.push_back(s_.Obfuscate(packet, {buf.data() + at, packet.size() + Salamander::kSaltSize}));
  }
  size_t Decode(std::span<const uint8_t> datagram, const AddrPort&, std::span<uint8_t> out) override {
    // A result of 0 means no packet: the datagram holds nothing beyond the salt, or out is too
    // small for the payload.
    if (datagram.size() <= Salamander::kSaltSize || out.size() < datagram.size() - Salamander::kSaltSize) return 0;
    return s_.Deobfuscate(datagram, out);
  }

 private:
  Salamander s_;
};

class GeckoObfs final : public PacketObfs {
 public:
  GeckoObfs(std::string_view password, GeckoSizes sizes) : g_(password, sizes) {}
  void Encode(std::span<const uint8_t> packet, std::vector<uint8_t>& buf, std::vector<size_t>& lens) override {
    g_.Encode(packet, buf, lens);
  }
  size_t Decode(std::span<const uint8_t> datagram, const AddrPort& source, std::span<uint8_t> out) override {
    return g_.Decode(datagram, source, out);
  }

 private:
  Gecko g_;
};

AddrPort SourceOf(const AddrPtr& a) {
  auto ap = a ? a->GetAddrPort() : std::nullopt;
  return ap ? *ap : AddrPort{};
}

awaitable<Result<size_t>> WriteObfuscated(DatagramConn& c, PacketObfs& obfs, std::span<const uint8_t> b, AddrPtr to) {
  // Buffers of this write's own: another write may run while it waits.
  std::vector<uint8_t> buf;
  std::vector<size_t> lens;
  buf.reserve(b.size() + 64);
  obfs.Encode(b, buf, lens);
  auto w = co_await c.WriteBatch(buf.data(), lens, to);
  if (!w.ok()) co_return w.error();
  co_return b.size();
}

// The packets of a batch through obfs, then in one batched write to c.
awaitable<Result<size_t>> WriteObfuscatedBatch(DatagramConn& c, PacketObfs& obfs, ObfsBatchBuffers& pool,
                                               const uint8_t* data, std::span<const size_t> lens, AddrPtr to) {
  auto set = pool.Take();
  size_t total = 0;
  for (size_t n : lens) total += n;
  set.buf.reserve(total + lens.size() * 64);
  size_t at = 0;
  for (size_t n : lens) {
    // data holds the packets back to back: lens of 1200, 1200 and 300 are read at offsets 0, 1200
    // and 2400.
    obfs.EncodeAppend(std::span<const uint8_t>(data + at, n), set.buf, set.lens);
    at += n;
  }
  auto w = co_await c.WriteBatch(set.buf.data(), set.lens, std::move(to));
  // Given back only after the write, which reads from set.buf until it finishes, and before the
  // error check, so that a failed write returns its set too.
  pool.Give(std::move(set));
  if (!w.ok()) co_return w.error();
  co_return total;
}

// Each datagram of a batch read decoded in place; what decodes to nothing
// leaves the batch. The count left.
size_t DecodeBatch(PacketObfs& obfs, std::span<DatagramSlot> slots, size_t n) {
  // k is the next slot to fill and never passes i. If slot 1 of 3 decodes to nothing, slot 2's
  // bytes move into slot 1 and the result is 2. Bytes are moved instead of spans, so each slot
  // keeps the buffer its owner gave it.
  size_t k = 0;
  for (size_t i = 0; i < n; ++i) {
    DatagramSlot& s = slots[i];
    size_t m = obfs.Decode(s.buf.first(s.n), s.from, s.buf);
    if (m == 0) continue;
    if (k != i) {
      m = std::min(m, slots[k].buf.size());
      std::memmove(slots[k].buf.data(), s.buf.data(), m);
      slots[k].from = s.from;
    }
    slots[k].n = m;
    ++k;
  }
  return k;
}

class ObfsConn final : public DatagramConn {
 public:
  ObfsConn(DatagramConnPtr inner, PacketObfsPtr obfs) : inner_(std::move(inner)), obfs_(std::move(obfs)) {}
  // One reader at a time (the QUIC read loop): the buffer is kept, not
  // made and cleared per datagram.
  awaitable<Result<std::pair<size_t, AddrPtr>>> ReadFrom(std::span<uint8_t> b) override {
    std::vector<uint8_t>& buf = rbuf_;
    // Reads on until a datagram yields a packet, so one that decodes to nothing is not reported as
    // an empty read.
    for (;;) {
      auto r = co_await inner_->ReadFrom(buf);
      if (!r.ok()) co_return r.error();
      size_t n = obfs_->Decode(std::span<const uint8_t>(buf.data(), r->first), SourceOf(r->second), b);
      if (n > 0) co_return std::pair(n, r->second);
    }
  }
  // The socket's batch, decoded where it landed.
  awaitable<Result<size_t>> ReadBatch(std::span<DatagramSlot> slots) override {
    for (;;) {
      auto r = co_await inner_->ReadBatch(slots);
      if (!r.ok()) co_return r.error();
      if (size_t k = DecodeBatch(*obfs_, slots, *r)) co_return k;
    }
  }
  awaitable<Result<size_t>> WriteTo(std::span<const uint8_t> b, AddrPtr to) override {
    co_return co_await WriteObfuscated(*inner_, *obfs_, b, to);
  }
  awaitable<Result<size_t>> WriteBatch(const uint8_t* data, std::span<const size_t> lens, AddrPtr to) override {
    co_return co_await WriteObfuscatedBatch(*inner_, *obfs_, pool_, data, lens, std::move(to));
  }
  Error Close() override { return inner_->Close(); }
  AddrPtr LocalAddr() const override { return inner_->LocalAddr(); }
  Error SetDeadline(TimePoint t) override { return inner_->SetDeadline(t); }
  Error SetReadDeadline(TimePoint t) override { return inner_->SetReadDeadline(t); }
  Error SetWriteDeadline(TimePoint t) override { return inner_->SetWriteDeadline(t); }
  std::shared_ptr<DatagramConn> Upstream() const override { return inner_; }

 private:
  DatagramConnPtr inner_;
  PacketObfsPtr obfs_;
  std::vector<uint8_t> rbuf_ = std::vector<uint8_t>(65536);
  ObfsBatchBuffers pool_;
};

}  // namespace

// With no spare set the caller gets a new one instead of waiting for another write to finish.
ObfsBatchBuffers::Set ObfsBatchBuffers::Take() {
  std::lock_guard l(mu_);
  if (spare_.empty()) return {};
  Set s = std::move(spare_.back());
  spare_.pop_back();
  return s;
}

// Clearing keeps the vectors' capacity for the next write. If 10 sets come back after a burst, 8
// are kept and 2 are freed.
void ObfsBatchBuffers::Give(Set s) {
  s.buf.clear();
  s.lens.clear();
  std::lock_guard l(mu_);
  if (spare_.size() < 8) spare_.push_back(std::move(s));
}

PacketObfsPtr NewSalamanderObfs(std::string_view password) { return std::make_shared<SalamanderObfs>(password); }
PacketObfsPtr NewGeckoObfs(std::string_view password, GeckoSizes sizes) {
  return std::make_shared<GeckoObfs>(password, sizes);
}
DatagramConnPtr NewObfsConn(DatagramConnPtr inner, PacketObfsPtr obfs) {
  return std::make_shared<ObfsConn>(std::move(inner), std::move(obfs));
}

HopConn::HopConn(HopOptions o) : opt_(std::move(o)) {}

awaitable<Result<HopConnPtr>> HopConn::New(HopOptions o) {
  if (o.Ports.empty()) co_return errorf("invalid port");
  if (!o.Listen) co_return errorf("hysteria2 hopping: no socket dialer");
  if (o.MinInterval <= std::chrono::milliseconds(0)) o.MinInterval = std::chrono::seconds(30);
  // Keeps max - min from going negative, as hopLoop converts the difference to an unsigned number.
  if (o.MaxInterval < o.MinInterval) o.MaxInterval = o.MinInterval;
  auto first = co_await o.Listen();
  if (!first.ok()) co_return first.error();
  HopConnPtr c(new HopConn(std::move(o)));
  // This address stays the same for the life of the connection, though pickPort may choose a
  // different port even for the first packets.
  c->reported_ = std::make_shared<UdpAddr>(c->opt_.Server, c->opt_.Ports[0]);
  c->cur_ = *first;
  c->pickPort();
  c->startReader(c->cur_);
  // The loop shares ownership of stop_ but not of the connection, so it can wait on the semaphore
  // without keeping the HopConn alive.
  Spawn(hopLoop(c, c->stop_, c->opt_.MinInterval, c->opt_.MaxInterval), "hysteria2 hops");
  co_return c;
}

HopConn::~HopConn() { (void)Close(); }

// Draws from the whole list, so the same port can come up twice in a row. New has refused an empty
// list. Once the tasks run, the caller must hold mu_.
void HopConn::pickPort() { index_ = size_t(randombytes_uniform(uint32_t(opt_.Ports.size()))); }

// Needs a shared owner to exist already, because of weak_from_this. The lambda takes its values as
// parameters, which are copied into the coroutine frame; captures would be destroyed with the
// temporary closure while the task still runs.
void HopConn::startReader(const DatagramConnPtr& c) {
  std::weak_ptr<HopConn> weak = weak_from_this();
  Spawn(
      [](std::weak_ptr<HopConn> weak, DatagramConnPtr c, PacketObfsPtr obfs) -> awaitable<void> {
        constexpr size_t kBatch = 32, kSize = 4096;
        std::vector<uint8_t> buf(kBatch * kSize);
        DatagramSlot slots[kBatch];
        for (;;) {
          for (size_t i = 0; i < kBatch; ++i) slots[i].buf = {buf.data() + i * kSize, kSize};
          auto r = co_await c->ReadBatch(slots);
          if (!r.ok()) co_return;  // the socket closed at a hop or at the end
          // Locked only after the read, so a waiting reader does not keep the HopConn alive.
          auto self = weak.lock();
          if (!self) co_return;
          size_t n = obfs ? DecodeBatch(*obfs, slots, *r) : *r;
          if (n == 0) continue;
          {
            std::lock_guard l(self->mu_);
            if (self->closed_) co_return;
            // Once 1024 packets are waiting, the rest of the batch is dropped. Reused vectors keep
            // their capacity, which saves an allocation per packet.
            for (size_t i = 0; i < n && self->queue_.size() < kMaxQueue; ++i) {
              std::vector<uint8_t> p;
              if (!self->spare_.empty()) {
                p = std::move(self->spare_.back());
                self->spare_.pop_back();
              }
              p.assign(slots[i].buf.begin(), slots[i].buf.begin() + ptrdiff_t(slots[i].n));
              self->queue_.push_back(std::move(p));
            }
          }
          self->ready_.Release();
        }
      }(weak, c, opt_.Obfs),
      "hysteria2 hop reader");
}

awaitable<void> HopConn::hopLoop(std::weak_ptr<HopConn> weak, std::shared_ptr<AsyncSemaphore> stop,
                                 std::chrono::milliseconds min, std::chrono::milliseconds max) {
  for (;;) {
    // A new draw between the two bounds at every hop.
    auto span = uint32_t((max - min).count());
    // The +1 includes the upper bound: for 20000 and 30000 ms the draw is 0 to 10000, a wait of 20
    // to 30 s. Equal bounds give exactly min.
    auto wait = min + std::chrono::milliseconds(span ? randombytes_uniform(span + 1) : 0);
    auto [ctx, cancel] = Context::WithTimeout(Context::Background(), wait);
    // Waits for the stop signal with a timeout. Running out of time is the normal case and means a
    // hop is due; getting the permit means Close has run.
    auto stopped = co_await stop->Acquire(ctx);
    cancel(Error{});
    if (stopped.ok()) co_return;
    auto self = weak.lock();
    if (!self) co_return;
    (void)co_await self->Hop();
  }
}

awaitable<Status> HopConn::Hop() {
  DatagramConnPtr old;
  {
    std::lock_guard l(mu_);
    if (closed_) co_return ErrClosed();
  }
  // Opening a socket may suspend, so it happens without mu_. closed_ is checked again afterwards,
  // because a Close in the meantime could not have known about the new socket.
  auto fresh = co_await opt_.Listen();
  if (!fresh.ok()) co_return fresh.error();  // the current sockets stay; the next hop tries again
  {
    std::lock_guard l(mu_);
    if (closed_) {
      (void)(*fresh)->Close();
      co_return ErrClosed();
    }
    // With A as prev_ and B as cur_, a fresh C makes B the previous socket and leaves A to be
    // closed. On the first hop prev_ is null and nothing closes.
    old = std::exchange(prev_, cur_);
    cur_ = *fresh;
    pickPort();
    ++hops_;
  }
  if (old) (void)old->Close();
  startReader(*fresh);
  co_return Status{};
}

awaitable<Result<std::pair<size_t, AddrPtr>>> HopConn::ReadFrom(std::span<uint8_t> b) {
  DatagramSlot one[1];
  one[0].buf = b;
  auto r = co_await ReadBatch(one);
  if (!r.ok()) co_return r.error();
  co_return std::pair(one[0].n, reported_);
}

// Fills as many slots as there are queued packets and waits only when there are none. A permit may
// belong to packets an earlier call already took, so the queue is checked again after each wait. A
// packet longer than its slot's buffer is cut to fit.
awaitable<Result<size_t>> HopConn::ReadBatch(std::span<DatagramSlot> slots) {
  if (slots.empty()) co_return size_t(0);
  const auto from = *reported_->GetAddrPort();
  for (;;) {
    {
      std::lock_guard l(mu_);
      if (closed_) co_return ErrClosed();
      size_t k = 0;
      while (k < slots.size() && !queue_.empty()) {
        auto& p = queue_.front();
        size_t n = std::min(slots[k].buf.size(), p.size());
        std::copy_n(p.begin(), n, slots[k].buf.begin());
        slots[k].n = n;
        slots[k].from = from;
        ++k;
        if (spare_.size() < kMaxQueue) spare_.push_back(std::move(p));
        queue_.pop_front();
      }
      if (k > 0) co_return k;
    }
    (void)co_await ready_.Acquire();
  }
}

// Socket and port are read under one lock, so a write does not pair one hop's socket with
// another's port. The returned pointer keeps the socket object alive even if a hop closes it
// during the write.
std::pair<DatagramConnPtr, AddrPtr> HopConn::target() {
  std::lock_guard l(mu_);
  if (closed_) return {};
  return {cur_, std::make_shared<UdpAddr>(opt_.Server, opt_.Ports[index_])};
}

awaitable<Result<size_t>> HopConn::WriteTo(std::span<const uint8_t> b, AddrPtr) {
  auto [c, to] = target();
  if (!c) co_return ErrClosed();
  if (opt_.Obfs) co_return co_await WriteObfuscated(*c, *opt_.Obfs, b, to);
  co_return co_await c->WriteTo(b, to);
}

awaitable<Result<size_t>> HopConn::WriteBatch(const uint8_t* data, std::span<const size_t> lens, AddrPtr) {
  auto [c, to] = target();
  if (!c) co_return ErrClosed();
  if (opt_.Obfs) co_return co_await WriteObfuscatedBatch(*c, *opt_.Obfs, pool_, data, lens, to);
  co_return co_await c->WriteBatch(data, lens, to);
}

// closed_ is set first, so a Hop in progress closes its own fresh socket and readers stop
// queueing. The two permits wake the hop loop and a waiting ReadBatch, and closing the sockets,
// outside the lock, ends their readers. The result is that of the current socket.
Error HopConn::Close() {
  DatagramConnPtr prev, cur;
  {
    std::lock_guard l(mu_);
    if (closed_) return {};
    closed_ = true;
    prev = std::exchange(prev_, nullptr);
    cur = std::exchange(cur_, nullptr);
    queue_.clear();
    spare_.clear();
  }
  stop_->Release();
  ready_.Release();
  if (prev) (void)prev->Close();
  return cur ? cur->Close() : Error{};
}

AddrPtr HopConn::LocalAddr() const {
  std::lock_guard l(mu_);
  return cur_ ? cur_->LocalAddr() : nullptr;
}

uint16_t HopConn::CurrentPort() const {
  std::lock_guard l(mu_);
  return opt_.Ports[index_];
}

int HopConn::Hops() const {
  std::lock_guard l(mu_);
  return hops_;
}

}  // namespace krav::transport::hysteria2
