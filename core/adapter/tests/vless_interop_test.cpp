// The vless adapter (flow none) against v2ray 4.34 on loopback: one v2ray
// with an inbound per transport (plain TCP, TLS, WebSocket with and without
// TLS, HTTP/2 over TLS, HTTP obfs), curl through the core's mixed port to a
// loopback nginx, a DNS question to dnsmasq as XUDP (v2ray's mux takes it),
// an entry from a vless:// subscription, and the gRPC tunnel through nginx
// grpc_pass to the python gun bridge in front of the plain inbound.
#include "adapter/outbound/vless.hpp"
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

#include <map>
#include <string>
#include <vector>

namespace krav::adapter::outbound {
namespace {

using namespace krav::testsupport;

// Starts the web server and v2ray anew for each test. Entry builds the proxy JSON for one of the
// inbounds, and ExpectCurl fetches the payload through the parsed proxy and compares it.
class VlessInterop : public ::testing::Test {
 protected:
  void SetUp() override {
    // The check comes before anything is started, so a machine without the programs skips the test
    // with nothing to undo.
    for (const char* p : {kNginxBin, kV2rayBin, kDnsmasqBin, "/usr/bin/curl"})
      if (!HaveProgram(p)) GTEST_SKIP() << p << " missing (scripts/setup.sh installs it)";
    pki_ = std::make_unique<TestPKI>(dir_.path());
    // The certificate store is shared by the process. It is reset first, so that certificates
    // added by an earlier test cannot decide the result, and then given this fixture's CA.
    component::ca::ResetCertificate();
    ASSERT_TRUE(component::ca::AddCertificate(pki_->ca.certPem));
    webPort_ = FreeLoopbackPort();
    ASSERT_TRUE(web_.Start(NginxStatic(webPort_), webPort_)) << web_.Log();
    WriteFile(web_.Www() / "file.bin", Payload());
    // These names are the keys that the inbounds, Entry and the case table use. Looking up a
    // misspelled one would insert port 0 instead of failing, so a new transport needs its name
    // here too.
    for (const char* name : {"tcp", "tls", "ws", "wstls", "h2", "http"}) ports_[name] = FreeLoopbackPort();
    // In the format strings doubled braces stand for single ones. The finished TLS text and the
    // stream texts are passed as arguments, so their braces are written once.
    std::string tls = fmt::format(R"("security":"tls","tlsSettings":{{"certificates":[{{"certificateFile":"{}","keyFile":"{}"}}]}})",
                                  pki_->certFile, pki_->keyFile);
    auto inbound = [&](const char* name, const std::string& stream) {
      return fmt::format(R"({{"listen":"127.0.0.1","port":{},"protocol":"vless","settings":{{"clients":[{{"id":"{}"}}],"decryption":"none"}},"streamSettings":{{{}}}}})",
                         ports_[name], kUUID, stream);
    };
    std::vector<std::string> in = {
        inbound("tcp", R"("network":"tcp")"),
        inbound("tls", R"("network":"tcp",)" + tls),
        inbound("ws", R"("network":"ws","wsSettings":{"path":"/vl"})"),
        inbound("wstls", R"("network":"ws","wsSettings":{"path":"/vl"},)" + tls),
        inbound("h2", R"("network":"http","httpSettings":{"host":["localhost"],"path":"/h2"},)" + tls),
        inbound("http", R"("network":"tcp","tcpSettings":{"header":{"type":"http","request":{"path":["/"]}}})"),
    };
    std::string all;
    // A comma goes before each inbound but the first, when the text is still empty.
    for (const auto& s : in) all += (all.empty() ? "" : ",") + s;
    ASSERT_TRUE(v2_.Start(fmt::format(R"({{"log":{{"loglevel":"warning"}},"inbounds":[{}],"outbounds":[{{"protocol":"freedom"}}]}})", all),
                          ports_["tcp"]))
        << v2_.Log();
    // Start was given the plain port alone, so the other inbounds are awaited here before a test
    // may dial them.
    for (const auto& [name, port] : ports_) ASSERT_TRUE(v2_.process.WaitForPort(port)) << name << v2_.Log();
  }
  // GoogleTest calls this even after a failed or skipped SetUp, so the added CA does not leak into
  // other tests.
  void TearDown() override { component::ca::ResetCertificate(); }

  // The port argument is a key of ports_, not a number. The extra text is pasted right after the
  // last field, so it must be empty or begin with a comma.
  std::string Entry(const std::string& port, const std::string& extra = "") {
    return fmt::format(R"({{"name":"vl","type":"vless","server":"127.0.0.1","port":{},"uuid":"{}","udp":true{}}})",
                       ports_[port], kUUID, extra);
  }
  std::string FileURL() const { return fmt::format("http://127.0.0.1:{}/file.bin", webPort_); }

  // A failed ASSERT returns from this helper only, so a loop that calls it goes on to its next
  // case. The payload is compared inside EXPECT_TRUE so that a mismatch prints the size received
  // and not the bytes.
  void ExpectCurl(const ProxyPtr& proxy) {
    ASSERT_TRUE(proxy);
    MixedCore core(proxy);
    ASSERT_TRUE(core.ok());
    auto r = core.Curl(FileURL());
    ASSERT_EQ(r.exitCode, 0) << r.out << v2_.Log();
    EXPECT_TRUE(r.out == Payload()) << r.out.size();
  }

