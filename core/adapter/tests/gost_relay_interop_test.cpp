// The gost-relay adapter against the stub relay server (no Debian package
// speaks the protocol): curl through the core's mixed port to a loopback
// nginx and a DNS question to dnsmasq, plain, over TLS and with mux, with
// a user and password, in forward mode; every answer status; a datagram to
// another destination refused.
#include "adapter/outbound/gost_relay.hpp"
#include "adapter/proxy.hpp"
#include "adapter/tests/outbound_interop.hpp"
#include "common/structure/structure.hpp"
#include "common/structure/value.hpp"
#include "component/ca/ca.hpp"
#include "testing/async.hpp"
#include "testing/dns_check.hpp"
#include "testing/files.hpp"
#include "testing/gost_relay_server.hpp"
#include "testing/mixed_core.hpp"
#include "testing/peer.hpp"
#include "testing/stream_peers.hpp"

#include <gtest/gtest.h>

#include <string>

namespace krav::adapter::outbound {
namespace {

using namespace krav::testsupport;

// Two digits for each byte, so leading zeros survive: 0x01 becomes "01" and nine bytes always give
// 18 digits.
std::string Hex(const std::vector<uint8_t>& b) {
  std::string out;
  for (uint8_t c : b) out += fmt::format("{:02x}", c);
  return out;
}

// Gives the bare adapter instead of a wrapped proxy, so a test can dial it directly and read its
// error texts. The text must be a JSON object. A parse, decode or construction failure comes back
// as null, which the callers assert on.
std::shared_ptr<GostRelay> MakeRelay(const std::string& json) {
  auto v = structure::ParseJSON(json);
  if (!v.ok()) return nullptr;
  GostRelayOption o;
  if (Error e = structure::ProxyDecoder().Decode(*v->IfMap(), &o)) return nullptr;
  auto g = NewGostRelay(o);
  return g.ok() ? *g : nullptr;
}

class GostRelayInterop : public ::testing::Test {
 protected:
  // A missing program skips the test from here, so its body does not run. The web port is picked
  // first because it has to be written into the nginx settings before nginx starts.
  void SetUp() override {
    for (const char* p : {kNginxBin, kDnsmasqBin, "/usr/bin/curl"})
      if (!HaveProgram(p)) GTEST_SKIP() << p << " missing (scripts/setup.sh installs it)";
    webPort_ = FreeLoopbackPort();
    ASSERT_TRUE(web_.Start(NginxStatic(webPort_), webPort_)) << web_.Log();
    WriteFile(web_.Www() / "file.bin", Payload());
    ASSERT_TRUE(dns_.Start());
  }
  // The certificate store is shared by the whole process. Resetting it here drops the test CA even
  // when an assertion ended the test early.
  void TearDown() override { component::ca::ResetCertificate(); }

  // The extra text goes directly before the closing brace, so it must be empty or begin with a
  // comma: ,"forward":true gives ..."udp":true,"forward":true}. Doubled braces are how the format
  // string writes single ones.
  static std::string Entry(uint16_t port, const std::string& extra = "") {
    return fmt::format(R"({{"name":"relay","type":"gost-relay","server":"127.0.0.1","port":{},"udp":true{}}})", port,
                       extra);
  }
  std::string FileURL() const { return fmt::format("http://127.0.0.1:{}/file.bin", webPort_); }

  // The TCP download comes before the DNS question, and TcpAndUdpOverTlsAndMux relies on that
  // order when it reads the first and last request. Assertions here return from this helper only,
  // not from the calling test.
  void ExpectBoth(const ProxyPtr& proxy) {
    MixedCore core(proxy);
    ASSERT_TRUE(core.ok());
    auto r = core.Curl(FileURL());
    ASSERT_EQ(r.exitCode, 0) << r.out;
    EXPECT_EQ(r.out, Payload());
    ExpectDnsAnswer(proxy, dns_);
  }

