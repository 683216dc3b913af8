// The TUIC adapter: what it derives from a proxy entry, and TCP and UDP
// through it to our TUIC server on 127.0.0.1 (native and stream relay,
// UDP over TCP in both versions, 0-RTT on a resumed connection).
#include "adapter/outbound/tuic.hpp"

#include "adapter/parser.hpp"
#include "common/structure/value.hpp"
#include "testing/log.hpp"
#include "transport/tests/tuic_fixture.hpp"
#include "transport/uot/uot.hpp"

#include <gtest/gtest.h>

namespace krav::adapter::outbound {
namespace {

using namespace std::chrono_literals;
using testsupport::Await;
using testsupport::Bytes;
using testsupport::Eventually;
using testsupport::Text;
namespace tuic = transport::tuic;
using tuic::testing::TuicServer;

// Parses, decodes and constructs without ParseProxy, passing on the first failure. The tests below
// can thus reach the concrete Tuic and its settings, which a parsed proxy would hide behind a
// general type.
Result<std::shared_ptr<Tuic>> MakeTuic(const std::string& json) {
  auto v = structure::ParseJSON(json);
  if (!v.ok()) return v.error();
  TuicOption o;
  if (Error e = structure::ProxyDecoder().Decode(*v->IfMap(), &o)) return e;
  return NewTuic(o);
}

// Ends right after "port":, so a number must follow. Despite its name it also begins the entries
// that carry a token.
const std::string kV5 = R"("name":"t","type":"tuic","server":"localhost","port":)";
// extra is appended after the password and brings its own comma. A token in it makes the adapter
// speak version 4 although the uuid and password remain.
std::string Entry(uint16_t port, const std::string& extra) {
  return "{" + kV5 + std::to_string(port) + R"(,"uuid":")" + tuic::testing::kUserText + R"(","password":")" +
         tuic::testing::kPassword + "\"" + extra + "}";
}

TEST(TuicAdapter, TheOptionTable) {
  struct Case {
    const char* name;
    std::string extra;
    // An ASSERT inside the lambda returns from the lambda alone, so after a failed row the loop
    // still goes on to the next one.
    std::function<void(const Tuic&)> check;
  } cases[] = {
      {"defaults", "",
       [](const Tuic& t) {
         // V5() and V4() tell which version was chosen: one is set and the other null. This must
         // stop the check on null, because the lines below dereference V5().
         ASSERT_TRUE(t.V5());
         EXPECT_FALSE(t.V4());
         EXPECT_EQ(t.QuicSettings().MaxDatagramFrameSize, 1279u);
         EXPECT_EQ(t.V5()->MaxUdpRelayPacketSize, 1170u);
         EXPECT_EQ(t.V5()->MaxOpenStreams, 90);
         EXPECT_EQ(t.QuicSettings().PeerStreams, 110);
         EXPECT_EQ(t.QuicSettings().PeerUniStreams, 110u);
         EXPECT_EQ(t.QuicSettings().KeepAlivePeriod, 10000ms);
         // The initial windows are a tenth of the maximum ones, rounded down: 15728640 gives
         // 1572864 and 67108864 gives 6710886.
         EXPECT_EQ(t.QuicSettings().InitialStreamWindow, 1572864u);
         EXPECT_EQ(t.QuicSettings().MaxStreamWindow, 15728640u);
         EXPECT_EQ(t.QuicSettings().InitialConnWindow, 6710886u);
         EXPECT_EQ(t.QuicSettings().MaxConnWindow, 67108864u);
         EXPECT_EQ(t.TLSSettings()->NextProtos, std::vector<std::string>{"h3"});
         EXPECT_EQ(t.TLSSettings()->ServerName, "localhost");
         EXPECT_EQ(t.TLSSettings()->MinVersion, component::tls::VersionTLS13);
         EXPECT_EQ(t.V5()->RelayMode, tuic::UdpRelayModeNative);
         EXPECT_EQ(t.Option().UDPOverStreamVersion, 1);
         EXPECT_EQ(t.Option().RequestTimeout, 8000);
         EXPECT_FALSE(t.QuicSettings().OmitServerName);
       }},
      {"token with uuid speaks v4", R"(,"token":"tok","fast-open":true,"request-timeout":-5)",
       [](const Tuic& t) {
         ASSERT_TRUE(t.V4());
         EXPECT_FALSE(t.V5());
         EXPECT_EQ(t.V4()->Token, tuic::v4::GenTKN("tok"));
         EXPECT_TRUE(t.V4()->FastOpen);
         // Compare the heartbeat row further down, where -5 is replaced by the default of 10000
         // ms.
         EXPECT_EQ(t.V4()->RequestTimeout, -5ms);  // stays: no limit
         EXPECT_TRUE(t.ProxyInfo().TFO);
       }},
      {"relay mode quic", R"(,"udp-relay-mode":"quic")",
       [](const Tuic& t) { EXPECT_EQ(t.V5()->RelayMode, tuic::UdpRelayModeQuic); }},
      {"relay mode native", R"(,"udp-relay-mode":"native")",
       [](const Tuic& t) { EXPECT_EQ(t.V5()->RelayMode, tuic::UdpRelayModeNative); }},
      {"relay mode other text", R"(,"udp-relay-mode":"QUIC")",
       [](const Tuic& t) { EXPECT_EQ(t.V5()->RelayMode, tuic::UdpRelayModeNative); }},
      {"frame size 1500", R"(,"max-datagram-frame-size":1500)",
       [](const Tuic& t) {
         // The requested 1500 is lowered to 1400. The option's relay packet size becomes 1373, 27
         // below that, while the version 5 client keeps 1170 as in the defaults row.
         EXPECT_EQ(t.QuicSettings().MaxDatagramFrameSize, 1400u);
         EXPECT_EQ(t.Option().MaxUdpRelayPacketSize, 1373);
         EXPECT_EQ(t.V5()->MaxUdpRelayPacketSize, 1170u);
       }},
      {"max-open-streams 50", R"(,"max-open-streams":50)",
       [](const Tuic& t) {
         EXPECT_EQ(t.V5()->MaxOpenStreams, 50);  // 49 open at a time
         // With the option given, the peer may open a tenth more streams than it says: 50 + 5 =
         // 55. The defaults row has a different spread, 90 for the client and 110 for the peer.
         EXPECT_EQ(t.QuicSettings().PeerStreams, 55);
         EXPECT_EQ(t.QuicSettings().PeerUniStreams, 55u);
       }},
      {"udp-over-stream-version 0 is 1", R"(,"udp-over-stream":true,"udp-over-stream-version":0)",
       [](const Tuic& t) { EXPECT_EQ(t.Option().UDPOverStreamVersion, 1); }},
      {"heartbeat -5", R"(,"heartbeat-interval":-5)",
       [](const Tuic& t) { EXPECT_EQ(t.QuicSettings().KeepAlivePeriod, 10000ms); }},
      {"disable-sni keeps the name checked", R"(,"disable-sni":true,"sni":"other.test")",
       [](const Tuic& t) {
         // Leaving the name out of the handshake does not turn off the certificate check: the name
         // to compare stays set and InsecureSkipVerify stays false.
         EXPECT_TRUE(t.QuicSettings().OmitServerName);
         EXPECT_EQ(t.TLSSettings()->ServerName, "other.test");
         EXPECT_FALSE(t.TLSSettings()->InsecureSkipVerify);
       }},
      {"ip replaces the address, not the name", R"(,"ip":"127.0.0.9")",
       [](const Tuic& t) {
         EXPECT_EQ(t.Addr(), "127.0.0.9:443");
         EXPECT_EQ(t.TLSSettings()->ServerName, "localhost");
       }},
      {"alpn and windows", R"(,"alpn":["tuic"],"recv-window-conn":100000,"recv-window":200000)",
       [](const Tuic& t) {
         EXPECT_EQ(t.TLSSettings()->NextProtos, std::vector<std::string>{"tuic"});
         // recv-window-conn sets the stream windows and recv-window the connection windows, the
         // reverse of what the names suggest. A given value serves as both initial and maximum
         // size, without the one-tenth start of the defaults.
         EXPECT_EQ(t.QuicSettings().InitialStreamWindow, 100000u);
         EXPECT_EQ(t.QuicSettings().MaxStreamWindow, 100000u);
         EXPECT_EQ(t.QuicSettings().InitialConnWindow, 200000u);
         EXPECT_EQ(t.QuicSettings().MaxConnWindow, 200000u);
       }},
      {"ech-opts kept", R"(,"ech-opts":{"enable":true,"config":"AEX+DQBBZQAgACA="})",
       [](const Tuic& t) { EXPECT_TRUE(t.ECH() != nullptr); }},
  };
  for (auto& k : cases) {
    SCOPED_TRACE(k.name);
    auto t = MakeTuic(Entry(443, k.extra));
    ASSERT_TRUE(t.ok()) << t.error().Message();
    k.check(**t);
  }
}

// The uuid is required as long as no token is given; leaving it out gives the same error as a
// malformed one. Messages are compared whole, so the address in the version error counts too.
TEST(TuicAdapter, EntriesItRefuses) {
  struct Case {
    const char* name;
    std::string json;
    std::string want;
  } cases[] = {
      {"udp over stream version 3", Entry(443, R"(,"udp-over-stream-version":3)"),
       "tuic localhost:443 unknown udp over stream protocol version: 3"},
      {"invalid uuid", "{" + kV5 + R"(443,"uuid":"not-a-uuid","password":"p"})", "tuic: invalid uuid"},
      {"no uuid without token", "{" + kV5 + R"(443,"password":"p"})", "tuic: invalid uuid"},
  };
  for (auto& k : cases) {
    SCOPED_TRACE(k.name);
    auto t = MakeTuic(k.json);
    ASSERT_FALSE(t.ok());
    EXPECT_EQ(t.error().Message(), k.want);
  }
}

TEST(TuicAdapter, TheParserKnowsTheType) {
  auto v = structure::ParseJSON(Entry(443, ""));
  ASSERT_TRUE(v.ok());
  auto p = ParseProxy(*v->IfMap());
  ASSERT_TRUE(p.ok()) << p.error().Message();
  EXPECT_EQ((*p)->Type(), AdapterType::Tuic);
}

// Sends text and collects the reply until as many bytes have come back. A failure is returned as
// text in place of the echo, so the caller's EXPECT_EQ prints the cause.
std::string Echo(StreamConn& c, const std::string& text) {
  if (!Await(c.Write(Bytes(text))).ok()) return "write failed";
  std::string got;
  std::vector<uint8_t> buf(4096);
  // A stream may deliver the echo in pieces, so one read is not enough. With empty text nothing is
  // read.
  while (got.size() < text.size()) {
    auto n = Await(c.Read(buf));
    if (!n.ok()) return n.error().Message();
    got.append(reinterpret_cast<const char*>(buf.data()), *n);
  }
  return got;
}

// Serves both as the flow's metadata and, through UDPAddr(), as the destination of single
// datagrams, which keeps the two in agreement.
Metadata Udp(uint16_t port) {
  Metadata m;
  m.NetWork = NetWork::UDP;
  m.DstIP = IpAddr::V4(127, 0, 0, 53);
  m.DstPort = port;
  return m;
}

TEST(TuicAdapter, TcpAndUdpThroughOurServer) {
  struct Case {
    const char* name;
    std::string extra;
  } cases[] = {
      {"v5 native", ""},
      {"v5 quic", R"(,"udp-relay-mode":"quic")"},
      {"v4 native", R"(,"token":")" + tuic::testing::kTokenText + "\""},
      {"v4 quic", R"(,"token":")" + tuic::testing::kTokenText + R"(","udp-relay-mode":"quic")"},
  };
  for (auto& k : cases) {
    SCOPED_TRACE(k.name);
    // A fresh server for each case, so that the count of 1 and index 0 below refer to this case's
    // datagram.
    TuicServer s;
    auto t = MakeTuic(Entry(s.port, k.extra + R"(,"congestion-controller":"bbr")"));
    ASSERT_TRUE(t.ok()) << t.error().Message();
    Metadata m;
    m.Host = "example.com";
    m.DstPort = 80;
    auto c = Await((*t)->DialContext(Context::Background(), m));
    ASSERT_TRUE(c.ok()) << c.error().Message();
    EXPECT_EQ(Echo(**c, "through the adapter"), "through the adapter");
    auto pc = Await((*t)->ListenPacketContext(Context::Background(), Udp(53)));
    ASSERT_TRUE(pc.ok()) << pc.error().Message();
    auto w = Await((*pc)->WriteTo(Bytes("query"), Udp(53).UDPAddr()));
    ASSERT_TRUE(w.ok()) << w.error().Message();
    // WriteTo can return before the server has handled the datagram, so UdpAt(0) may be read only
    // after this wait.
    ASSERT_TRUE(Eventually([&] { return s.owner.Udps() == 1; }));
    EXPECT_EQ(s.owner.UdpAt(0).data, "query");
    // Unlike the TCP stream, the datagram is not echoed by the server; the test answers it by hand
    // through the packet the server recorded.
    ASSERT_TRUE(Await(s.owner.UdpAt(0).packet->WriteBack(Bytes("answer"), Udp(53).UDPAddr())).ok());
    std::vector<uint8_t> buf(64);
    auto r = Await((*pc)->ReadFrom(buf));
    ASSERT_TRUE(r.ok()) << r.error().Message();
    EXPECT_EQ(Text(std::span<const uint8_t>(buf.data(), r->first)), "answer");
    (void)(*pc)->Close();
    (void)(*c)->Close();
  }
}

