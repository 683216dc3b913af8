// The TUIC listener against the core's own tuic adapter: version 4 (token)
// and version 5 (UUID and password) on one port (curl through a mixed
// port to nginx, DNS to dnsmasq), a self-signed certificate, the
// client-certificate refusal, the UDP sizes, bad users, the
// `tuic-server` section, and an address that cannot bind.
#include "adapter/outbound/direct.hpp"
#include "adapter/parser.hpp"
#include "adapter/proxy.hpp"
#include "common/structure/structure.hpp"
#include "component/ca/ca.hpp"
#include "listener/inbound/inbound.hpp"
#include "listener/listener.hpp"
#include "listener/tuic/tuic.hpp"
#include "testing/async.hpp"
#include "testing/dns_check.hpp"
#include "testing/mixed_core.hpp"
#include "testing/stream_peers.hpp"
#include "net/socket/udp_conn.hpp"
#include "transport/quic/quic.hpp"
#include "transport/tuic/v4.hpp"
#include "tunnel/tunnel.hpp"

#include <gtest/gtest.h>

namespace krav::listener::tuic {
namespace {

using namespace testsupport;

// Runs the TUIC listener in this process and reaches it with clients that tuAdapter parses from
// JSON, plus one bare QUIC client that never authenticates. Tests take the record from tuSettings,
// change the fields they are about and start it through tuNew or ReCreateTuic. Where the record
// asks for port 0, the real port is read back from AddrList before a client is built. The fixture
// supplies nginx as the destination, dnsmasq where it is installed, and a CA in the certificate
// store that the whole process shares, which is why it is reset around each test.
const std::string kTuBody = "tuic listener body\n";
const std::string kTuUUID = "7a5c5b7e-0c8e-4d0e-9d55-3f2b1f6a9c11";

// The smallest record that serves both versions: one token for version 4, one user for version 5.
// The certificate is a chain, leaf first and then the CA. Port 0 leaves the choice to the kernel,
// so tests need not agree on a port.
config::TuicServer tuSettings(const TestPKI& pki) {
  config::TuicServer s;
  s.Enable = true;
  s.Listen = "127.0.0.1:0";
  s.Token = {"tok-4"};
  s.Users = {{kTuUUID, "pw-5"}};
  s.Certificate = pki.leaf.certPem + pki.ca.certPem;
  s.PrivateKey = pki.leaf.keyPem;
  return s;
}

// Takes the settings by value, so a caller can alter its own copy and call again, as the bind test
// does.
Result<ListenerPtr> tuNew(config::TuicServer s) {
  return Listener::New(tunnel::Tunnel(),
                       {adapter::inbound::WithInName("tu"), adapter::inbound::WithSpecialProxy("DIRECT")},
                       std::move(s), {true, "tu"});
}

// The auth text is pasted in just before the closing brace, so it has to begin with a comma:
// `,"token":"tok-4"` turns `"udp":true}` into `"udp":true,"token":"tok-4"}`. A refused entry is
// recorded as a failure and comes back as nullptr.
ProxyPtr tuAdapter(uint16_t port, const std::string& auth) {
  auto m = structure::ParseJSON(fmt::format(
      R"({{"name":"tu","type":"tuic","server":"127.0.0.1","port":{},"sni":"localhost","udp":true{}}})", port, auth));
  auto p = adapter::ParseProxy(*m->IfMap());
  EXPECT_TRUE(p.ok()) << p.error().Message();
  return p.ok() ? *p : nullptr;
}

class TuicListenerInterop : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!HaveProgram(kNginxBin) || !HaveProgram("/usr/bin/curl")) GTEST_SKIP() << "nginx or curl is missing";
    // The port is chosen first because it goes into the nginx configuration, the readiness check
    // and url().
    port_ = FreeLoopbackPort();
    ASSERT_TRUE(nginx_.Start(NginxStatic(port_), port_)) << nginx_.Log();
    WriteFile(nginx_.Www() / "f.txt", kTuBody);
    // A missing dnsmasq does not skip the test; only the DNS part of it drops out.
    haveDns_ = HaveProgram(kDnsmasqBin) && dns_.Start();
    // Start from an empty set of added certificates, then add the test CA, so that clients which
    // verify accept the leaf.
    component::ca::ResetCertificate();
    ASSERT_TRUE(component::ca::AddCertificate(pki_.ca.certPem).ok());
  }
  void TearDown() override { component::ca::ResetCertificate(); }
  std::string url() const { return fmt::format("http://127.0.0.1:{}/f.txt", port_); }

  // Keep dir_ above pki_: members are built in declaration order, and pki_ writes into dir_.
  TempDir dir_{"krav-tuic-listener"};
  TestPKI pki_{dir_.path()};
  NginxPeer nginx_;
  DnsmasqPeer dns_;
  uint16_t port_ = 0;
  bool haveDns_ = false;
};

