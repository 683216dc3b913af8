#include "listener/socks/socks.hpp"

#include "adapter/inbound/access.hpp"
#include "adapter/inbound/builders.hpp"
#include "adapter/inbound/listen.hpp"
#include "common/log/log.hpp"
#include "listener/socks/association.hpp"
#include "listener/socks/wire.hpp"
#include "net/conn/buffered_conn.hpp"
#include "net/socket/udp_conn.hpp"
#include "net/sockopt/reuseaddr.hpp"
#include "transport/socks4/socks4.hpp"
#include "transport/socks5/socks5.hpp"

#include <array>
#include <mutex>
#include <optional>

namespace krav::listener::socks {

namespace socks4 = transport::socks4;
namespace socks5 = transport::socks5;
using namespace adapter::inbound;

namespace {

std::optional<AddrPort> AddrPortOf(const AddrPtr& a) {
  if (!a) return std::nullopt;
  auto ap = a->GetAddrPort();
  if (!ap || !ap->addr.IsValid()) return std::nullopt;
  return ap;
}

uint16_t PortOf(const AddrPtr& a) {
  auto ap = AddrPortOf(a);
  return ap ? ap->port : 0;
}

void ArmHandshakeDeadline(StreamConn& conn) { (void)conn.SetDeadline(Clock::now() + kHandshakeTimeout); }

// The client a UDP ASSOCIATE admits: its own IP always, its port only when
// it named one.
std::optional<AddrPort> AssociationClient(const StreamConn& conn, const socks5::Addr& requested) {
  auto remote = AddrPortOf(conn.RemoteAddr());
  if (!remote) return std::nullopt;
  return AddrPort{remote->addr, requested.Port()};
}

// Holds one registered UDP ASSOCIATE open: what the client sends on the
// control connection is read and dropped until it closes.
awaitable<void> HoldAssociation(StreamConnPtr conn, uint16_t port, std::optional<AddrPort> client) {
  std::array<uint8_t, 512> sink{};
  for (;;) {
    auto n = co_await conn->Read(sink);
    if (!n.ok()) break;
  }
  if (client) Associations::Default().Remove(port, *client);
  conn->Close();
}

// The tunnel's task for the stream; not a coroutine, so the metadata is
// made here and kept by the tunnel alone, not in the caller's frame too.
awaitable<void> RouteStream(const TunnelPtr& tunnel, StreamConnPtr conn, std::span<const uint8_t> target, Type type,
                            const Additions& additions) {
  Metadata metadata = NewSocket(target, *conn, type, additions);
  return tunnel->HandleTCPConn(std::move(conn), std::move(metadata));
}

awaitable<void> handleSocks(StreamConnPtr conn, TunnelPtr tunnel, auth::AuthStorePtr store, Additions additions) {
  auto bc = net::NewBufferedConn(conn);
  ArmHandshakeDeadline(*bc);
  auto peeked = co_await bc->Peek(1);
  if (peeked.err || peeked.data.empty()) {
    bc->Close();
    co_return;
  }
  switch (peeked.data[0]) {
    case 4:
      co_await HandleSocks4(bc, std::move(tunnel), std::move(store), std::move(additions));
      break;
    case 5:
      co_await HandleSocks5(bc, std::move(tunnel), std::move(store), std::move(additions));
      break;
    default:
      bc->Close();
      break;
  }
}

}  // namespace

Additions DefaultAdditions(const std::string& name) { return {WithInName(name), WithSpecialRules("")}; }

void MarkControlledPort(const StreamListener& l) {
  if (uint16_t port = PortOf(l.Addr())) Associations::Default().AddControlledPort(port);
}

void UnmarkControlledPort(const StreamListener& l) {
  if (uint16_t port = PortOf(l.Addr())) Associations::Default().RemoveControlledPort(port);
}

awaitable<void> HandleSocks4(StreamConnPtr conn, TunnelPtr tunnel, auth::AuthStorePtr store, Additions additions) {
  auto authenticator = store ? store->Authenticator() : nullptr;
  ArmHandshakeDeadline(*conn);
  auto r = co_await socks4::ServerHandshake(*conn, authenticator);
  if (r.err) {
    conn->Close();
    co_return;
  }
  auto target = socks5::ParseAddr(r.target);
  if (!target) {
    conn->Close();
    co_return;
  }
  (void)conn->SetDeadline(TimePoint{});
  additions.push_back(WithInUser(r.user));
  co_await RouteStream(tunnel, std::move(conn), target->Bytes(), Type::SOCKS4, additions);
}

awaitable<void> HandleSocks5(StreamConnPtr conn, TunnelPtr tunnel, auth::AuthStorePtr store, Additions additions) {
  auto authenticator = store ? store->Authenticator() : nullptr;
  ArmHandshakeDeadline(*conn);
  uint16_t port = PortOf(conn->LocalAddr());
  std::optional<AddrPort> associated;
  StreamConn& control = *conn;
  socks5::BeforeReply beforeReply = [&control, &associated, port](const socks5::ServerHandshakeResult& req) {
    if (req.command != socks5::CmdUDPAssociate) return;
    associated = AssociationClient(control, req.target);
    if (associated) Associations::Default().Add(port, *associated);
  };
  auto r = co_await socks5::ServerHandshake(*conn, authenticator, std::move(beforeReply));
  if (r.err) {
    if (associated) Associations::Default().Remove(port, *associated);
    conn->Close();
    co_return;
  }
  (void)conn->SetDeadline(TimePoint{});
  if (r.command == socks5::CmdUDPAssociate) {
    co_await HoldAssociation(std::move(conn), port, associated);
    co_return;
  }
  additions.push_back(WithInUser(r.user));
  co_await RouteStream(tunnel, std::move(conn), r.target.Bytes(), Type::SOCKS5, additions);
}

// ---- TCP half ----

Result<ListenerPtr> NewWithConfig(const auth::AuthServer& config, TunnelPtr tunnel, Additions additions) {
  auth::GatedPortOptions options;
  options.defaultName = "DEFAULT-SOCKS";
  options.kind = "socks";
  options.handler = handleSocks;
  options.onListen = MarkControlledPort;
  options.onClose = UnmarkControlledPort;
  return auth::GatedPort::Start(config, std::move(tunnel), std::move(additions), std::move(options));
}

Result<ListenerPtr> New(const std::string& address, TunnelPtr tunnel, Additions additions) {
  auth::AuthServer config;
  config.Enable = true;
  config.Listen = address;
  config.AuthStore = auth::DefaultAuthStore();
  return NewWithConfig(config, std::move(tunnel), std::move(additions));
}

// ---- UDP half ----

namespace {

// One received datagram: the payload views the pooled receive buffer.
class packet final : public UDPPacket, public UDPPacketInAddr {
 public:
  packet(DatagramConnPtr pc, AddrPtr rAddr, std::span<const uint8_t> payload, std::function<void()> release)
      : pc_(std::move(pc)), rAddr_(std::move(rAddr)), payload_(payload), release_(std::move(release)) {}
  ~packet() override { Drop(); }