// With udp-over-stream the flow reaches the server as a TCP connect to a marker host name that
// tells the version. Hence one TCP request is expected and no UDP.
TEST(TuicAdapter, UdpOverStreamNamesItsVersionsMarker) {
  for (int version : {1, 2}) {
    SCOPED_TRACE(version);
    TuicServer s;
    auto t = MakeTuic(Entry(s.port, R"(,"udp-over-stream":true,"udp-over-stream-version":)" + std::to_string(version)));
    ASSERT_TRUE(t.ok()) << t.error().Message();
    auto pc = Await((*t)->ListenPacketContext(Context::Background(), Udp(53)));
    ASSERT_TRUE(pc.ok()) << pc.error().Message();
    ASSERT_TRUE(Await((*pc)->WriteTo(Bytes("query"), Udp(53).UDPAddr())).ok());
    ASSERT_TRUE(Eventually([&] { return s.owner.Tcps() == 1; }));
    auto socks = s.owner.TcpAt(0).socks;
    // The recorded address is a type byte, a length byte, the name and two port bytes; cutting two
    // bytes at each end leaves the name.
    std::string host(socks.begin() + 2, socks.end() - 2);
    EXPECT_EQ(host, version == 2 ? transport::uot::kMagicAddressV2 : transport::uot::kMagicAddress);
    EXPECT_EQ(s.owner.Udps(), 0u);
    if (version == 1) {
      // The echoing owner sends the frame back as if from the destination.
      std::vector<uint8_t> buf(64);
      auto r = Await((*pc)->ReadFrom(buf));
      ASSERT_TRUE(r.ok()) << r.error().Message();
      EXPECT_EQ(Text(std::span<const uint8_t>(buf.data(), r->first)), "query");
    }
    (void)(*pc)->Close();
  }
}

