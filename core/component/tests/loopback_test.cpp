#include "component/loopback/loopback.hpp"

#include "common/async.hpp"
#include "component/iface/iface.hpp"
#include "net/socket/tcp_listener.hpp"
#include "net/socket/tcp_conn.hpp"
#include "net/socket/udp_conn.hpp"

#include <gtest/gtest.h>

#include "common/path.hpp"

#include <cstdlib>
#include <string>

#include <unistd.h>

namespace krav::component::loopback {
namespace {

IpAddr Ip(std::string_view text) { return *IpAddr::Parse(text); }

// An outbound connection over a plain socket, as DIRECT hands it on.
class DirectConn final : public Conn {
 public:
  explicit DirectConn(StreamConnPtr c) : c_(std::move(c)) {}
  awaitable<Result<size_t>> Read(std::span<uint8_t> b) override { return c_->Read(b); }
  awaitable<Result<size_t>> Write(std::span<const uint8_t> b) override { return c_->Write(b); }
  Error Close() override {
    ++closes;
    return c_->Close();
  }
  StreamConnPtr Upstream() const override { return c_; }
  void AppendToChains(const ProxyAdapter&) override {}
  Chain Chains() const override { return {}; }
  Chain ProviderChains() const override { return {}; }
  std::string RemoteDestination() const override { return ""; }
  int closes = 0;

 private:
  StreamConnPtr c_;
};

class DirectPacketConn final : public PacketConn {
 public:
  explicit DirectPacketConn(DatagramConnPtr c) : c_(std::move(c)) {}
  awaitable<Result<std::pair<size_t, AddrPtr>>> ReadFrom(std::span<uint8_t> b) override {
    return c_->ReadFrom(b);
  }
  awaitable<Result<size_t>> WriteTo(std::span<const uint8_t> b, AddrPtr to) override {
    return c_->WriteTo(b, std::move(to));
  }
  Error Close() override { return c_->Close(); }
  DatagramConnPtr Upstream() const override { return c_; }
  awaitable<Status> ResolveUDP(ContextPtr, Metadata&) override { co_return Status(); }
  void AppendToChains(const ProxyAdapter&) override {}
  Chain Chains() const override { return {}; }
  Chain ProviderChains() const override { return {}; }
  std::string RemoteDestination() const override { return ""; }

