#include "listener/tunnel/tunnel.hpp"

#include "adapter/inbound/builders.hpp"
#include "adapter/inbound/listen.hpp"
#include "common/buf/allocator.hpp"
#include "common/context.hpp"
#include "listener/datagram_batch.hpp"
#include "listener/listener.hpp"
#include "net/socket/accept_loop.hpp"
#include "net/socket/udp_conn.hpp"
#include "transport/socks5/socks5.hpp"

#include <atomic>

namespace krav::listener::tunnel {

namespace {

constexpr std::ptrdiff_t kDatagramBuffer = 16384;

Result<transport::socks5::Addr> targetOf(const std::string& target) {
  auto addr = transport::socks5::ParseAddr(target);
  if (!addr) return errorf("invalid target address {}", target);
  return *addr;
}

// A pinned proxy goes first, so a WithSpecialProxy among the caller's
// additions still wins.
Additions withProxy(const std::string& proxy, Additions additions) {
  if (proxy.empty()) return additions;
  additions.insert(additions.begin(), adapter::inbound::WithSpecialProxy(proxy));
  return additions;
}

}  // namespace

struct Listener::State {
  StreamListenerPtr listener;
  transport::socks5::Addr target;
  TunnelPtr tunnel;
  Additions additions;
  std::atomic<bool> closed{false};
};

struct PacketConn::State {
  // The sockets of the port, one per lane that reads it (the first bound).
  std::vector<DatagramConnPtr> conns;
  AddrPtr local;
  transport::socks5::Addr target;
  TunnelPtr tunnel;
  Additions additions;
  std::atomic<bool> closed{false};
};

namespace {

awaitable<void> serveConn(std::shared_ptr<Listener::State> s, StreamConnPtr conn) {
  Metadata metadata = adapter::inbound::NewSocket(s->target.Bytes(), *conn, Type::TUNNEL, s->additions);
  co_await s->tunnel->HandleTCPConn(std::move(conn), std::move(metadata));
}

awaitable<void> acceptLoop(std::shared_ptr<Listener::State> s) {
  auto serve = [s](StreamConnPtr conn) {
    if (!LanAdmits(conn->RemoteAddr())) {
      conn->Close();
      return;
    }
    // On the connection's lane, where it was accepted.
    auto ex = net::socket::ConnStrand(conn);
    SpawnOn(ex, serveConn(s, std::move(conn)), "tunnel connection");
  };
  auto stopped = [s] { return s->closed.load(); };
  (void)co_await net::socket::AcceptLoop(s->listener, "tunnel", stopped, serve);
}

// One datagram in a pooled buffer; replies always go to its sender, in
// the socket's reply batches.
class Packet final : public UDPPacket, public UDPPacketInAddr {
 public:
  Packet(AddrPtr local, ReplyBatcherPtr replies, AddrPtr rAddr, buf::Block block, size_t n)
      : local_(std::move(local)), replies_(std::move(replies)), rAddr_(std::move(rAddr)), block_(block), n_(n) {}
  ~Packet() override { Drop(); }

  std::span<const uint8_t> Data() const override {
    return block_ ? std::span<const uint8_t>(block_.data, n_) : std::span<const uint8_t>();
  }
  awaitable<Result<size_t>> WriteBack(std::span<const uint8_t> b, AddrPtr) override {
    // Dropped when the socket has a full batch waiting, as by a full
    // socket buffer: the flow goes on.
    (void)replies_->Send({}, b, rAddr_);
    co_return b.size();
  }
  AddrPtr LocalAddr() const override { return rAddr_; }
  void Drop() override {
    if (!block_) return;
    (void)buf::Put(block_);
    block_ = {};
  }
  AddrPtr InAddr() const override { return local_; }