TEST(TuicAdapter, ReduceRttSendsASecondConnectionsConnectAsEarlyData) {
  TuicServer s;
  // One stream per client: the second dial needs a second connection.
  auto t = MakeTuic(Entry(s.port, R"(,"reduce-rtt":true,"max-open-streams":2)"));
  ASSERT_TRUE(t.ok()) << t.error().Message();
  Metadata m;
  m.Host = "example.com";
  m.DstPort = 80;
  auto first = Await((*t)->DialContext(Context::Background(), m));
  ASSERT_TRUE(first.ok()) << first.error().Message();
  // The echo's round trip means the first handshake is complete, which the second connection needs
  // in order to resume with early data. first stays open: closing it here would free the only
  // stream slot, and the second dial could reuse the connection.
  EXPECT_EQ(Echo(**first, "one"), "one");
  auto second = Await((*t)->DialContext(Context::Background(), m));
  ASSERT_TRUE(second.ok()) << second.error().Message();
  EXPECT_EQ(Echo(**second, "two"), "two");
  auto clients = (*t)->Pool()->Clients(false);
  ASSERT_EQ(clients.size(), 2u);
  // Index 0 is the client made by the second dial, and index 1 the first one, which had no earlier
  // session to resume and so made no attempt.
  auto early = clients[0]->Current();
  ASSERT_TRUE(early);
  EXPECT_TRUE(early->EarlyDataAttempted());
  EXPECT_TRUE(early->EarlyDataAccepted());
  EXPECT_FALSE(clients[1]->Current()->EarlyDataAttempted());
}

