// The Hysteria adapter: its option table (rates, auth, protocol, windows,
// errors) and TCP and UDP through the test server on loopback, plain,
// under XPlus and WeChat-video.
#include "adapter/outbound/hysteria.hpp"

#include "common/structure/value.hpp"
#include "testing/echo.hpp"
#include "testing/hysteria_server.hpp"

#include <gtest/gtest.h>

namespace krav::adapter::outbound {
namespace {

using testsupport::Await;

// Builds an adapter the way a configuration entry would: JSON text, then the proxy decoder, then
// NewHysteria. A failure at any of the three steps comes back as the Result's error, so a test
// can't tell from ok() alone which step refused. The text must hold a JSON object, because the
// result of IfMap is dereferenced directly.
Result<std::shared_ptr<Hysteria>> MakeHysteria(const std::string& json) {
  auto v = structure::ParseJSON(json);
  if (!v.ok()) return v.error();
  HysteriaOption o;
  if (Error e = structure::ProxyDecoder().Decode(*v->IfMap(), &o)) return e;
  return NewHysteria(o, "");
}

// The extra text is pasted in before the closing brace, so it is either empty or starts with a
// comma, as in ,"up":"10".
std::string HyEntry(const std::string& extra) {
  return R"({"name":"h","type":"hysteria","server":"127.0.0.1","port":443)" + extra + "}";
}

// Rates are given in megabits and kept in bytes per second: "100 Mbps" becomes 100,000,000 / 8 =
// 12,500,000, and a bare "200" is read as Mbps too, giving 25,000,000. A numeric up-speed or
// down-speed replaces the text value, but the text still has to parse, so "fast" fails even beside
// up-speed 50.
TEST(HysteriaAdapter, Options) {
  struct Case {
    const char* name;
    std::string extra;
    std::string err;
    uint64_t send = 0, recv = 0;
  } cases[] = {
      {"up 100 Mbps", R"(,"up":"100 Mbps","down":"200")", "", 12'500'000, 25'000'000},
      {"up-speed overrides", R"(,"up":"100 Mbps","up-speed":50,"down":"1","down-speed":8)", "", 6'250'000, 1'000'000},
      {"up of 0", R"(,"up":"0","down":"10")", "invaild upload speed: 0"},
      {"up unparseable with up-speed", R"(,"up":"fast","up-speed":50,"down":"10")", "invaild upload speed: fast"},
      {"down empty", R"(,"up":"10","down":"")", "invaild download speed: "},
      {"negative hop interval", R"(,"up":"10","down":"10","hop-interval":-5)", "invalid hop-interval: -5"},
      {"bad base64 auth", R"(,"up":"10","down":"10","auth":"@@@")", "illegal base64 data at input byte 0"},
  };
  for (const auto& c : cases) {
    auto a = MakeHysteria(HyEntry(c.extra));
    // A row with an error text must fail to build with exactly that message; its rates stay 0 and
    // are not looked at.
    if (!c.err.empty()) {
      ASSERT_FALSE(a.ok()) << c.name;
      EXPECT_EQ(a.error().Message(), c.err) << c.name;
      continue;
    }
    ASSERT_TRUE(a.ok()) << c.name << ": " << a.error().Message();
    EXPECT_EQ((*a)->Settings().SendBps, c.send) << c.name;
    EXPECT_EQ((*a)->Settings().RecvBps, c.recv) << c.name;
  }

  auto d = MakeHysteria(HyEntry(R"(,"up":"10","down":"10","auth":"YWJj","auth-str":"xyz","obfs-protocol":"wechat-video","protocol":"udp","recv-window-conn":1000000,"fast-open":true)"));
  ASSERT_TRUE(d.ok()) << d.error().Message();
  const auto& s = (*d)->Settings();
  EXPECT_EQ(s.Auth, "abc");  // auth over auth-str
  EXPECT_EQ(s.Dial.Protocol, "wechat-video");
  // A configured recv-window-conn sets the stream windows, initial and maximum alike. The
  // connection window was not configured here, so it keeps its default maximum of 67,108,864 and
  // starts at a tenth of that, rounded down to 6,710,886.
  EXPECT_EQ(s.Dial.Quic.InitialStreamWindow, 1'000'000u);
  EXPECT_EQ(s.Dial.Quic.MaxStreamWindow, 1'000'000u);
  EXPECT_EQ(s.Dial.Quic.InitialConnWindow, 6'710'886u);
  EXPECT_EQ(s.Dial.Quic.MaxConnWindow, 67'108'864u);
  EXPECT_EQ(s.Dial.Quic.KeepAlivePeriod, std::chrono::seconds(10));
  EXPECT_EQ(s.Dial.HopInterval, std::chrono::seconds(10));
  EXPECT_EQ(s.Dial.Tls->NextProtos, std::vector<std::string>{"hysteria"});

  auto plain = MakeHysteria(HyEntry(R"(,"up":"10","down":"10","auth-str":"xyz")"));
  ASSERT_TRUE(plain.ok());
  EXPECT_EQ((*plain)->Settings().Auth, "xyz");
  EXPECT_EQ((*plain)->Settings().Dial.Protocol, "udp");
  // With no window configured, the stream window also starts at a tenth of its maximum: 15,728,640
  // / 10 = 1,572,864.
  EXPECT_EQ((*plain)->Settings().Dial.Quic.InitialStreamWindow, 1'572'864u);
  EXPECT_EQ((*plain)->Settings().Dial.Quic.MaxStreamWindow, 15'728'640u);

  // Missing up or down: the decoder's refusal.
  EXPECT_FALSE(MakeHysteria(HyEntry(R"(,"down":"10")")).ok());
}

TEST(HysteriaAdapter, DialErrors) {
  struct Case {
    std::string extra, err;
  } cases[] = {
      {R"(,"protocol":"faketcp")", "faketcp is not supported on this platform"},
      {R"(,"protocol":"tcp")", "unsupported protocol: tcp"},
      {R"(,"ech-opts":{"enable":true})", "ech"},
  };
  // These options pass construction and are refused only when a connection is dialled, so the
  // adapter itself must build in each row.
  for (const auto& c : cases) {
    auto a = MakeHysteria(HyEntry(R"(,"up":"10","down":"10")" + c.extra));
    ASSERT_TRUE(a.ok()) << a.error().Message();
    Metadata m;
    m.DstPort = 80;
    auto conn = Await((*a)->DialContext(Context::Background(), m));
    ASSERT_FALSE(conn.ok());
    EXPECT_NE(conn.error().Message().find(c.err), std::string::npos) << conn.error().Message();
  }
}

// One round per packet disguise, each with its own server and adapter. The client option and the
// server's factory in a row must describe the same disguise, or the two ends could not read each
// other's packets; a null factory means none.
TEST(HysteriaAdapter, TcpAndUdpThroughTheTestServer) {
  namespace hy = transport::hysteria;
  testsupport::TcpEcho tcp;
  testsupport::UdpEcho udp;
  struct Case {
    const char* name;
    std::string extra;
    std::function<transport::hysteria2::PacketObfsPtr()> make;
  } cases[] = {
      {"plain", "", nullptr},
      {"xplus", R"(,"obfs":"key")", [] { return hy::NewXPlusPacketObfs(std::make_shared<hy::XPlusObfuscator>("key")); }},
      {"wechat", R"(,"obfs-protocol":"wechat-video")", [] { return hy::NewWeChatPacketObfs(nullptr); }},
  };
  for (const auto& c : cases) {
    testsupport::HysteriaServer::Options so;
    so.Auth = "secret";
    so.RecvBps = 5'000'000;
    so.Obfs = c.make;
    testsupport::HysteriaServer srv(so);
    auto a = MakeHysteria(R"({"name":"h","type":"hysteria","server":"127.0.0.1","sni":"localhost","auth-str":"secret","up":"100","down":"100","port":)" +
                          std::to_string(srv.port) + c.extra + "}");
    ASSERT_TRUE(a.ok()) << c.name << ": " << a.error().Message();
    Metadata m;
    m.DstIP = IpAddr::V4(127, 0, 0, 1);
    m.DstPort = tcp.port;
    auto conn = Await((*a)->DialContext(Context::Background(), m));
    ASSERT_TRUE(conn.ok()) << c.name << ": " << conn.error().Message();
    std::string hello = "hello through hysteria";
    ASSERT_TRUE(Await((*conn)->Write(std::span(reinterpret_cast<const uint8_t*>(hello.data()), hello.size()))).ok());
    std::vector<uint8_t> buf(hello.size());
    size_t got = 0;
    // A stream read may return fewer bytes than were written, so reads continue until the whole
    // greeting is back.
    while (got < hello.size()) {
      auto n = Await((*conn)->Read(std::span(buf).subspan(got)));
      ASSERT_TRUE(n.ok()) << c.name;
      got += *n;
    }
    EXPECT_EQ(std::string(buf.begin(), buf.end()), hello) << c.name;
    // The client offers 100 Mbps up, or 12,500,000 bytes a second, but the server accepts only
    // 5,000,000, and the client's sending rate settles on the lower figure.
    EXPECT_EQ((*a)->Client()->LastCongestionRate(), 5'000'000u) << c.name;
    // In the other direction the server learns the client's own "down" of 100 Mbps, again
    // 12,500,000 bytes a second.
    EXPECT_EQ(srv.LastClientRecv(), 12'500'000u) << c.name;

    Metadata um;
    um.NetWork = NetWork::UDP;
    um.DstIP = IpAddr::V4(127, 0, 0, 1);
    um.DstPort = udp.port;
    auto pc = Await((*a)->ListenPacketContext(Context::Background(), um));
    ASSERT_TRUE(pc.ok()) << c.name << ": " << pc.error().Message();
    // At 2000 bytes the datagram is larger than a 1500-byte Ethernet packet. The 4000-byte buffer
    // leaves room to spare, so an echo of exactly 2000 bytes shows that it was neither cut nor
    // joined with another.
    std::vector<uint8_t> dgram(2000, 0x33), back(4000);
    auto to = std::make_shared<UdpAddr>(IpAddr::V4(127, 0, 0, 1), udp.port);
    ASSERT_TRUE(Await((*pc)->WriteTo(dgram, to)).ok());
    auto r = Await((*pc)->ReadFrom(back));
    ASSERT_TRUE(r.ok()) << c.name;
    EXPECT_EQ(r->first, dgram.size());
    EXPECT_EQ(r->second->String(), to->String());
    (void)(*pc)->Close();
    (void)(*conn)->Close();
    EXPECT_FALSE((*a)->Close());
  }
}

}  // namespace
}  // namespace krav::adapter::outbound
