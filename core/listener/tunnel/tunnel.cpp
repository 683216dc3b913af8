#include "listener/tunnel/tunnel.hpp"

#include "adapter/inbound/builders.hpp"
#include "adapter/inbound/listen.hpp"
#include "common/buf/allocator.hpp"
#include "common/context.hpp"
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
  DatagramConnPtr conn;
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

// One datagram in a pooled buffer; replies always go to its sender.
class Packet final : public UDPPacket, public UDPPacketInAddr {
 public:
  Packet(DatagramConnPtr pc, AddrPtr rAddr, buf::Block block, size_t n)
      : pc_(std::move(pc)), rAddr_(std::move(rAddr)), block_(block), n_(n) {}
  ~Packet() override { Drop(); }

  std::span<const uint8_t> Data() const override {
    return block_ ? std::span<const uint8_t>(block_.data, n_) : std::span<const uint8_t>();
  }
  awaitable<Result<size_t>> WriteBack(std::span<const uint8_t> b, AddrPtr) override {
    co_return co_await pc_->WriteTo(b, rAddr_);
  }
  AddrPtr LocalAddr() const override { return rAddr_; }
  void Drop() override {
    if (!block_) return;
    (void)buf::Put(block_);
    block_ = {};
  }
  AddrPtr InAddr() const override { return pc_->LocalAddr(); }

 private:
  DatagramConnPtr pc_;
  AddrPtr rAddr_;
  buf::Block block_;
  size_t n_;
};

// Datagrams read in a row before the read loop lets the flows it fed send
// them: a busy socket never waits, so without a pause the flows' queues on
// the same lane would fill and drop.
constexpr int kReadBurst = 32;

awaitable<void> readLoop(std::shared_ptr<PacketConn::State> s) {
  for (int burst = 0;; ++burst) {
    if (burst == kReadBurst) {
      burst = 0;
      auto ex = co_await asio::this_coro::executor;
      co_await asio::post(ex, asio::use_awaitable);
    }
    buf::Block block = buf::Get(kDatagramBuffer);
    auto read = co_await s->conn->ReadFrom(block.Bytes());
    if (!read.ok()) {
      (void)buf::Put(block);
      if (s->closed.load()) co_return;
      continue;
    }
    auto [n, from] = *read;
    if (!LanAdmits(from)) {
      (void)buf::Put(block);
      continue;
    }
    auto packet = std::make_shared<Packet>(s->conn, from, block, n);
    Metadata metadata = adapter::inbound::NewPacket(s->target.Bytes(), *packet, Type::TUNNEL, s->additions);
    s->tunnel->HandleUDPPacket(std::move(packet), std::move(metadata));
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

std::string PacketConn::Address() const {
  auto a = s_->conn->LocalAddr();
  return a ? a->String() : "";
}

Error PacketConn::Close() {
  if (s_->closed.exchange(true)) return {};
  return s_->conn->Close();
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
  // Read on a lane: the tunnel serves each flow on the lane that reads it.
  auto [conn, ex] = net::socket::ServeOnLane(std::move(*pc));
  s->conn = std::move(conn);
  s->target = std::move(*t);
  s->tunnel = std::move(tunnel);
  s->additions = withProxy(proxy, std::move(additions));
  SpawnOn(ex, readLoop(s), "tunnel read");
  return std::make_shared<PacketConn>(std::move(s));
}

}  // namespace krav::listener::tunnel
