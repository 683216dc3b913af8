// The Hysteria2 adapter: its option table (ports and hop intervals, obfs
// errors, defaults) and TCP and UDP through our server half on loopback,
// plain and under both obfuscations.
#include "adapter/outbound/hysteria2.hpp"

#include "common/structure/value.hpp"
#include "testing/echo.hpp"
#include "../../transport/tests/hysteria2_fixture.hpp"

#include <gtest/gtest.h>

namespace krav::adapter::outbound {
namespace {

using testsupport::Await;

// Goes the way of a real entry: JSON, then the option decoder, then the constructor. An error from
// any of the three is returned as it is, so a test can compare its message. The JSON has to be an
// object at the top level.
Result<std::shared_ptr<Hysteria2>> Make(const std::string& json) {
  auto v = structure::ParseJSON(json);
  if (!v.ok()) return v.error();
  Hysteria2Option o;
  if (Error e = structure::ProxyDecoder().Decode(*v->IfMap(), &o)) return e;
  return NewHysteria2(o, "");
}

// extra has to start with a comma. The port is left out on purpose, so each case sets its own or
// tests what happens without one.
std::string Entry(const std::string& extra) {
  return R"({"name":"h","type":"hysteria2","server":"127.0.0.1","password":"pw")" + extra + "}";
}

TEST(Hysteria2Adapter, Options) {
  // A case with err set expects construction to fail, and its other fields are not looked at.
  // Otherwise "20000-20002" expands to all three ports, both ends included. A single hop interval
  // gives equal bounds, 3 is raised to 5, and "40-20" is put in order as 20 and 40.
  struct Case {
    const char* name;
    std::string extra;
    std::string err;
    std::vector<uint16_t> ports;
    int hopMin = 0, hopMax = 0;
  } cases[] = {
      {"ports, default interval", R"(,"port":0,"ports":"20000-20002")", "", {20000, 20001, 20002}, 30, 30},
      {"interval 3 is raised", R"(,"port":0,"ports":"20000-20002","hop-interval":"3")", "", {20000, 20001, 20002}, 5, 5},
      {"interval range", R"(,"port":0,"ports":"20000-20002","hop-interval":"10-60")", "", {20000, 20001, 20002}, 10, 60},
      {"interval reversed", R"(,"port":0,"ports":"20000-20002","hop-interval":"40-20")", "", {20000, 20001, 20002}, 20, 40},
      {"star is no hopping", R"(,"port":0,"ports":"*")", "invalid port", {}, 0, 0},
      {"no port at all", R"(,"port":0)", "invalid port", {}, 0, 0},
      {"capital Salamander", R"(,"port":443,"obfs":"Salamander","obfs-password":"x")", "unknown obfs type: Salamander", {}, 0, 0},
      {"obfs without password", R"(,"port":443,"obfs":"salamander")", "missing obfs password", {}, 0, 0},
      {"gecko sizes", R"(,"port":443,"obfs":"gecko","obfs-password":"x","obfs-min-packet-size":1300)",
       "gecko: invalid packet size range", {}, 0, 0},
      {"realm", R"(,"port":443,"realm-opts":{"enable":true})", "hysteria2 realm: not part of this build", {}, 0, 0},
      {"realm with hopping", R"(,"port":0,"ports":"1-2","realm-opts":{"enable":true})",
       "realm and port hopping are mutually exclusive", {}, 0, 0},
  };
  for (const auto& c : cases) {
    auto a = Make(Entry(c.extra));
    if (!c.err.empty()) {
      ASSERT_FALSE(a.ok()) << c.name;
      // Compares the whole message, so a change of wording in the adapter shows up here.
      EXPECT_EQ(a.error().Message(), c.err) << c.name;
      continue;
    }
    ASSERT_TRUE(a.ok()) << c.name << ": " << a.error().Message();
    const auto& s = (*a)->Settings();
    EXPECT_EQ(s.Ports, c.ports) << c.name;
    EXPECT_EQ(s.HopInterval.count(), c.hopMin) << c.name;
    EXPECT_EQ(s.HopIntervalMax.count(), c.hopMax) << c.name;
  }
  // Empty rates are accepted and mean 0, the same as no rate given. The other values are the
  // defaults of an entry that sets none of them.
  auto d = Make(Entry(R"(,"port":443,"up":"","down":"")"));
  ASSERT_TRUE(d.ok()) << d.error().Message();
  const auto& s = (*d)->Settings();
  EXPECT_EQ(s.UdpMtu, 1197u);
  EXPECT_EQ(s.SendBps, 0u);
  EXPECT_EQ(s.RecvBps, 0u);
  // The windows are 8 MiB for a stream (8 * 1048576) and 20 MiB for the connection (20 * 1048576).
  EXPECT_EQ(s.Quic.InitialStreamWindow, 8388608u);
  EXPECT_EQ(s.Quic.MaxConnWindow, 20971520u);
  EXPECT_EQ(s.Quic.MaxIdleTimeout, std::chrono::seconds(30));
  EXPECT_EQ(s.Quic.KeepAlivePeriod, std::chrono::seconds(10));
  auto g = Make(Entry(R"(,"port":443,"obfs":"gecko","obfs-password":"x","up":"100 Mbps")"));
  ASSERT_TRUE(g.ok());
  // These defaults explain the failing gecko case above: a minimum of 1300 with no maximum given
  // lies over the default maximum of 1200.
  EXPECT_EQ((*g)->Settings().GeckoSizes.Min, 512);
  EXPECT_EQ((*g)->Settings().GeckoSizes.Max, 1200);
  // The rate is kept in bytes per second: 100 Mbps is 100,000,000 bits, and divided by 8 that is
  // 12,500,000.
  EXPECT_EQ((*g)->Settings().SendBps, 12'500'000u);
  // Closing an adapter that has never dialled succeeds and still records the reason.
  ASSERT_FALSE((*g)->Close());
  EXPECT_EQ((*g)->LastCloseReason(), "proxy removed");
}

TEST(Hysteria2Adapter, EnabledEchFailsTheDialClearly) {
  auto a = Make(Entry(R"(,"port":443,"ech-opts":{"enable":true})"));
  // The entry itself is accepted; the missing support is not reported until the dial.
  ASSERT_TRUE(a.ok()) << a.error().Message();
  Metadata m;
  m.DstIP = IpAddr::V4(127, 0, 0, 1);
  m.DstPort = 80;
  auto c = Await((*a)->DialContext(Context::Background(), m));
  ASSERT_FALSE(c.ok());
  EXPECT_NE(c.error().Message().find("ech over QUIC is not part of this build"), std::string::npos)
      << c.error().Message();
}

TEST(Hysteria2Adapter, TcpAndUdpThroughTheServerHalf) {
  namespace h2 = transport::hysteria2;
  testsupport::TcpEcho tcp;
  testsupport::UdpEcho udp;
  struct Case {
    const char* name;
    std::string obfs;
    std::function<h2::PacketObfsPtr()> make;
  } cases[] = {
      {"plain", "", nullptr},
      {"salamander", R"(,"obfs":"salamander","obfs-password":"op")", [] { return h2::NewSalamanderObfs("op"); }},
      {"gecko", R"(,"obfs":"gecko","obfs-password":"op")", [] { return h2::NewGeckoObfs("op", {512, 1200}); }},
  };
  for (const auto& c : cases) {
    h2::testing::Peer peer(h2::testing::PeerOptions(), 1, c.make);
    // Written out in full because Entry() fixes another password and has no sni.
    auto a = Make(R"({"name":"h","type":"hysteria2","server":"127.0.0.1","sni":"localhost","password":"correct horse","port":)" +
                  std::to_string(peer.port) + c.obfs + "}");
    ASSERT_TRUE(a.ok()) << c.name << ": " << a.error().Message();
    Metadata m;
    m.DstIP = IpAddr::V4(127, 0, 0, 1);
    m.DstPort = tcp.port;
    auto conn = Await((*a)->DialContext(Context::Background(), m));
    ASSERT_TRUE(conn.ok()) << c.name << ": " << conn.error().Message();
    std::string hello = "hello through hysteria2";
    ASSERT_TRUE(Await((*conn)->Write(std::span(reinterpret_cast<const uint8_t*>(hello.data()), hello.size()))).ok());
    std::vector<uint8_t> buf(hello.size());
    size_t got = 0;
    // A stream may return the echo in pieces, so each read fills the buffer from where the last
    // one stopped.
    while (got < hello.size()) {
      auto n = Await((*conn)->Read(std::span(buf).subspan(got)));
      ASSERT_TRUE(n.ok()) << c.name;
      got += *n;
    }
    EXPECT_EQ(std::string(buf.begin(), buf.end()), hello) << c.name;

    Metadata um;
    um.NetWork = NetWork::UDP;
    um.DstIP = IpAddr::V4(127, 0, 0, 1);
    um.DstPort = udp.port;
    auto pc = Await((*a)->ListenPacketContext(Context::Background(), um));
    ASSERT_TRUE(pc.ok()) << c.name << ": " << pc.error().Message();
    // 2000 bytes do not fit the default UdpMtu of 1197, so the datagram has to be split and put
    // together again in both directions. The buffer of 4000 is larger than needed, so a reply that
    // is too long would show in the size.
    std::vector<uint8_t> dgram(2000, 0x33), back(4000);
    auto to = std::make_shared<UdpAddr>(IpAddr::V4(127, 0, 0, 1), udp.port);
    ASSERT_TRUE(Await((*pc)->WriteTo(dgram, to)).ok());
    auto r = Await((*pc)->ReadFrom(back));
    ASSERT_TRUE(r.ok()) << c.name;
    EXPECT_EQ(r->first, dgram.size());
    // The reported sender has to be the echo server behind the tunnel, not the Hysteria2 server.
    EXPECT_EQ(r->second->String(), to->String());
    (void)(*pc)->Close();
    (void)(*conn)->Close();
    EXPECT_FALSE((*a)->Close());
  }
}

}  // namespace
}  // namespace krav::adapter::outbound
