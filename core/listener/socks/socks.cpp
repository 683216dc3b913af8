#include "listener/socks/socks.hpp"

#include "adapter/inbound/access.hpp"
#include "adapter/inbound/builders.hpp"
#include "adapter/inbound/listen.hpp"
#include "common/buf/buffer.hpp"
#include "common/log/log.hpp"
#include "listener/datagram_batch.hpp"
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

// One received datagram: the payload views its pooled block. Replies go
// back to its sender in the socket's reply batches.
class packet final : public UDPPacket, public UDPPacketInAddr {
 public:
  packet(AddrPtr local, ReplyBatcherPtr replies, AddrPtr rAddr, buf::Block block, std::span<const uint8_t> payload)
      : local_(std::move(local)), replies_(std::move(replies)), rAddr_(std::move(rAddr)), block_(block),
        payload_(payload) {}
  ~packet() override { Drop(); }

  std::span<const uint8_t> Data() const override {
    std::lock_guard l(mu_);
    return payload_;
  }

  awaitable<Result<size_t>> WriteBack(std::span<const uint8_t> b, AddrPtr from) override {
    // The SOCKS5 header names the remote end; the payload follows it in
    // the same batch slot, with no message of its own.
    auto addr = socks5::ParseAddrToSocksAddr(from);
    std::array<uint8_t, 3 + 1 + 255 + 2> head{};
    if (!addr || addr->empty()) co_return Error::New("address is invalid");
    std::span<const uint8_t> name = addr->Bytes();
    if (name.size() + 3 > head.size()) co_return Error::New("address is invalid");
    std::copy(name.begin(), name.end(), head.begin() + 3);
    // Dropped when the socket has a full batch waiting, as by a full
    // socket buffer: the flow goes on.
    (void)replies_->Send(std::span<const uint8_t>(head.data(), name.size() + 3), b, rAddr_);
    co_return b.size();
  }

  void Drop() override {
    buf::Block block;
    {
      std::lock_guard l(mu_);
      block = std::exchange(block_, buf::Block{});
      payload_ = {};
    }
    if (block) (void)buf::Put(block);
  }

  AddrPtr LocalAddr() const override { return rAddr_; }
  AddrPtr InAddr() const override { return local_; }

 private:
  AddrPtr local_;
  ReplyBatcherPtr replies_;
  AddrPtr rAddr_;
  mutable std::mutex mu_;
  buf::Block block_;
  std::span<const uint8_t> payload_;
};

}  // namespace

struct UDPListener::State {
  // The sockets of the port, one per lane that reads it (the first bound).
  std::vector<DatagramConnPtr> conns;
  AddrPtr local;
  std::string addr;
  std::atomic<bool> closed{false};
  TunnelPtr tunnel;
  Additions additions;
  bool isDefault = false;
  uint16_t port = 0;
};

namespace {

// Whether datagrams from `from` are relayed.
bool admitSender(const UDPListener::State& s, const AddrPtr& from) {
  if (s.isDefault && !IsRemoteAddrDisAllowed(from)) return false;
  auto sender = AddrPortOf(from);
  return sender && Associations::Default().Admits(s.port, *sender);
}

// Datagrams read in a row before the read loop lets the flows it fed send
// them (a busy socket never waits; the flows' queues on the same lane would
// fill and drop).
constexpr int kReadBurst = 32;

awaitable<void> ReadLoop(std::shared_ptr<UDPListener::State> s, DatagramConnPtr conn, ReplyBatcherPtr replies) {
  DatagramBatchReader reader(net::socket::kMaxDatagram + 1);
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
    // In the order they came: a flow's datagrams reach its queue in order.
    // A sender is checked once for its run of datagrams in the batch.
    AddrPtr checked;
    bool admitted = false;
    for (size_t i = 0; i < *read; ++i) {
      AddrPtr from = reader.Sender(i);
      if (!from || from != checked) {
        checked = from;
        admitted = admitSender(*s, from);
      }
      if (!admitted) continue;
      auto decoded = ParseDatagram(reader.Data(i));
      if (!decoded.ok()) continue;
      auto pkt = std::make_shared<packet>(s->local, replies, from, reader.Take(i), decoded->payload);
      Metadata metadata = NewPacket(decoded->addr, *pkt, Type::SOCKS5, s->additions);
      s->tunnel->HandleUDPPacket(std::move(pkt), std::move(metadata));
    }
    burst += int(*read);
  }
}

}  // namespace

UDPListener::~UDPListener() { (void)Close(); }

std::string UDPListener::Address() const { return s_->local ? s_->local->String() : ""; }

std::string UDPListener::RawAddress() const { return s_->addr; }

Error UDPListener::Close() {
  if (s_->closed.exchange(true)) return {};
  Error first;
  for (auto& conn : s_->conns)
    if (Error e = conn->Close(); e && !first) first = e;
  return first;
}

Result<UDPListenerPtr> NewUDP(const std::string& address, TunnelPtr tunnel, Additions additions) {
  bool isDefault = additions.empty();
  if (isDefault) additions = DefaultAdditions("DEFAULT-SOCKS");
  auto pc = ListenPacketContext(Context::Background(), "udp", address);
  if (!pc.ok()) return pc.error();
  if (Error e = net::sockopt::UDPReuseaddr(**pc)) log::Warnln("Failed to Reuse UDP Address: {}", e);
  auto s = std::make_shared<UDPListener::State>();
  s->local = (*pc)->LocalAddr();
  s->addr = address;
  s->tunnel = std::move(tunnel);
  s->additions = std::move(additions);
  s->isDefault = isDefault;
  s->port = PortOf(s->local);
  // Read on every lane: the kernel keeps one client's datagrams on one
  // socket, and the tunnel serves each flow on the lane that reads it.
  auto served = net::socket::ServeOnLanes(std::move(*pc));
  for (auto& [conn, ex] : served) s->conns.push_back(conn);
  for (auto& [conn, ex] : served) {
    auto replies = std::make_shared<ReplyBatcher>(conn, ex);
    SpawnOn(ex, ReadLoop(s, conn, std::move(replies)), "socks udp");
  }
  return std::make_shared<UDPListener>(std::move(s));
}

}  // namespace krav::listener::socks