  // Members are destroyed in reverse order, so the directory with the certificate files goes after
  // the servers that were given their paths.
  TempDir dir_{"krav-vless-test"};
  std::unique_ptr<TestPKI> pki_;
  NginxPeer web_;
  uint16_t webPort_ = 0;
  std::map<std::string, uint16_t> ports_;
  V2rayPeer v2_;
};

struct Case {
  const char* name;
  const char* port;
  const char* extra;
};

// Both the curl test and the DNS test run all these rows. The second column picks the inbound and
// the third must agree with its settings, such as the path "/vl" for WebSocket or the host
// "localhost" for HTTP/2.
const Case kCases[] = {
    {"tcp", "tcp", ""},
    {"tcp flow shorter than 16 is none", "tcp", R"(,"flow":"none")"},
    {"tls", "tls", R"(,"tls":true,"servername":"localhost")"},
    {"tls chrome hello", "tls", R"(,"tls":true,"servername":"localhost","client-fingerprint":"chrome")"},
    {"ws random host", "ws", R"(,"network":"ws","ws-opts":{"path":"/vl"})"},
    {"ws tls host header", "wstls", R"(,"network":"ws","tls":true,"ws-opts":{"path":"/vl","headers":{"Host":"localhost"}})"},
    {"h2 tls", "h2", R"(,"network":"h2","tls":true,"servername":"localhost","h2-opts":{"host":["localhost"],"path":"/h2"})"},
    {"http obfs", "http", R"(,"network":"http","http-opts":{"method":"GET","path":["/"]})"},
};

TEST_F(VlessInterop, CaseTable) {
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    ExpectCurl(Parse(Entry(c.port, c.extra)));
  }
}

// One dnsmasq serves all the rows. Unlike in ExpectCurl, a proxy that does not parse ends the
// whole test here.
TEST_F(VlessInterop, UdpDnsQueryAsXudp) {
  DnsmasqPeer dns;
  ASSERT_TRUE(dns.Start());
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    auto proxy = Parse(Entry(c.port, c.extra));
    ASSERT_TRUE(proxy);
    ExpectDnsAnswer(proxy, dns);
  }
}

TEST_F(VlessInterop, FromSubscription) {
  // The link has no parameter for UDP, yet the DNS question below must be answered through the
  // converted entry. The sni value matters because the TLS inbound is dialed by address.
  std::string link = fmt::format("vless://{}@127.0.0.1:{}?type=tcp&security=tls&sni=localhost#sub", kUUID, ports_["tls"]);
  auto list = convert::ConvertsV2Ray(Bytes(link));
  ASSERT_TRUE(list) << list.error().Message();
  ASSERT_EQ(list->size(), 1u);
  auto p = ParseProxy(*(*list)[0].IfMap());
  ASSERT_TRUE(p) << p.error().Message();
  ExpectCurl(*p);
  DnsmasqPeer dns;
  ASSERT_TRUE(dns.Start());
  ExpectDnsAnswer(*p, dns);
}

// The tunnel runs from the core over TLS to nginx, on to the bridge, and from there to the plain
// v2ray inbound. Each hop is started after the one behind it. The nginx location is the service
// name plus "/Tun", so it has to change together with grpc-service-name in the entry.
TEST_F(VlessInterop, GrpcThroughNginxToGunBridge) {
  if (!HaveProgram(kPython3)) GTEST_SKIP() << "python3 missing";
  uint16_t bridgePort = FreeLoopbackPort(), tlsPort = FreeLoopbackPort();
  PythonPeer bridge;
  // The bridge takes its own listening port first and then the port it forwards to.
  ASSERT_TRUE(bridge.Start(kGunBridge, {std::to_string(bridgePort), std::to_string(ports_["tcp"])}, bridgePort))
      << bridge.Log();
  NginxPeer front;
  ASSERT_TRUE(front.Start(fmt::format(R"(  server {{
    listen 127.0.0.1:{} ssl http2; ssl_certificate {}; ssl_certificate_key {};
    location /GunService/Tun {{ grpc_pass grpc://127.0.0.1:{}; grpc_read_timeout 60s; grpc_send_timeout 60s; }}
  }}
)",
                                      tlsPort, pki_->certFile, pki_->keyFile, bridgePort),
                          tlsPort))
      << front.Log();
  auto proxy = Parse(fmt::format(R"({{"name":"vlgrpc","type":"vless","server":"127.0.0.1","port":{},"uuid":"{}",)"
                                 R"("tls":true,"servername":"localhost","network":"grpc",)"
                                 R"("udp":true,"grpc-opts":{{"grpc-service-name":"GunService"}}}})",
                                 tlsPort, kUUID));
  ASSERT_TRUE(proxy);
  MixedCore core(proxy);
  // The second fetch uses the same core, so it shows that the proxy still works after a first
  // transfer has ended.
  for (int i = 0; i < 2; ++i) {
    auto r = core.Curl(FileURL());
    ASSERT_EQ(r.exitCode, 0) << r.out << bridge.Log() << front.Log() << v2_.Log();
    EXPECT_TRUE(r.out == Payload());
  }
  DnsmasqPeer dns;
  ASSERT_TRUE(dns.Start());
  ExpectDnsAnswer(proxy, dns);
}

}  // namespace
}  // namespace krav::adapter::outbound