 private:
  DatagramConnPtr c_;
};

// A flow from src:port; a stream arrived at the listener `in` (when given).
Metadata FlowFrom(IpAddr src, uint16_t port, NetWork network = NetWork::TCP,
                  std::optional<AddrPort> in = std::nullopt) {
  Metadata m;
  m.NetWork = network;
  m.SrcIP = std::move(src);
  m.SrcPort = port;
  m.DstIP = Ip("127.0.0.1");
  m.DstPort = 7890;
  if (in) {
    m.InIP = in->addr;
    m.InPort = in->port;
  }
  return m;
}

TEST(LoopbackDetector, RefusesAStreamFromItsOwnConnection) {
  if (EnvSwitch("DISABLE_LOOPBACK_DETECTOR")) GTEST_SKIP() << "detector switched off here";
  Detector d = NewDetector();
  ASSERT_FALSE(d.Absent());

  auto listener = net::socket::TcpListener::Listen(AddrPort{Ip("127.0.0.1"), 0});
  ASSERT_TRUE(listener.ok());
  auto to = (*listener)->Addr()->GetAddrPort();
  auto dialed = RunSync(net::socket::TcpConn::Connect(*to));
  ASSERT_TRUE(dialed.ok());
  auto direct = std::make_shared<DirectConn>(*dialed);
  ConnPtr tracked = d.NewConn(direct);
  ASSERT_NE(tracked, direct);  // wrapped for the close callback

  // The "new client" is the accepted end: its peer is the dialed socket.
  auto accepted = RunSync((*listener)->Accept());
  ASSERT_TRUE(accepted.ok());
  auto src = (*accepted)->RemoteAddr()->GetAddrPort();
  ASSERT_TRUE(src);

  for (IpAddr ip : {src->addr, IpAddr::V6(src->addr.As16())}) {  // plain and IPv4-mapped
    Error e = d.CheckConn(FlowFrom(ip, src->port, NetWork::TCP, *to));
    ASSERT_TRUE(e) << ip.String();
    EXPECT_TRUE(e.Is(ErrReject()));
    EXPECT_EQ(e.Message(), "reject loopback connection to: 127.0.0.1:7890");
  }
  EXPECT_FALSE(d.CheckConn(FlowFrom(src->addr, static_cast<uint16_t>(src->port + 1), NetWork::TCP, *to)));
  EXPECT_FALSE(d.CheckConn(FlowFrom(IpAddr(), 0, NetWork::TCP, *to)));
  // Without a listener address (TUN), the destination is the near end.
  Metadata viaTun = FlowFrom(src->addr, src->port);
  viaTun.DstPort = to->port;
  EXPECT_TRUE(d.CheckConn(viaTun));

  // A client that merely shares the local port of our connection, but came
  // to another listener, is no loop: the kernel gives one local port to
  // many connections with different peers.
  AddrPort otherListener{to->addr, static_cast<uint16_t>(to->port == 65535 ? 1 : to->port + 1)};
  EXPECT_FALSE(d.CheckConn(FlowFrom(src->addr, src->port, NetWork::TCP, otherListener)));
  EXPECT_FALSE(d.CheckConn(FlowFrom(src->addr, src->port)));  // addressed elsewhere, no listener known

  // Once the direct connection closes, the same source is accepted again.
  EXPECT_FALSE(tracked->Close());
  EXPECT_EQ(direct->closes, 1);
  EXPECT_FALSE(d.CheckConn(FlowFrom(src->addr, src->port, NetWork::TCP, *to)));
  (void)(*accepted)->Close();
  (void)(*listener)->Close();
}

TEST(LoopbackDetector, RefusesPacketsFromItsOwnPortOnOwnAddresses) {
  if (EnvSwitch("DISABLE_LOOPBACK_DETECTOR")) GTEST_SKIP() << "detector switched off here";
  Detector d = NewDetector();
  auto sock = net::socket::UdpConn::Listen(AddrPort{Ip("127.0.0.1"), 0});
  ASSERT_TRUE(sock.ok());
  uint16_t port = (*sock)->LocalAddr()->GetAddrPort()->port;
  PacketConnPtr tracked = d.NewPacketConn(std::make_shared<DirectPacketConn>(*sock));

  // An own address other than loopback, when the machine has one.
  IpAddr own;
  if (auto all = iface::Interfaces(); all.ok()) {
    for (const auto& [name, i] : **all) {
      if (!i->Up() || (i->Flags & iface::FlagLoopback)) continue;
      for (const auto& p : i->Addresses)
        if (p.Addr().Is4() && !own.IsValid()) own = p.Addr();
    }
  }

  struct Case {
    IpAddr src;
    uint16_t port;
    bool refused;
  };
  std::vector<Case> cases = {
      {Ip("127.0.0.1"), port, true},
      {Ip("::ffff:127.0.0.1"), port, true},
      {Ip("192.0.2.55"), port, false},  // a remote source with the same port
      {Ip("127.0.0.1"), static_cast<uint16_t>(port + 1), false},
      {IpAddr(), port, false},
  };
  if (own.IsValid()) cases.push_back({own, port, true});
  for (const Case& c : cases) {
    Error e = d.CheckPacketConn(FlowFrom(c.src, c.port, NetWork::UDP));
    EXPECT_EQ(static_cast<bool>(e), c.refused) << c.src.String() << ":" << c.port;
    if (e) {
      EXPECT_TRUE(e.Is(ErrReject()));
      EXPECT_EQ(e.Message(), "reject loopback connection to: 127.0.0.1:7890");
    }
  }

  EXPECT_FALSE(tracked->Close());
  EXPECT_FALSE(d.CheckPacketConn(FlowFrom(Ip("127.0.0.1"), port, NetWork::UDP)));
}

TEST(LoopbackDetector, AbsentDetectorPassesEverything) {
  Detector absent;
  ASSERT_TRUE(absent.Absent());
  auto sock = net::socket::UdpConn::Listen(AddrPort{Ip("127.0.0.1"), 0});
  ASSERT_TRUE(sock.ok());
  PacketConnPtr conn = std::make_shared<DirectPacketConn>(*sock);
  EXPECT_EQ(absent.NewPacketConn(conn), conn);
  uint16_t port = (*sock)->LocalAddr()->GetAddrPort()->port;
  EXPECT_FALSE(absent.CheckPacketConn(FlowFrom(Ip("127.0.0.1"), port, NetWork::UDP)));
  EXPECT_FALSE(absent.CheckConn(FlowFrom(Ip("127.0.0.1"), port)));
  (void)conn->Close();
}

TEST(LoopbackDetectorSwitch, FollowsTheEnvironment) {
  EXPECT_EQ(NewDetector().Absent(), EnvSwitch("DISABLE_LOOPBACK_DETECTOR"));
}

// The switch is read at start, so each value gets a process of its own.
TEST(LoopbackDetectorSwitch, TrueSwitchesTheDetectorOff) {
  char self[4096] = {};
  ASSERT_GT(::readlink("/proc/self/exe", self, sizeof self - 1), 0);
  for (const char* value : {"True", "yes", "0"}) {
    std::string cmd = std::string("DISABLE_LOOPBACK_DETECTOR=") + value + " '" + self +
                      "' --gtest_filter=LoopbackDetectorSwitch.FollowsTheEnvironment >/dev/null 2>&1";
    EXPECT_EQ(std::system(cmd.c_str()), 0) << value;
  }
  EXPECT_TRUE(ParseEnvBool("True"));
  EXPECT_FALSE(ParseEnvBool("yes"));
}

}  // namespace
}  // namespace krav::component::loopback