TEST_F(TuicListenerInterop, BothVersionsOnOnePort) {
  auto l = tuNew(tuSettings(pki_));
  ASSERT_TRUE(l.ok()) << l.error().Message();
  uint16_t port = (*l)->AddrList().at(0)->GetAddrPort()->port;
  struct Case {
    const char* name;
    std::string auth;
    // Whether the page must arrive; a wrong credential has to leave curl without it.
    bool works;
  };
  const Case cases[] = {
      {"v4 token", R"(,"token":"tok-4")", true},
      {"v5 user", fmt::format(R"(,"uuid":"{}","password":"pw-5")", kTuUUID), true},
      {"v5 native UDP", fmt::format(R"(,"uuid":"{}","password":"pw-5","udp-relay-mode":"native")", kTuUUID), true},
      {"v4 wrong token", R"(,"token":"other")", false},
      {"v5 wrong password", fmt::format(R"(,"uuid":"{}","password":"other")", kTuUUID), false},
  };
  // All the cases use the same listener, so a refused client must not spoil it, and each version
  // has to work beside the other.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto proxy = tuAdapter(port, c.auth);
    ASSERT_TRUE(proxy);
    MixedCore core(proxy);
    ASSERT_TRUE(core.ok());
    // One comparison covers both outcomes: the body must match when the case works and must differ
    // when it does not.
    EXPECT_EQ(core.Curl(url()).out == kTuBody, c.works);
    // The DNS question goes through the proxy as UDP, which the curl request does not exercise.
    if (c.works && haveDns_) ExpectDnsAnswer(proxy, dns_);
  }
  EXPECT_FALSE((*l)->Close());
}

TEST_F(TuicListenerInterop, SelfSignedWithoutCertificate) {
  auto s = tuSettings(pki_);
  // With both the certificate and the key empty the listener still has to start, on a certificate
  // of its own.
  s.Certificate.clear();
  s.PrivateKey.clear();
  auto l = tuNew(s);
  ASSERT_TRUE(l.ok()) << l.error().Message();
  uint16_t port = (*l)->AddrList().at(0)->GetAddrPort()->port;
  for (bool skip : {true, false}) {
    SCOPED_TRACE(skip);
    // The token is right in both rounds, so the certificate check alone decides the result.
    auto proxy = tuAdapter(port, skip ? R"(,"token":"tok-4","skip-cert-verify":true)" : R"(,"token":"tok-4")");
    MixedCore core(proxy);
    ASSERT_TRUE(core.ok());
    // Only a client that skips verification takes a certificate nobody signed.
    EXPECT_EQ(core.Curl(url()).out == kTuBody, skip);
  }
  EXPECT_FALSE((*l)->Close());
}

