/*
 * Answers DNS traffic by handing it to the core's own relay rather than dialing an outside server.
 * A dialed stream is one end of a pipe whose other end a spawned coroutine passes to the relay. On
 * the packet side each accepted write spawns its own query, whose answer reaches the reader
 * through a queue with one place. Two semaphores and a context shared by writers, readers and
 * Close govern that queue. Queries run side by side, so answers may come back in another order
 * than they were sent.
 */
#include "adapter/outbound/dns.hpp"

#include "common/log/log.hpp"
#include "component/resolver/resolver.hpp"
#include "net/deadline/pipe.hpp"

#include <deque>
#include <mutex>

namespace krav::adapter::outbound {

namespace {

// Bounds the relay call alone; the later wait for a free queue place ends only with the
// connection.
constexpr auto kQueryTimeout = std::chrono::seconds(5);

// Answers queue here, one at a time (room for one, as a channel of one).
class dnsPacketConn final : public DatagramConn, public std::enable_shared_from_this<dnsPacketConn> {
 public:
  dnsPacketConn() { std::tie(ctx_, cancel_) = Context::WithCancel(Context::Background()); }
  ~dnsPacketConn() override { cancel_(Error()); }

  // An answer longer than b is cut and the rest is lost: 600 bytes read into a buffer of 512
  // return 512.
  awaitable<Result<std::pair<size_t, AddrPtr>>> ReadFrom(std::span<uint8_t> b) override {
    auto got = co_await next();
    if (!got) co_return got.error();
    const size_t n = std::min(b.size(), got->data.size());
    std::copy_n(got->data.begin(), n, b.begin());
    co_return std::pair<size_t, AddrPtr>{n, got->addr};
  }

  // The span points into the shared vector, which the empty release function keeps alive through
  // its capture. The data is valid as long as a copy of that function exists.
  awaitable<Result<PacketRead>> WaitReadFrom() override {
    auto got = co_await next();
    if (!got) co_return got.error();
    auto data = std::make_shared<std::vector<uint8_t>>(std::move(got->data));
    PacketRead r;
    r.data = std::span<const uint8_t>(*data);
    r.release = [data] {};
    r.from = got->addr;
    co_return r;
  }

  // Success means the query was accepted, not answered. The bytes are copied because the coroutine
  // may outlive the caller's buffer.
  awaitable<Result<size_t>> WriteTo(std::span<const uint8_t> b, AddrPtr to) override {
    if (ctx_->Done()) co_return ErrClosed();
    // Oversized queries are dropped and never answered.
    if (b.size() > kDnsPacketLimit) co_return b.size();
    Spawn(answer(shared_from_this(), std::vector<uint8_t>(b.begin(), b.end()), std::move(to)), "dns-adapter-query");
    co_return b.size();
  }

  // Cancelling comes first, so that whoever a release wakes already sees the context as done.
  Error Close() override {
    cancel_(Error());
    items_.Release();  // wakes a waiting reader
    slots_.Release();  // and a waiting answer
    return Error();
  }
  AddrPtr LocalAddr() const override {
    static const AddrPtr addr = std::make_shared<UdpAddr>(IpAddr::V4(127, 0, 0, 1), 53);
    return addr;
  }
  Error SetDeadline(TimePoint) override { return Error(); }
  Error SetReadDeadline(TimePoint) override { return Error(); }
  Error SetWriteDeadline(TimePoint) override { return Error(); }

 private:
  struct Packet {
    std::vector<uint8_t> data;
    AddrPtr addr;
  };

  // Holding self keeps the connection alive until the query ends. A missing relay, a failed query
  // or a timeout yields no packet, so the reader just goes on waiting.
  static awaitable<void> answer(std::shared_ptr<dnsPacketConn> self, std::vector<uint8_t> query, AddrPtr to) {
    auto relay = component::resolver::DefaultDnsRelay();
    if (!relay) co_return;
    auto [qctx, cancel] = Context::WithTimeout(self->ctx_, kQueryTimeout);
    auto reply = co_await relay->RelayPacket(qctx, query, kDnsPacketLimit);
    cancel(Error());
    if (!reply) co_return;
    Status slot = co_await self->slots_.Acquire(self->ctx_);
    if (!slot.ok()) co_return;
    if (self->ctx_->Done()) {
      // Close releases one permit only; passing it on wakes the next waiting answer in turn.
      self->slots_.Release();
      co_return;
    }
    {
      std::lock_guard lock(self->mu_);
      self->queue_.push_back({std::move(*reply), std::move(to)});
    }
    self->items_.Release();
  }

  awaitable<Result<Packet>> next() {
    if (ctx_->Done()) co_return ErrClosed();
    Status item = co_await items_.Acquire(ctx_);
    // A wait broken off by Close is reported as closed, not as a cancelled context.
    if (!item.ok()) co_return ctx_->Done() ? ErrClosed() : item.error();
    if (ctx_->Done()) {
      items_.Release();
      co_return ErrClosed();
    }
    Packet p;
    {
      std::lock_guard lock(mu_);
      p = std::move(queue_.front());
      queue_.pop_front();
    }
    slots_.Release();
    co_return p;
  }

  ContextPtr ctx_;
  CancelFunc cancel_;
  // slots_ counts free places and items_ counts queued answers. An answer takes a slot before it
  // pushes, and next() gives it back after the pop, so the queue holds at most one packet.
  AsyncSemaphore slots_{1};
  AsyncSemaphore items_{0};
  std::mutex mu_;
  std::deque<Packet> queue_;
};

awaitable<void> serveStream(StreamConnPtr far) {
  auto relay = component::resolver::DefaultDnsRelay();
  if (!relay) {
    (void)far->Close();
    co_return;
  }
  (void)co_await relay->RelayConn(Context::Background(), far);
}

}  // namespace

awaitable<Result<ConnPtr>> Dns::DialContext(ContextPtr, const Metadata&) {
  auto [near, far] = net::deadline::Pipe();
  Spawn(serveStream(far), "dns-adapter-stream");
  ConnPtr c = NewConn(near, *this);
  co_return c;
}

awaitable<Result<PacketConnPtr>> Dns::ListenPacketContext(ContextPtr, const Metadata& metadata) {
  log::Debugln("[DNS] hijack udp:{} from {}", metadata.RemoteAddress(), metadata.SourceAddress());
  auto self = std::static_pointer_cast<const Base>(shared_from_this());
  PacketConnPtr pc = newPacketConn(std::make_shared<dnsPacketConn>(), std::move(self));
  co_return pc;
}

awaitable<Status> Dns::ResolveUDP(ContextPtr, Metadata& metadata) const {
  // A fixed loopback address stands in for an unset one, so the host is never looked up; an IP
  // already set is kept.
  if (!metadata.DstIP.IsValid()) metadata.DstIP = IpAddr::V4(127, 0, 0, 2);
  co_return Status();
}

std::shared_ptr<Dns> NewDnsWithOption(const DnsOption& option, std::string providerName) {
  BaseOption opt;
  opt.Name = option.Name;
  opt.Type = AdapterType::Dns;
  opt.ProviderName = std::move(providerName);
  opt.UDP = true;
  opt.TFO = option.Basic.TFO;
  opt.MPTCP = option.Basic.MPTCP;
  opt.Interface = option.Basic.Interface;
  opt.RoutingMark = option.Basic.RoutingMark;
  opt.Prefer = option.Basic.IPVersion;
  return std::make_shared<Dns>(std::move(opt));
}

}  // namespace krav::adapter::outbound