TEST(TuicAdapter, PasswordsAndTokensReachNoLogLine) {
  // The log level is shared by the whole process, so it is saved here and put back at the end.
  // DEBUG makes the capture cover the detailed lines as well.
  auto level = log::Level();
  log::SetLevel(log::LogLevel::DEBUG);
  testsupport::LogCapture logs;
  TuicServer s;
  // Distinctive texts, so that a hit in the log can only come from the credential itself.
  const std::string wrongPassword = "wrong-password-4c1e", token = "secret-token-77ab";
  for (std::string extra : {R"(,"password":")" + wrongPassword + "\"", R"(,"token":")" + token + "\""}) {
    // Built by hand because Entry would add the correct password. The first round has a wrong
    // password, the second a wrong token and no password.
    auto t = MakeTuic("{" + kV5 + std::to_string(s.port) + R"(,"uuid":")" + tuic::testing::kUserText + "\"" + extra + "}");
    ASSERT_TRUE(t.ok()) << t.error().Message();
    Metadata m;
    m.Host = "example.com";
    m.DstPort = 80;
    auto c = Await((*t)->DialContext(Context::Background(), m));
    // Not asserted: the dial may succeed before the server turns the credentials down. Either
    // outcome will do, as only the log lines matter here.
    if (c.ok()) {
      (void)Echo(**c, "x");
      (void)(*c)->Close();
    }
    auto pc = Await((*t)->ListenPacketContext(Context::Background(), Udp(53)));
    if (pc.ok()) (void)(*pc)->Close();
  }
  // Shows that the capture did receive lines from these connections; without it the three checks
  // below would also pass on an empty log.
  ASSERT_TRUE(Eventually([&] { return logs.Has("Client at"); }));
  EXPECT_FALSE(logs.Has(wrongPassword));
  EXPECT_FALSE(logs.Has(token));
  EXPECT_FALSE(logs.Has(tuic::testing::kPassword));
  log::SetLevel(level);
}

}  // namespace
}  // namespace krav::adapter::outbound
