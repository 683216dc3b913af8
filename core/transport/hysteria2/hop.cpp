#include "transport/hysteria2/hop.hpp"

#include "common/context.hpp"

#include <sodium.h>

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
  size_t Decode(std::span<const uint8_t> datagram, std::string_view, std::span<uint8_t> out) override {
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
  size_t Decode(std::span<const uint8_t> datagram, std::string_view source, std::span<uint8_t> out) override {
    return g_.Decode(datagram, source, out);
  }

 private:
  Gecko g_;
};

std::string SourceText(const AddrPtr& a) {
  if (!a) return {};
  auto ap = a->GetAddrPort();
  return ap ? ap->String() : a->String();
}

awaitable<Result<size_t>> WriteObfuscated(DatagramConn& c, PacketObfs& obfs, std::span<const uint8_t> b, AddrPtr to) {
  // Buffers of this write's own: another write may run while it waits.
  std::vector<uint8_t> buf;
  std::vector<size_t> lens;
  buf.reserve(b.size() + 64);
  obfs.Encode(b, buf, lens);
  size_t at = 0;
  for (size_t n : lens) {
    auto w = co_await c.WriteTo(std::span<const uint8_t>(buf.data() + at, n), to);
    if (!w.ok()) co_return w.error();
    at += n;
  }
  co_return b.size();
}

class ObfsConn final : public DatagramConn {
 public:
  ObfsConn(DatagramConnPtr inner, PacketObfsPtr obfs) : inner_(std::move(inner)), obfs_(std::move(obfs)) {}
  // One reader at a time (the QUIC read loop): the buffer is kept, not
  // made and cleared per datagram.
  awaitable<Result<std::pair<size_t, AddrPtr>>> ReadFrom(std::span<uint8_t> b) override {
    std::vector<uint8_t>& buf = rbuf_;
    for (;;) {
      auto r = co_await inner_->ReadFrom(buf);
      if (!r.ok()) co_return r.error();
      size_t n = obfs_->Decode(std::span<const uint8_t>(buf.data(), r->first), SourceText(r->second), b);
      if (n > 0) co_return std::pair(n, r->second);
    }
  }
  awaitable<Result<size_t>> WriteTo(std::span<const uint8_t> b, AddrPtr to) override {
    co_return co_await WriteObfuscated(*inner_, *obfs_, b, to);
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
};

}  // namespace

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
  if (o.MaxInterval < o.MinInterval) o.MaxInterval = o.MinInterval;
  auto first = co_await o.Listen();
  if (!first.ok()) co_return first.error();
  HopConnPtr c(new HopConn(std::move(o)));
  c->reported_ = std::make_shared<UdpAddr>(c->opt_.Server, c->opt_.Ports[0]);
  c->cur_ = *first;
  c->pickPort();
  c->startReader(c->cur_);
  Spawn(hopLoop(c, c->stop_, c->opt_.MinInterval, c->opt_.MaxInterval), "hysteria2 hops");
  co_return c;
}

HopConn::~HopConn() { (void)Close(); }

void HopConn::pickPort() { index_ = size_t(randombytes_uniform(uint32_t(opt_.Ports.size()))); }

void HopConn::startReader(const DatagramConnPtr& c) {
  std::weak_ptr<HopConn> weak = weak_from_this();
  Spawn(
      [](std::weak_ptr<HopConn> weak, DatagramConnPtr c, PacketObfsPtr obfs) -> awaitable<void> {
        std::vector<uint8_t> buf(65536), out(65536);
        for (;;) {
          auto r = co_await c->ReadFrom(buf);
          if (!r.ok()) co_return;  // the socket closed at a hop or at the end
          auto self = weak.lock();
          if (!self) co_return;
          std::span<const uint8_t> data(buf.data(), r->first);
          if (obfs) {
            size_t n = obfs->Decode(data, SourceText(r->second), out);
            if (n == 0) continue;
            data = std::span<const uint8_t>(out.data(), n);
          }
          {
            std::lock_guard l(self->mu_);
            if (self->closed_ || self->queue_.size() >= kMaxQueue) continue;
            self->queue_.push_back({std::vector<uint8_t>(data.begin(), data.end())});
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
    auto wait = min + std::chrono::milliseconds(span ? randombytes_uniform(span + 1) : 0);
    auto [ctx, cancel] = Context::WithTimeout(Context::Background(), wait);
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
  auto fresh = co_await opt_.Listen();
  if (!fresh.ok()) co_return fresh.error();  // the current sockets stay; the next hop tries again
  {
    std::lock_guard l(mu_);
    if (closed_) {
      (void)(*fresh)->Close();
      co_return ErrClosed();
    }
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
  for (;;) {
    {
      std::lock_guard l(mu_);
      if (closed_) co_return ErrClosed();
      if (!queue_.empty()) {
        auto p = std::move(queue_.front());
        queue_.pop_front();
        size_t n = std::min(b.size(), p.data.size());
        std::copy_n(p.data.begin(), n, b.begin());
        co_return std::pair(n, reported_);
      }
    }
    (void)co_await ready_.Acquire();
  }
}

awaitable<Result<size_t>> HopConn::WriteTo(std::span<const uint8_t> b, AddrPtr) {
  DatagramConnPtr c;
  AddrPtr to;
  {
    std::lock_guard l(mu_);
    if (closed_) co_return ErrClosed();
    c = cur_;
    to = std::make_shared<UdpAddr>(opt_.Server, opt_.Ports[index_]);
  }
  if (opt_.Obfs) co_return co_await WriteObfuscated(*c, *opt_.Obfs, b, to);
  co_return co_await c->WriteTo(b, to);
}

Error HopConn::Close() {
  DatagramConnPtr prev, cur;
  {
    std::lock_guard l(mu_);
    if (closed_) return {};
    closed_ = true;
    prev = std::exchange(prev_, nullptr);
    cur = std::exchange(cur_, nullptr);
    queue_.clear();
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