  std::span<const uint8_t> Data() const override {
    std::lock_guard l(mu_);
    return payload_;
  }

  awaitable<Result<size_t>> WriteBack(std::span<const uint8_t> b, AddrPtr from) override {
    auto addr = socks5::ParseAddrToSocksAddr(from);
    auto encoded = socks5::EncodeUDPPacket(addr ? *addr : socks5::Addr(), b);
    if (!encoded.ok()) co_return encoded.error();
    AddrPtr to = rAddr_;
    std::span<const uint8_t> out(*encoded);
    co_return co_await pc_->WriteTo(out, to);
  }

  void Drop() override {
    std::function<void()> release;
    {
      std::lock_guard l(mu_);
      release = std::move(release_);
      release_ = nullptr;
      payload_ = {};
    }
    if (release) release();
  }

  AddrPtr LocalAddr() const override { return rAddr_; }
  AddrPtr InAddr() const override { return pc_->LocalAddr(); }

 private:
  DatagramConnPtr pc_;
  AddrPtr rAddr_;
  mutable std::mutex mu_;
  std::span<const uint8_t> payload_;
  std::function<void()> release_;
};

}  // namespace

struct UDPListener::State {
  DatagramConnPtr pc;
  std::string addr;
  std::atomic<bool> closed{false};
  TunnelPtr tunnel;
  Additions additions;
  bool isDefault = false;
  uint16_t port = 0;
};

namespace {

void HandleDatagram(UDPListener::State& s, PacketRead read) {
  auto release = [&read] {
    if (read.release) std::exchange(read.release, nullptr)();
  };
  if (s.isDefault && !IsRemoteAddrDisAllowed(read.from)) return release();
  auto sender = AddrPortOf(read.from);
  if (!sender || !Associations::Default().Admits(s.port, *sender)) return release();
  auto decoded = ParseDatagram(read.data);
  if (!decoded.ok()) return release();
  auto pkt = std::make_shared<packet>(s.pc, read.from, decoded->payload, std::move(read.release));
  Metadata metadata = NewPacket(decoded->addr, *pkt, Type::SOCKS5, s.additions);
  s.tunnel->HandleUDPPacket(std::move(pkt), std::move(metadata));
}

// Datagrams read in a row before the read loop lets the flows it fed send
// them (a busy socket never waits; the flows' queues on the same lane would
// fill and drop).
constexpr int kReadBurst = 32;

awaitable<void> ReadLoop(std::shared_ptr<UDPListener::State> s) {
  for (int burst = 0;; ++burst) {
    if (burst == kReadBurst) {
      burst = 0;
      auto ex = co_await asio::this_coro::executor;
      co_await asio::post(ex, asio::use_awaitable);
    }
    auto read = co_await s->pc->WaitReadFrom();
    if (!read.ok()) {
      if (s->closed.load()) co_return;
      continue;
    }
    HandleDatagram(*s, std::move(*read));
  }
}

}  // namespace

UDPListener::~UDPListener() { (void)Close(); }

std::string UDPListener::Address() const {
  auto a = s_->pc->LocalAddr();
  return a ? a->String() : "";
}

std::string UDPListener::RawAddress() const { return s_->addr; }

Error UDPListener::Close() {
  if (s_->closed.exchange(true)) return {};
  return s_->pc->Close();
}

Result<UDPListenerPtr> NewUDP(const std::string& address, TunnelPtr tunnel, Additions additions) {
  bool isDefault = additions.empty();
  if (isDefault) additions = DefaultAdditions("DEFAULT-SOCKS");
  auto pc = ListenPacketContext(Context::Background(), "udp", address);
  if (!pc.ok()) return pc.error();
  if (Error e = net::sockopt::UDPReuseaddr(**pc)) log::Warnln("Failed to Reuse UDP Address: {}", e);
  auto s = std::make_shared<UDPListener::State>();
  // Read on a lane: the tunnel serves each flow on the lane that reads it.
  auto [conn, ex] = net::socket::ServeOnLane(std::move(*pc));
  s->pc = std::move(conn);
  s->addr = address;
  s->tunnel = std::move(tunnel);
  s->additions = std::move(additions);
  s->isDefault = isDefault;
  s->port = PortOf(s->pc->LocalAddr());
  SpawnOn(ex, ReadLoop(s), "socks udp");
  return std::make_shared<UDPListener>(std::move(s));
}

}  // namespace krav::listener::socks