  NginxPeer web_;
  uint16_t webPort_ = 0;
  DnsmasqPeer dns_;
};

TEST_F(GostRelayInterop, TcpAndUdpOverTlsAndMux) {
  TempDir dir("krav-gost-relay");
  TestPKI pki(dir.path());
  component::ca::ResetCertificate();
  // Without the test CA in the store, the TLS runs could not verify the server's certificate.
  ASSERT_TRUE(component::ca::AddCertificate(pki.ca.certPem));
  for (bool tls : {false, true})
    for (bool mux : {false, true}) {
      SCOPED_TRACE(fmt::format("tls {} mux {}", tls, mux));
      GostRelayServer::Options o;
      // The certificate and key are set only for the TLS runs; with both left empty the server
      // speaks plain TCP.
      if (tls) {
        o.certPem = pki.leaf.certPem;
        o.keyPem = pki.leaf.keyPem;
      }
      o.mux = mux;
      o.username = "user";
      o.password = "secret";
      GostRelayServer server(o);
      auto proxy = Parse(Entry(server.port, fmt::format(R"(,"tls":{},"mux":{},"sni":"localhost",)"
                                                        R"("username":"user","password":"secret")",
                                                        tls, mux)));
      ASSERT_TRUE(proxy);
      ExpectBoth(proxy);
      auto seen = server.Requests();
      // At least two, one for curl and one for DNS. The checks look only at the first and the
      // last, so further requests in between do no harm.
      ASSERT_GE(seen.size(), 2u);
      EXPECT_EQ(seen.front().flags, 0x01);
      EXPECT_EQ(seen.front().network, 0);
      EXPECT_EQ(seen.front().user, "user");
      EXPECT_EQ(seen.front().pass, "secret");
      EXPECT_EQ(seen.front().target, fmt::format("127.0.0.1:{}", webPort_));
      // The datagram request differs from the stream one in the top bit, 0x81 against 0x01, and in
      // its network value of 1. The target is now the DNS server.
      EXPECT_EQ(seen.back().flags, 0x81);
      EXPECT_EQ(seen.back().network, 1);
      EXPECT_EQ(seen.back().target, fmt::format("127.0.0.1:{}", dns_.port));
    }
}

// In forward mode the relay server picks the destination, so the adapter must leave the target out
// of its request, for streams and for datagrams.
TEST_F(GostRelayInterop, ForwardModeSendsNoTarget) {
  GostRelayServer::Options web;
  web.forward = AddrPort{IpAddr::V4(127, 0, 0, 1), webPort_};
  GostRelayServer toWeb(web);
  auto proxy = Parse(Entry(toWeb.port, R"(,"forward":true)"));
  ASSERT_TRUE(proxy);
  MixedCore core(proxy);
  // Any destination: the server's own target is the web peer.
  auto r = core.Curl("http://example.invalid:1/file.bin");
  // Names under .invalid do not resolve, so the payload can only have come by way of the server's
  // own target.
  ASSERT_EQ(r.exitCode, 0) << r.out;
  EXPECT_EQ(r.out, Payload());
  ASSERT_FALSE(toWeb.Requests().empty());
  EXPECT_EQ(toWeb.Requests().front().target, "");
  // Pins the whole request, nine bytes, so that nothing of the unused destination can slip in.
  EXPECT_EQ(Hex(toWeb.Requests().front().request), "010100050400020000");

  // A server has a single forward target, so the DNS part needs one of its own.
  GostRelayServer::Options dns;
  dns.forward = AddrPort{IpAddr::V4(127, 0, 0, 1), dns_.port};
  GostRelayServer toDns(dns);
  auto udp = Parse(Entry(toDns.port, R"(,"forward":true)"));
  ASSERT_TRUE(udp);
  ExpectDnsAnswer(udp, dns_);
  EXPECT_EQ(toDns.Requests().front().target, "");
}

// A numeric loopback destination, so no name has to be resolved before the dial.
Metadata Target(uint16_t port, NetWork net = NetWork::TCP) {
  Metadata m;
  m.NetWork = net;
  m.DstIP = IpAddr::V4(127, 0, 0, 1);
  m.DstPort = port;
  return m;
}

TEST_F(GostRelayInterop, EveryStatusAndTheWrongPassword) {
  // Indexed by status - 1: status 1 is "bad request", status 4 "timeout", and 9 ends the list as
  // "unknown". The loop bound must follow the length of this list.
  const char* names[] = {"bad request",      "unauthorized",        "forbidden",
                         "timeout",          "service unavailable", "host unreachable",
                         "network unreachable", "internal server error", "unknown"};
  for (uint8_t status = 1; status <= 9; ++status) {
    // The cast makes the trace print a number; a uint8_t would be printed as a character.
    SCOPED_TRACE(int(status));
    GostRelayServer::Options o;
    o.status = status;
    GostRelayServer server(o);
    auto relay = MakeRelay(Entry(server.port));
    ASSERT_TRUE(relay);
    // Each status is checked twice, since the stream and the datagram path put different words
    // before the same reason: "connect error" here, "udp connect error" below.
    auto c = Await(relay->DialContext(Context::Background(), Target(webPort_)));
    ASSERT_FALSE(c.ok());
    EXPECT_EQ(c.error().Message(),
              fmt::format("127.0.0.1:{} connect error: gost relay connect failed with status 0x{:02x} ({})",
                          server.port, status, names[status - 1]));
    auto u = Await(relay->ListenPacketContext(Context::Background(), Target(dns_.port, NetWork::UDP)));
    ASSERT_FALSE(u.ok());
    EXPECT_EQ(u.error().Message(),
              fmt::format("127.0.0.1:{} udp connect error: gost relay connect failed with status 0x{:02x} ({})",
                          server.port, status, names[status - 1]));
  }
  // No status is forced this time. The server compares the credentials itself, and a password that
  // does not match must surface as status 2.
  GostRelayServer::Options o;
  o.username = "user";
  o.password = "secret";
  GostRelayServer server(o);
  auto relay = MakeRelay(Entry(server.port, R"(,"username":"user","password":"wrong")"));
  ASSERT_TRUE(relay);
  auto c = Await(relay->DialContext(Context::Background(), Target(webPort_)));
  ASSERT_FALSE(c.ok());
  EXPECT_NE(c.error().Message().find("status 0x02 (unauthorized)"), std::string::npos);
}

TEST_F(GostRelayInterop, DatagramToAnotherDestinationRefused) {
  GostRelayServer server({});
  auto relay = MakeRelay(Entry(server.port));
  ASSERT_TRUE(relay);
  // The destination given here fixes the association; later writes are measured against it.
  auto pc = Await(relay->ListenPacketContext(Context::Background(), Target(dns_.port, NetWork::UDP)));
  ASSERT_TRUE(pc.ok()) << pc.error().Message();
  // The same address with the next port, so a check of the address alone would let this datagram
  // through.
  AddrPtr other = std::make_shared<UdpAddr>(IpAddr::V4(127, 0, 0, 1), uint16_t(dns_.port + 1));
  auto w = Await((*pc)->WriteTo(DNSQuery(), other));
  ASSERT_FALSE(w.ok());
  EXPECT_EQ(w.error().Message(), fmt::format("gost relay udp association is bound to 127.0.0.1:{}, got 127.0.0.1:{}",
                                             dns_.port, dns_.port + 1));
  (void)(*pc)->Close();
}

}  // namespace
}  // namespace krav::adapter::outbound