 private:
  AddrPtr local_;
  ReplyBatcherPtr replies_;
  AddrPtr rAddr_;
  buf::Block block_;
  size_t n_;
};

// Datagrams read in a row before the read loop lets the flows it fed send
// them: a busy socket never waits, so without a pause the flows' queues on
// the same lane would fill and drop.
constexpr int kReadBurst = 32;

awaitable<void> readLoop(std::shared_ptr<PacketConn::State> s, DatagramConnPtr conn, ReplyBatcherPtr replies) {
  DatagramBatchReader reader(kDatagramBuffer);
  for (int burst = 0;;) {
    if (burst >= kReadBurst) {
      burst = 0;
      auto ex = co_await asio::this_coro::executor;
      co_await asio::post(ex, asio::use_awaitable);
    }
    auto read = co_await reader.Read(conn);
    if (!read.ok()) {
      if (s->closed.load()) co_return;
      continue;
    }
    // One batch is handed over in the order it came: a flow's datagrams
    // reach its queue in order. A sender is checked once for its run of
    // datagrams in the batch.
    AddrPtr checked;
    bool admitted = false;
    for (size_t i = 0; i < *read; ++i) {
      AddrPtr from = reader.Sender(i);
      if (!from || from != checked) {
        checked = from;
        admitted = LanAdmits(from);
      }
      if (!admitted) continue;
      const size_t n = reader.Data(i).size();
      auto packet = std::make_shared<Packet>(s->local, replies, std::move(from), reader.Take(i), n);
      Metadata metadata = adapter::inbound::NewPacket(s->target.Bytes(), *packet, Type::TUNNEL, s->additions);
      s->tunnel->HandleUDPPacket(std::move(packet), std::move(metadata));
    }
    burst += int(*read);
  }
}

}  // namespace

Listener::~Listener() { (void)Close(); }

std::string Listener::Address() const {
  auto a = s_->listener->Addr();
  return a ? a->String() : "";
}

Error Listener::Close() {
  if (s_->closed.exchange(true)) return {};
  return s_->listener->Close();
}

PacketConn::~PacketConn() { (void)Close(); }

std::string PacketConn::Address() const { return s_->local ? s_->local->String() : ""; }

Error PacketConn::Close() {
  if (s_->closed.exchange(true)) return {};
  Error first;
  for (auto& conn : s_->conns)
    if (Error e = conn->Close(); e && !first) first = e;
  return first;
}

Result<ListenerPtr> New(const std::string& address, const std::string& target, const std::string& proxy,
                        TunnelPtr tunnel, Additions additions) {
  auto l = adapter::inbound::ListenLanes(Context::Background(), "tcp", address);
  if (!l.ok()) return l.error();
  auto t = targetOf(target);
  if (!t.ok()) {
    (void)(*l)->Close();
    return t.error();
  }
  auto s = std::make_shared<Listener::State>();
  s->listener = std::move(*l);
  s->target = std::move(*t);
  s->tunnel = std::move(tunnel);
  s->additions = withProxy(proxy, std::move(additions));
  Spawn(acceptLoop(s), "tunnel accept");
  return std::make_shared<Listener>(std::move(s));
}

Result<PacketConnPtr> NewUDP(const std::string& address, const std::string& target, const std::string& proxy,
                             TunnelPtr tunnel, Additions additions) {
  auto pc = adapter::inbound::ListenPacket("udp", address);
  if (!pc.ok()) return pc.error();
  auto t = targetOf(target);
  if (!t.ok()) {
    (void)(*pc)->Close();
    return t.error();
  }
  auto s = std::make_shared<PacketConn::State>();
  s->local = (*pc)->LocalAddr();
  s->target = std::move(*t);
  s->tunnel = std::move(tunnel);
  s->additions = withProxy(proxy, std::move(additions));
  // Read on every lane: the kernel keeps one client's datagrams on one
  // socket, and the tunnel serves each flow on the lane that reads it.
  auto served = net::socket::ServeOnLanes(std::move(*pc));
  for (auto& [conn, ex] : served) s->conns.push_back(conn);
  for (auto& [conn, ex] : served) {
    auto replies = std::make_shared<ReplyBatcher>(conn, ex);
    SpawnOn(ex, readLoop(s, conn, std::move(replies)), "tunnel read");
  }
  return std::make_shared<PacketConn>(std::move(s));
}

}  // namespace krav::listener::tunnel
