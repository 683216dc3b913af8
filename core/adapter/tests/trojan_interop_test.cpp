// The Trojan adapter against real servers on loopback: the Debian trojan
// server (TLS with the test CA, its fallback a loopback nginx) through the
// core's mixed port with curl, UDP as a DNS question to dnsmasq, an entry
// from a trojan:// subscription and every browser hello; v2ray's trojan
// inbound over WebSocket behind nginx TLS; and the gRPC tunnel through
// nginx grpc_pass to a python gun bridge in front of v2ray's plain trojan
// inbound (v2ray 4.34 has no gRPC transport of its own).
#include "adapter/outbound/trojan.hpp"
#include "adapter/parser.hpp"
#include "adapter/tests/outbound_interop.hpp"
#include "common/convert/converter.hpp"
#include "common/structure/value.hpp"
#include "component/ca/ca.hpp"
#include "testing/async.hpp"
#include "testing/dns_check.hpp"
#include "testing/files.hpp"
#include "testing/gun_bridge.hpp"
#include "testing/mixed_core.hpp"
#include "testing/peer.hpp"
#include "testing/stream_peers.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace krav::adapter::outbound {
namespace {

using namespace krav::testsupport;

// The Debian server, both v2ray inbounds and the client entries use this password; only the
// fallback test sends another.
const std::string kTrojanPassword = "trojan-test-pw";

// The payload nginx serves, big enough to need many TLS records.
std::string TrojanPayload() { return RandomBytes(300000, 7); }

class TrojanInterop : public ::testing::Test {
 protected:
  // The order matters: the test CA has to be known before a client checks a certificate, and nginx
  // has to be up before the trojan server, which is given its port as fallback.
  void SetUp() override {
    for (const char* p : {kNginxBin, kTrojanBin, kDnsmasqBin, "/usr/bin/curl"})
      if (!HaveProgram(p)) GTEST_SKIP() << p << " missing (scripts/setup.sh installs it)";
    pki_ = std::make_unique<TestPKI>(dir_.path());
    // The certificate store is shared by the whole process, so it is reset before the test CA is
    // added and again in TearDown.
    component::ca::ResetCertificate();
    ASSERT_TRUE(component::ca::AddCertificate(pki_->ca.certPem));
    webPort_ = FreeLoopbackPort();
    ASSERT_TRUE(web_.Start(NginxStatic(webPort_), webPort_)) << web_.Log();
    WriteFile(web_.Www() / "file.bin", TrojanPayload());
    ASSERT_TRUE(trojan_.Start(*pki_, kTrojanPassword, webPort_)) << trojan_.Log();
  }
  // googletest calls this even after a skipped or failed SetUp, so the test CA does not leak into
  // other tests.
  void TearDown() override { component::ca::ResetCertificate(); }

  // The server is addressed by IP, so "sni" supplies the name localhost for the TLS handshake. The
  // extra text follows a finished pair and has to start with a comma.
  std::string Entry(const std::string& extra = "") const {
    return fmt::format(R"({{"name":"tj","type":"trojan","server":"127.0.0.1","port":{},"password":"{}",)"
                       R"("sni":"localhost","udp":true{}}})",
                       trojan_.port, kTrojanPassword, extra);
  }
  std::string FileURL() const { return fmt::format("http://127.0.0.1:{}/file.bin", webPort_); }

