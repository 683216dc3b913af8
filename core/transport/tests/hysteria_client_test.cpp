// Hysteria version 1 end to end over loopback QUIC, our client against the
// test server: TCP and UDP over plain UDP, XPlus, WeChat-video and
// hopping; a refused hello, fast open's refusal at the first read, the
// closed client, and the Brutal rate taken from the server hello.
#include "testing/async.hpp"
#include "testing/echo.hpp"
#include "testing/hysteria_server.hpp"
#include "transport/hysteria/client.hpp"

#include <gtest/gtest.h>

#include <map>
#include <vector>

namespace krav::transport::hysteria {
namespace {

using testsupport::Await;
using testsupport::HysteriaServer;

class LoopbackPacketDialer final : public PacketDialer {
 public:
  ContextPtr Context() override { return Context::Background(); }
  awaitable<Result<DatagramConnPtr>> ListenPacket(AddrPtr) override {
    listens++;
    auto u = net::socket::UdpConn::Listen(AddrPort{IpAddr::V4(127, 0, 0, 1), 0}, &runtime::NextLane());
    if (!u.ok()) co_return u.error();
    co_return DatagramConnPtr(*u);
  }
  awaitable<Result<AddrPtr>> RemoteAddr(std::string hostport) override {
    auto hp = SplitHostPort(hostport);
    if (!hp.ok()) co_return hp.error();
    auto ip = IpAddr::Parse(hp->first == "localhost" ? "127.0.0.1" : hp->first);
    if (!ip.ok()) co_return ip.error();
    co_return AddrPtr(std::make_shared<UdpAddr>(*ip, uint16_t(std::stoi(hp->second))));
  }
  std::atomic<int> listens{0};
};

struct HyRig {
  std::shared_ptr<LoopbackPacketDialer> pd = std::make_shared<LoopbackPacketDialer>();
  std::atomic<int> dials{0};
  ClientPtr client;