TEST_F(TuicListenerInterop, SectionRefusesPrivateDestinations) {
  // The core in direct mode: the section's flows dial for themselves.
  tunnel::ProxyTable table;
  table["DIRECT"] = adapter::NewProxy(adapter::outbound::NewDirect());
  tunnel::UpdateProxies(table, {});
  tunnel::UpdateRules({}, {}, {});
  tunnel::SetMode(TunnelMode::Direct);
  tunnel::OnRunning();
  // The section hands back no listener to ask for its port, so a free one is picked beforehand. It
  // is a datagram port because QUIC runs over UDP.
  uint16_t udp = FreeLoopbackPort(SOCK_DGRAM);
  auto s = tuSettings(pki_);
  s.Listen = fmt::format("127.0.0.1:{}", udp);
  ReCreateTuic(s, tunnel::Tunnel());
  auto proxy = tuAdapter(udp, R"(,"token":"tok-4")");
  ASSERT_TRUE(proxy);
  Metadata m;
  m.NetWork = NetWork::TCP;
  m.DstIP = IpAddr::V4(127, 0, 0, 1);
  // nginx really listens here, so a missing answer cannot be put down to a closed port.
  m.DstPort = port_;
  // Served, but without allow-private-destinations nginx on loopback is
  // refused: the stream ends with nothing read (the dial itself may
  // already see the end).
  auto c = Await(proxy->DialContext(Context::Background(), m));
  if (c) {
    // A complete request: had the flow been let through, nginx would answer it and the read below
    // would return bytes.
    std::string req = "GET /f.txt HTTP/1.0\r\nHost: x\r\n\r\n";
    (void)Await((*c)->Write(Bytes(req)));
    (void)(*c)->SetReadDeadline(Clock::now() + kWait);
    std::vector<uint8_t> buf(4096);
    auto r = Await((*c)->Read(buf));
    EXPECT_TRUE(!r.ok() || *r == 0) << Text(std::span(buf).first(r.ok() ? *r : 0));
    (void)(*c)->Close();
  }
  // Passing the same record with Enable off takes the listener down; the port being free again
  // shows that its socket is gone.
  s.Enable = false;
  ReCreateTuic(s, tunnel::Tunnel());
  EXPECT_TRUE(port_block::Bindable(udp, SOCK_DGRAM));
  // The proxy table belongs to the process, so the DIRECT entry is taken out again for the tests
  // that follow.
  tunnel::UpdateProxies({}, {});
}

TEST(TuicListener, UnauthenticatedConnectionEndsAfterTheTimeout) {
  TempDir dir{"krav-tuic-authtime"};
  TestPKI pki{dir.path()};
  auto s = tuSettings(pki);
  s.AuthenticationTimeout = 300;
  auto l = tuNew(s);
  ASSERT_TRUE(l.ok()) << l.error().Message();
  uint16_t port = (*l)->AddrList().at(0)->GetAddrPort()->port;
  // A bare QUIC connection on its own socket, because the tuic adapter would present its
  // credentials.
  auto pc = net::socket::UdpConn::Listen(AddrPort{IpAddr::V4(127, 0, 0, 1), 0});
  ASSERT_TRUE(pc.ok());
  auto tls = std::make_shared<component::tls::Config>();
  tls->ServerName = "localhost";
  tls->NextProtos = {"h3"};
  // This test is outside the fixture and adds no CA, so verification would fail before the
  // time-out could be seen.
  tls->InsecureSkipVerify = true;
  AddrPtr remote = std::make_shared<UdpAddr>(IpAddr::V4(127, 0, 0, 1), port);
  transport::quic::Config cfg;
  cfg.MaxIdleTimeout = std::chrono::seconds(30);
  auto c = Await(transport::quic::Conn::Dial(Context::Background(), *pc, remote, tls, cfg));
  ASSERT_TRUE(c) << c.error().Message();
  // Nothing sent: the server closes the connection (polled, well inside
  // the idle time-out).
  auto r = Await((*c)->AcceptStream(Context::Background()));
  EXPECT_FALSE(r.ok());
  EXPECT_TRUE((*c)->Err());
  // The reason text tells this close apart from any other end of the connection, such as an idle
  // one.
  if ((*c)->Err()) EXPECT_NE((*c)->Err().Message().find("AuthenticationTimeout"), std::string::npos) << (*c)->Err().Message();
  EXPECT_FALSE((*l)->Close());
}

TEST(TuicListener, UdpSizes) {
  struct Case {
    bool tokens;
    int relay;
    int frame, relayOut;
  };
  // The expected sizes are written in terms of the overhead, so the table follows a change of that
  // constant.
  const int o4 = int(transport::tuic::v4::PacketOverheadEstimate);
  // The frame is the relay size plus the overhead, capped at 1400, and the relay size is what the
  // frame leaves. Were the overhead 100, a setting of 1000 would give 1100 and 1000, while 2000
  // would give 1400 and 1300. A setting of 0 means the full 1400, not a frame of bare overhead.
  const Case cases[] = {
      {true, 0, 1400, 1400 - o4},
      {false, 1500, 1400, 1400 - o4},
      {true, 1000, std::min(o4 + 1000, 1400), std::min(o4 + 1000, 1400) - o4},
      {true, 2000, 1400, 1400 - o4},
  };
  for (const auto& c : cases) {
    config::TuicServer s;
    if (c.tokens) s.Token = {"t"};
    s.MaxUdpRelayPacketSize = c.relay;
    auto got = ComputeUdpSizes(s);
    EXPECT_EQ(got.FrameSize, c.frame) << c.relay;
    EXPECT_EQ(got.RelaySize, c.relayOut) << c.relay;
  }
}