  TempDir dir_{"krav-trojan-test"};
  // Built in SetUp because it writes into dir_. As dir_ is declared first it is destroyed last, so
  // the certificate files keep their directory as long as this object lives.
  std::unique_ptr<TestPKI> pki_;
  NginxPeer web_;
  uint16_t webPort_ = 0;
  TrojanServer trojan_;
};

TEST_F(TrojanInterop, CurlThroughMixedPort) {
  auto proxy = Parse(Entry());
  ASSERT_TRUE(proxy);
  MixedCore core(proxy);
  ASSERT_TRUE(core.ok());
  auto r = core.Curl(FileURL());
  // The exit code is checked before the body, so that a failed transfer reports curl's output and
  // the server log and not a long mismatch of bytes.
  ASSERT_EQ(r.exitCode, 0) << r.out << trojan_.Log();
  EXPECT_EQ(r.out, TrojanPayload());
}

TEST_F(TrojanInterop, WrongPasswordReachesTheFallback) {
  // A wrong key is not a Trojan client to the server: it hands the bytes
  // to its fallback (nginx), which answers 400 to the header.
  auto proxy = Parse(fmt::format(R"({{"name":"tj","type":"trojan","server":"127.0.0.1","port":{},)"
                                 R"("password":"wrong","sni":"localhost"}})",
                                 trojan_.port));
  ASSERT_TRUE(proxy);
  MixedCore core(proxy);
  auto r = core.Curl(FileURL());
  // Only the body is checked: whatever curl makes of the fallback's answer, the file must not
  // arrive.
  EXPECT_NE(r.out, TrojanPayload());
}

// dnsmasq is started here and not in the fixture, since most of these tests are TCP only.
TEST_F(TrojanInterop, UdpDnsQuery) {
  DnsmasqPeer dns;
  ASSERT_TRUE(dns.Start());
  auto proxy = Parse(Entry());
  ASSERT_TRUE(proxy);
  ExpectDnsAnswer(proxy, dns);
}

TEST_F(TrojanInterop, FromSubscription) {
  // The link carries the password, the server, the port and the sni, the same facts Entry() writes
  // as JSON, so both forms must lead to a working adapter.
  std::string link = fmt::format("trojan://{}@127.0.0.1:{}?sni=localhost#sub", kTrojanPassword, trojan_.port);
  auto list = convert::ConvertsV2Ray(Bytes(link));
  ASSERT_TRUE(list) << list.error().Message();
  ASSERT_EQ(list->size(), 1u);
  // The converter yields a mapping in the form of a configuration entry, which goes to ParseProxy
  // unchanged. That checks the converter's keys against what the parser accepts.
  auto p = ParseProxy(*(*list)[0].IfMap());
  ASSERT_TRUE(p) << p.error().Message();
  MixedCore core(*p);
  auto r = core.Curl(FileURL());
  ASSERT_EQ(r.exitCode, 0) << r.out;
  EXPECT_EQ(r.out, TrojanPayload());
  // The link turns UDP on.
  DnsmasqPeer dns;
  ASSERT_TRUE(dns.Start());
  ExpectDnsAnswer(*p, dns);
}

TEST_F(TrojanInterop, EveryBrowserHello) {
  // Each fingerprint gets a new adapter and a real handshake, so a hello that the server cannot
  // accept fails under its own name.
  for (const char* fp : {"chrome", "firefox", "safari", "ios", "android", "edge", "360", "qq", "random"}) {
    SCOPED_TRACE(fp);
    auto proxy = Parse(Entry(fmt::format(R"(,"client-fingerprint":"{}")", fp)));
    ASSERT_TRUE(proxy);
    MixedCore core(proxy);
    auto r = core.Curl(FileURL());
    ASSERT_EQ(r.exitCode, 0) << r.out;
    // Comparing sizes is enough here, as the contents are checked in CurlThroughMixedPort, and a
    // failure stays readable.
    EXPECT_EQ(r.out.size(), TrojanPayload().size());
  }
}

// v2ray's trojan inbound over WebSocket, behind nginx terminating TLS.
TEST_F(TrojanInterop, WebSocketThroughNginxToV2ray) {
  // v2ray is looked for here and not in SetUp, so the tests that need only the Debian server still
  // run without it.
  if (!HaveProgram(kV2rayBin)) GTEST_SKIP() << "v2ray missing";
  uint16_t v2Port = FreeLoopbackPort(), tlsPort = FreeLoopbackPort();
  V2rayPeer v2;
  // This inbound speaks WebSocket without TLS, which nginx takes off in front of it. The path /tj
  // has to agree in three places: here, in the nginx location and in the client's ws-opts.
  ASSERT_TRUE(v2.Start(fmt::format(R"({{"log":{{"loglevel":"warning"}},
    "inbounds":[{{"listen":"127.0.0.1","port":{},"protocol":"trojan",
      "settings":{{"clients":[{{"password":"{}"}}]}},
      "streamSettings":{{"network":"ws","wsSettings":{{"path":"/tj"}}}}}}],
    "outbounds":[{{"protocol":"freedom"}}]}})",
                                   v2Port, kTrojanPassword),
                       v2Port))
      << v2.Log();
  NginxPeer front;
  // nginx does not pass the Upgrade and Connection headers on by itself, so both are set, and
  // HTTP/1.1 is asked for because the WebSocket handshake needs it.
  ASSERT_TRUE(front.Start(fmt::format(R"(  server {{
    listen 127.0.0.1:{} ssl; ssl_certificate {}; ssl_certificate_key {};
    location /tj {{ proxy_pass http://127.0.0.1:{}; proxy_http_version 1.1;
      proxy_set_header Upgrade $http_upgrade; proxy_set_header Connection "upgrade"; proxy_read_timeout 60s; }}
  }}
)",
                                      tlsPort, pki_->certFile, pki_->keyFile, v2Port),
                          tlsPort))
      << front.Log();
  // The port is that of the nginx front, so the fixture's own trojan server takes no part in this
  // test.
  auto proxy = Parse(fmt::format(R"({{"name":"tjws","type":"trojan","server":"127.0.0.1","port":{},)"
                                 R"("password":"{}","sni":"localhost","network":"ws","ws-opts":{{"path":"/tj"}}}})",
                                 tlsPort, kTrojanPassword));
  ASSERT_TRUE(proxy);
  MixedCore core(proxy);
  auto r = core.Curl(FileURL());
  ASSERT_EQ(r.exitCode, 0) << r.out << v2.Log() << front.Log();
  EXPECT_EQ(r.out, TrojanPayload());
}