  HyRig(const HysteriaServer& srv, DialSettings set, ClientOptions o = {}) {
    set.Server = "127.0.0.1:" + std::to_string(srv.port);
    set.Tls = srv.Tls();
    set.Quic.MaxDatagramFrameSize = 1500;
    set.Quic.InitialStreamWindow = 8 << 20;
    set.Quic.InitialConnWindow = 20 << 20;
    if (o.Auth.empty()) o.Auth = "secret";
    if (!o.SendBps) o.SendBps = 12'500'000;
    if (!o.RecvBps) o.RecvBps = 25'000'000;
    auto* d = &dials;
    o.Dial = [set, d](PacketDialerPtr pd) -> awaitable<Result<quic::ConnPtr>> {
      (*d)++;
      co_return co_await QUICDial(set, pd);
    };
    client = *Client::New(std::move(o));
  }
};

awaitable<Result<std::string>> HyEchoRound(ClientPtr c, PacketDialerPtr pd, uint16_t port, std::string text) {
  auto s = co_await c->DialTCP("127.0.0.1", port, pd);
  if (!s.ok()) co_return s.error();
  if (auto w = co_await (*s)->Write(std::span(reinterpret_cast<const uint8_t*>(text.data()), text.size())); !w.ok())
    co_return w.error();
  std::string got;
  std::vector<uint8_t> buf(65536);
  while (got.size() < text.size()) {
    auto n = co_await (*s)->Read(buf);
    if (!n.ok()) co_return n.error();
    got.append(reinterpret_cast<char*>(buf.data()), *n);
  }
  (void)(*s)->Close();
  co_return got;
}

awaitable<Result<std::vector<uint8_t>>> HyUdpRound(ClientPtr c, PacketDialerPtr pd, uint16_t port,
                                                   std::vector<uint8_t> data) {
  auto u = co_await c->DialUDP(pd);
  if (!u.ok()) co_return u.error();
  // UDP may lose a datagram, and with hops 50 ms apart an answer can come
  // back on a socket already closed on a loaded machine: the datagram is
  // sent again each second until an answer arrives.
  auto end = Clock::now() + testsupport::kWait;
  Result<UDPConn::Packet> p = errorf("no answer");
  while (Clock::now() < end) {
    if (Error e = (*u)->WriteTo(data, "127.0.0.1:" + std::to_string(port))) co_return e;
    auto ctx = Context::WithTimeout(Context::Background(), std::chrono::seconds(1));
    p = co_await (*u)->ReadFrom(ctx.first);
    ctx.second(Error{});
    if (p.ok()) break;
  }
  (void)(*u)->Close();
  if (!p.ok()) co_return p.error();
  if (p->Address != "127.0.0.1:" + std::to_string(port)) co_return errorf("from {}", p->Address);
  co_return p->Data;
}

struct HyTransportCase {
  const char* name;
  std::string protocol;
  std::string obfs;  // XPlus key; empty: none
  int sockets;
};

TEST(HysteriaClient, TcpAndUdpOverEachTransport) {
  testsupport::TcpEcho tcp;
  testsupport::UdpEcho udp;
  for (const HyTransportCase& c : {HyTransportCase{"plain", "udp", "", 1}, HyTransportCase{"xplus", "", "obfs key", 1},
                                  HyTransportCase{"wechat", "wechat-video", "", 1},
                                  HyTransportCase{"wechat+xplus", "wechat-video", "k", 1},
                                  HyTransportCase{"hopping", "udp", "", 3},
                                  HyTransportCase{"hopping+xplus", "", "hop key", 3}}) {
    SCOPED_TRACE(c.name);
    HysteriaServer::Options so;
    so.Sockets = c.sockets;
    ObfuscatorPtr ob = c.obfs.empty() ? nullptr : std::make_shared<XPlusObfuscator>(c.obfs);
    if (c.protocol == "wechat-video")
      so.Obfs = [ob] { return NewWeChatPacketObfs(ob); };
    else if (ob)
      so.Obfs = [ob] { return NewXPlusPacketObfs(ob); };
    HysteriaServer srv(so);
    DialSettings set;
    set.Protocol = c.protocol;
    set.Obfs = ob;
    if (c.sockets > 1) {
      std::string list;
      for (auto p : srv.ports) list += (list.empty() ? "" : ",") + std::to_string(p);
      set.Ports = list;
      set.HopInterval = std::chrono::milliseconds(50);
    }
    HyRig rig(srv, set);
    for (int round = 0; round < 3; ++round) {
      auto got = Await(HyEchoRound(rig.client, rig.pd, tcp.port, std::string(100000 + round, 'a' + round)));
      ASSERT_TRUE(got.ok()) << got.error().Message();
      EXPECT_EQ(*got, std::string(100000 + round, 'a' + round));
    }
    // One fitting payload (message id 0, one fragment) and one that goes
    // as fragments sharing an id in 1..65535.
    for (size_t n : {size_t(100), size_t(3000)}) {
      size_t before = srv.SeenMessages().size();
      std::vector<uint8_t> data(n);
      for (size_t i = 0; i < n; ++i) data[i] = uint8_t(i * 3);
      auto back = Await(HyUdpRound(rig.client, rig.pd, udp.port, data));
      ASSERT_TRUE(back.ok()) << n << ": " << back.error().Message();
      EXPECT_EQ(*back, data);
      auto seen = srv.SeenMessages();
      ASSERT_GT(seen.size(), before);
      // A datagram sent again (above) shows as another message, and over
      // hopping sockets the fragments of two sends can arrive interleaved:
      // every fragment names a non-zero id and its message's count, and
      // some message arrived whole.
      if (n == 100) {
        for (size_t i = before; i < seen.size(); ++i)
          EXPECT_EQ(seen[i], (std::pair<uint16_t, uint8_t>{0, 1}));
      } else {
        std::map<uint16_t, std::vector<uint8_t>> byId;
        for (size_t i = before; i < seen.size(); ++i) {
          EXPECT_NE(seen[i].first, 0);
          EXPECT_GE(seen[i].second, 3u);
          byId[seen[i].first].push_back(seen[i].second);
        }
        bool whole = false;
        for (const auto& [id, totals] : byId) {
          for (uint8_t t : totals) EXPECT_EQ(t, totals.front()) << "message " << id;
          if (totals.size() >= totals.front()) whole = true;
        }
        EXPECT_TRUE(whole);
      }
    }
    EXPECT_EQ(rig.dials.load(), 1);
    EXPECT_EQ(srv.Hellos(), 1);
    EXPECT_EQ(srv.LastClientRecv(), 25'000'000u);
  }
}

TEST(HysteriaClient, RefusedHelloAndRequests) {
  testsupport::TcpEcho tcp;
  HysteriaServer srv({});
  {
    ClientOptions o;
    o.Auth = "wrong";
    HyRig rig(srv, {}, o);
    auto s = Await(rig.client->DialTCP("127.0.0.1", tcp.port, rig.pd));
    ASSERT_FALSE(s.ok());
    EXPECT_EQ(s.error().Message(), "auth error: wrong password");
  }
  // A target that refuses: at once, or at the first read with fast open.
  for (bool fast : {false, true}) {
    ClientOptions o;
    o.FastOpen = fast;
    HyRig rig(srv, {}, o);
    auto s = Await(rig.client->DialTCP("127.0.0.1", 1, rig.pd));
    if (!fast) {
      ASSERT_FALSE(s.ok());
      EXPECT_EQ(s.error().Message().rfind("connection rejected: ", 0), 0u) << s.error().Message();
      continue;
    }
    ASSERT_TRUE(s.ok()) << s.error().Message();
    std::vector<uint8_t> buf(16);
    auto r = Await((*s)->Read(buf));
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().Message().rfind("connection rejected: ", 0), 0u) << r.error().Message();
  }
}

// A connection the server ended cannot open a stream: one reconnect, and
// the streams go on over the new connection.
TEST(HysteriaClient, OneReconnectAfterTheConnectionEnded) {
  testsupport::TcpEcho tcp;
  HysteriaServer srv({});
  HyRig rig(srv, {});
  auto first = Await(HyEchoRound(rig.client, rig.pd, tcp.port, "one"));
  ASSERT_TRUE(first.ok()) << first.error().Message();
  EXPECT_EQ(rig.client->Connects(), 1);
  auto second = Await(HyEchoRound(rig.client, rig.pd, tcp.port, "two"));
  ASSERT_TRUE(second.ok()) << second.error().Message();
  EXPECT_EQ(rig.client->Connects(), 1);  // reused
  srv.CloseConnections();
  ASSERT_TRUE(testsupport::Eventually([&] { return !rig.client->Connected(); }));
  auto third = Await(HyEchoRound(rig.client, rig.pd, tcp.port, "three"));
  ASSERT_TRUE(third.ok()) << third.error().Message();
  EXPECT_EQ(*third, "three");
  EXPECT_EQ(rig.client->Connects(), 2);
  EXPECT_EQ(srv.Hellos(), 2);
  EXPECT_EQ(rig.dials.load(), 2);
}

// The server's stream limit reached is a temporary failure: the dial
// fails, the connection stays, and its streams go on.
TEST(HysteriaClient, NoReconnectOnATemporaryFailure) {
  testsupport::TcpEcho tcp;
  HysteriaServer::Options so;
  so.PeerStreams = 2;  // the control stream and one more
  HysteriaServer srv(so);
  HyRig rig(srv, {});
  auto held = Await(rig.client->DialTCP("127.0.0.1", tcp.port, rig.pd));
  ASSERT_TRUE(held.ok()) << held.error().Message();
  auto more = Await(rig.client->DialTCP("127.0.0.1", tcp.port, rig.pd));
  ASSERT_FALSE(more.ok());
  EXPECT_TRUE(more.error().Is(quic::ErrStreamLimit())) << more.error().Message();
  EXPECT_EQ(rig.client->Connects(), 1);
  EXPECT_EQ(rig.dials.load(), 1);
  EXPECT_TRUE(rig.client->Connected());
  std::string text = "still here";
  ASSERT_TRUE(Await((*held)->Write(std::span(reinterpret_cast<const uint8_t*>(text.data()), text.size()))).ok());
  std::vector<uint8_t> buf(text.size());
  size_t got = 0;
  while (got < buf.size()) {
    auto n = Await((*held)->Read(std::span(buf).subspan(got)));
    ASSERT_TRUE(n.ok()) << n.error().Message();
    got += *n;
  }
  EXPECT_EQ(std::string(buf.begin(), buf.end()), text);
}

// How the server sees the client end a connection it cannot use.
TEST(HysteriaClient, CloseCodesAsTheServerSeesThem) {
  struct Case {
    const char* name;
    bool refuse, shortHello;
    std::string want;
  } cases[] = {
      {"refused hello", true, false, "Application error 0x2 (remote): auth error"},
      {"failed setup", false, true, "Application error 0x1 (remote): protocol error"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    HysteriaServer::Options so;
    so.ShortHello = c.shortHello;
    HysteriaServer srv(so);
    ClientOptions o;
    if (c.refuse) o.Auth = "wrong";
    HyRig rig(srv, {}, o);
    auto s = Await(rig.client->DialTCP("127.0.0.1", 9, rig.pd));
    ASSERT_FALSE(s.ok());
    ASSERT_TRUE(testsupport::Eventually([&] { return !srv.Closes().empty(); }));
    EXPECT_EQ(srv.Closes()[0], c.want);
  }
}

// Replies from an IPv6 peer carry its address in brackets.
TEST(HysteriaClient, Ipv6ReplyAddressesInBrackets) {
  auto echoConn = net::socket::UdpConn::Listen(AddrPort{*IpAddr::Parse("::1"), 0});
  if (!echoConn.ok()) GTEST_SKIP() << "no IPv6 loopback: " << echoConn.error().Message();
  uint16_t port = (*echoConn)->LocalAddr()->GetAddrPort()->port;
  Spawn(testsupport::EchoPackets(*echoConn), "udp echo v6");
  HysteriaServer::Options so;
  so.UdpV6 = true;
  HysteriaServer srv(so);
  HyRig rig(srv, {});
  auto u = Await(rig.client->DialUDP(rig.pd));
  ASSERT_TRUE(u.ok()) << u.error().Message();
  std::vector<uint8_t> data = {1, 2, 3, 4};
  const std::string to = "[::1]:" + std::to_string(port);
  ASSERT_FALSE((*u)->WriteTo(data, to));
  auto ctx = Context::WithTimeout(Context::Background(), testsupport::kWait);
  auto p = Await((*u)->ReadFrom(ctx.first));
  ctx.second(Error{});
  ASSERT_TRUE(p.ok()) << p.error().Message();
  EXPECT_EQ(p->Address, to);
  EXPECT_EQ(p->Data, data);
  (void)(*u)->Close();
  (void)(*echoConn)->Close();
}

// Replies nobody reads wait in a queue of 1024; later ones are dropped.
TEST(HysteriaClient, UdpQueueHolds1024ThenDrops) {
  testsupport::UdpEcho udp;
  HysteriaServer srv({});
  HyRig rig(srv, {});
  auto u = Await(rig.client->DialUDP(rig.pd));
  ASSERT_TRUE(u.ok()) << u.error().Message();
  const std::string to = "127.0.0.1:" + std::to_string(udp.port);
  constexpr size_t kSent = kUdpQueueSize + 76, kChunk = 32;
  // In steps the datagram queues on the way keep up with.
  for (size_t i = 0; i < kSent;) {
    for (size_t k = 0; k < kChunk && i < kSent; ++k, ++i) {
      std::vector<uint8_t> d = {uint8_t(i >> 8), uint8_t(i)};
      ASSERT_FALSE((*u)->WriteTo(d, to));
    }
    ASSERT_TRUE(testsupport::Eventually([&] { return srv.SeenMessages().size() >= i; })) << i;
  }
  // Every reply sent back before any is read (a second association's
  // round trip is no proof: the server relays each on a task of its own),
  // then one round trip on a second association behind them.
  ASSERT_TRUE(testsupport::Eventually([&] { return srv.UdpReplies() >= kSent; })) << srv.UdpReplies();
  auto marker = Await(HyUdpRound(rig.client, rig.pd, udp.port, {9, 9, 9}));
  ASSERT_TRUE(marker.ok()) << marker.error().Message();
  size_t got = 0;
  for (;;) {
    auto ctx = Context::WithTimeout(Context::Background(), got < kUdpQueueSize ? testsupport::kWait
                                                                              : std::chrono::milliseconds(300));
    auto p = Await((*u)->ReadFrom(ctx.first));
    ctx.second(Error{});
    if (!p.ok()) break;
    ASSERT_EQ(p->Data.size(), 2u);
    EXPECT_EQ(size_t(p->Data[0]) << 8 | p->Data[1], got);  // the first ones, in order
    ++got;
  }
  EXPECT_EQ(got, kUdpQueueSize);
  (void)(*u)->Close();
}

TEST(HysteriaClient, ClosedClientUsesNoNetwork) {
  HysteriaServer srv({});
  HyRig rig(srv, {});
  EXPECT_FALSE(rig.client->Close());
  auto s = Await(rig.client->DialTCP("127.0.0.1", 80, rig.pd));
  ASSERT_FALSE(s.ok());
  EXPECT_EQ(s.error().Message(), "closed");
  auto u = Await(rig.client->DialUDP(rig.pd));
  ASSERT_FALSE(u.ok());
  EXPECT_EQ(u.error().Message(), "closed");
  EXPECT_EQ(rig.dials.load(), 0);
  EXPECT_EQ(rig.pd->listens.load(), 0);
}

TEST(HysteriaClient, BrutalAtTheServersReceiveRate) {
  testsupport::TcpEcho tcp;
  struct Case {
    uint64_t serverRecv, want;
  };
  // A server announcing 0 gets our own send rate, not a zero window.
  for (const Case& c : {Case{5'000'000, 5'000'000}, Case{0, 12'500'000}}) {
    HysteriaServer::Options so;
    so.RecvBps = c.serverRecv;
    HysteriaServer srv(so);
    ClientOptions o;
    uint64_t* seen = new uint64_t(0);
    o.Congestion = [seen](uint64_t bps) {
      *seen = bps;
      return quic::NewBrutalController(int64_t(bps));
    };
    HyRig rig(srv, {}, o);
    auto got = Await(HyEchoRound(rig.client, rig.pd, tcp.port, "brutal"));
    ASSERT_TRUE(got.ok()) << got.error().Message();
    EXPECT_EQ(*seen, c.want);
    EXPECT_EQ(rig.client->LastCongestionRate(), c.want);
    delete seen;
  }
}

TEST(HysteriaClient, DialRejectsProtocols) {
  auto pd = std::make_shared<LoopbackPacketDialer>();
  for (auto [proto, msg] : {std::pair<std::string, std::string>{"faketcp", "faketcp is not supported on this platform"},
                            {"quic", "unsupported protocol: quic"}}) {
    DialSettings set;
    set.Protocol = proto;
    set.Server = "127.0.0.1:1";
    auto r = Await(QUICDial(set, pd));
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().Message(), msg);
  }
  DialSettings bad;
  bad.Server = "127.0.0.1:1";
  bad.Ports = "1-2-3";
  auto r = Await(QUICDial(bad, pd));
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().Message(), "invalid port range");
  EXPECT_EQ(pd->listens.load(), 0);
}

}  // namespace
}  // namespace krav::transport::hysteria