TEST(TuicListener, Refusals) {
  TempDir dir{"krav-tuic-refusals"};
  TestPKI pki{dir.path()};
  struct Case {
    const char* name;
    std::function<void(config::TuicServer&)> change;
    std::string error;  // a prefix
  };
  // Each change is made to a fresh valid record, so it is the only reason for the refusal. A
  // client CA without a policy, and a policy without a CA, are each enough.
  const Case cases[] = {
      {"bad uuid", [](auto& s) { s.Users = {{"not-a-uuid", "x"}}; }, "invalid tuic user uuid \"not-a-uuid\""},
      {"client CA", [&pki](auto& s) { s.ClientAuthCert = pki.ca.certPem; }, "tuic client-auth: not part of this build"},
      {"require-any", [](auto& s) { s.ClientAuthType = "require-any"; }, "tuic client-auth: not part of this build"},
      {"nobody", [](auto& s) { s.Token.clear(); s.Users.clear(); }, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto s = tuSettings(pki);
    c.change(s);
    auto l = tuNew(s);
    ASSERT_FALSE(l.ok());
    EXPECT_TRUE(l.error().Message().starts_with(c.error)) << l.error().Message();
  }
  auto s = tuSettings(pki);
  s.ClientAuthType = "Require-And-Verify";  // not a policy name: none asked for
  auto l = tuNew(s);
  ASSERT_TRUE(l.ok()) << l.error().Message();
  EXPECT_FALSE((*l)->Close());
}

TEST(TuicListener, SecondAddressThatCannotBindClosesTheFirst) {
  TempDir dir{"krav-tuic-bind"};
  TestPKI pki{dir.path()};
  auto taken = tuNew(tuSettings(pki));
  ASSERT_TRUE(taken.ok()) << taken.error().Message();
  // This port stays occupied by the first listener for the rest of the test.
  uint16_t busy = (*taken)->AddrList().at(0)->GetAddrPort()->port;
  uint16_t first = FreeLoopbackPort(SOCK_DGRAM);
  auto s = tuSettings(pki);
  // The first address can bind and the second cannot, so the failure comes when one socket is
  // already open.
  s.Listen = fmt::format("127.0.0.1:{},127.0.0.1:{}", first, busy);
  EXPECT_FALSE(tuNew(s).ok());
  // A failed start must leave nothing bound, or a retry with the same address would fail as well.
  EXPECT_TRUE(port_block::Bindable(first, SOCK_DGRAM));
  s.Listen = fmt::format("127.0.0.1:{},[::1]:0", first);
  auto two = tuNew(s);
  // A host without IPv6 loopback cannot bind ::1, so a failure here is let pass.
  if (two.ok()) {
    auto addrs = (*two)->AddrList();
    ASSERT_EQ(addrs.size(), 2u);
    // AddrList follows the order of the Listen text.
    EXPECT_EQ(addrs[0]->GetAddrPort()->port, first);
    EXPECT_TRUE(addrs[1]->GetAddrPort()->addr.Is6());
    EXPECT_FALSE((*two)->Close());
  }
  EXPECT_FALSE((*taken)->Close());
}

TEST(TuicListener, EntryDecodes) {
  // "c" and "k" are no PEM text, yet parsing succeeds: the entry is only decoded here, and the
  // certificate is not loaded yet.
  auto m = structure::ParseJSON(R"({"name":"t","port":0,"certificate":"c","private-key":"k"})");
  auto l = inbound::Parse("tuic", *m->IfMap());
  ASSERT_TRUE(l.ok()) << l.error().Message();
  EXPECT_EQ((*l)->Name(), "t");
  // certificate and private-key are required keys.
  auto bare = structure::ParseJSON(R"({"name":"t","port":0})");
  EXPECT_FALSE(inbound::Parse("tuic", *bare->IfMap()).ok());
}

}  // namespace
}  // namespace krav::listener::tuic