TEST_F(TrojanInterop, GrpcThroughNginxToGunBridgeAndV2ray) {
  if (!HaveProgram(kV2rayBin) || !HaveProgram(kPython3)) GTEST_SKIP() << "v2ray or python3 missing";
  uint16_t v2Port = FreeLoopbackPort(), bridgePort = FreeLoopbackPort(), tlsPort = FreeLoopbackPort();
  V2rayPeer v2;
  // Without streamSettings the inbound takes the Trojan protocol over bare TCP, which is what the
  // bridge hands it once the gRPC framing is gone.
  ASSERT_TRUE(v2.Start(fmt::format(R"({{"log":{{"loglevel":"warning"}},
    "inbounds":[{{"listen":"127.0.0.1","port":{},"protocol":"trojan",
      "settings":{{"clients":[{{"password":"{}"}}]}}}}],
    "outbounds":[{{"protocol":"freedom"}}]}})",
                                   v2Port, kTrojanPassword),
                       v2Port))
      << v2.Log();
  PythonPeer bridge;
  // The bridge gets its own listening port first and the v2ray port second. It is started after
  // v2ray, so its target is already there.
  ASSERT_TRUE(bridge.Start(kGunBridge, {std::to_string(bridgePort), std::to_string(v2Port)}, bridgePort))
      << bridge.Log();
  NginxPeer front;
  // gRPC runs over HTTP/2, hence http2 on the listener. The location is the service name followed
  // by the method Tun, while the client entry gives only GunService and the adapter adds the rest.
  ASSERT_TRUE(front.Start(fmt::format(R"(  server {{
    listen 127.0.0.1:{} ssl http2; ssl_certificate {}; ssl_certificate_key {};
    location /GunService/Tun {{ grpc_pass grpc://127.0.0.1:{}; grpc_read_timeout 60s; grpc_send_timeout 60s; }}
  }}
)",
                                      tlsPort, pki_->certFile, pki_->keyFile, bridgePort),
                          tlsPort))
      << front.Log();
  auto proxy = Parse(fmt::format(R"({{"name":"tjgrpc","type":"trojan","server":"127.0.0.1","port":{},)"
                                 R"("password":"{}","sni":"localhost","network":"grpc","udp":true,)"
                                 R"("grpc-opts":{{"grpc-service-name":"GunService"}}}})",
                                 tlsPort, kTrojanPassword));
  ASSERT_TRUE(proxy);
  MixedCore core(proxy);
  // Three downloads in a row through the same core and proxy check that a new stream still works
  // after an earlier one has ended.
  for (int i = 0; i < 3; ++i) {
    auto r = core.Curl(FileURL());
    ASSERT_EQ(r.exitCode, 0) << r.out << bridge.Log() << front.Log() << v2.Log();
    EXPECT_EQ(r.out, TrojanPayload());
  }
}

}  // namespace
}  // namespace krav::adapter::outbound
