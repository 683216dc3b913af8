// The vmess adapter against v2ray 4.34 on loopback: one v2ray with an
// inbound per case (plain TCP with alterId 0 and 4, TLS, WebSocket with and
// with alterId 4 and with TLS, HTTP/2 over TLS, HTTP obfs), curl through the
// core's mixed port to a loopback nginx for every security, a DNS question
// to dnsmasq over UDP (plain and XUDP), an entry from a vmess://
// subscription, and the gRPC tunnel through nginx grpc_pass to the python
// gun bridge in front of the plain inbound.
#include "adapter/outbound/vmess.hpp"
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
#include <openssl/evp.h>

#include <map>
#include <string>
#include <vector>

namespace krav::adapter::outbound {
namespace {

using namespace krav::testsupport;

// EVP_EncodeBlock writes straight into the string's buffer, which is sized for the longest result
// first and cut to the returned length afterwards.
std::string Base64Encode(const std::string& in) {
  // Four characters come out for each started group of three bytes, and EVP_EncodeBlock adds a
  // NUL, hence the extra byte: 4 input bytes need 4 * (6 / 3) + 1 = 9.
  std::string out(4 * ((in.size() + 2) / 3) + 1, '\0');
  int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()), reinterpret_cast<const unsigned char*>(in.data()),
                          int(in.size()));
  // The returned length leaves out the NUL, so the 4-byte example goes from 9 to 8 characters.
  out.resize(size_t(n));
  return out;
}

// Each test gets its own PKI, nginx and v2ray from SetUp. The members are destroyed in reverse
// order, so v2_ and web_ go before the directory that holds the certificate and key files.
class VmessInterop : public ::testing::Test {
 protected:
  void SetUp() override {
    // GTEST_SKIP returns from SetUp, and the test body then does not run, so the tests may take
    // these programs for granted.
    for (const char* p : {kNginxBin, kV2rayBin, kDnsmasqBin, "/usr/bin/curl"})
      if (!HaveProgram(p)) GTEST_SKIP() << p << " missing (scripts/setup.sh installs it)";
    pki_ = std::make_unique<TestPKI>(dir_.path());
    // The CA set is reached through free functions and not through the fixture, so it is reset
    // here and in TearDown to keep one test's CA out of the next.
    component::ca::ResetCertificate();
    ASSERT_TRUE(component::ca::AddCertificate(pki_->ca.certPem));
    webPort_ = FreeLoopbackPort();
    ASSERT_TRUE(web_.Start(NginxStatic(webPort_), webPort_)) << web_.Log();
    WriteFile(web_.Www() / "file.bin", Payload());
    // These names are the keys for inbound(), Entry() and the tests. Lookups use operator[], which
    // gives port 0 for a name that is not listed here, so a new inbound needs its name added
    // first.
    for (const char* name : {"tcp0", "tcp4", "tls", "ws", "wsed", "wstls", "h2", "http"}) ports_[name] = FreeLoopbackPort();
    // Doubled braces are fmt escapes for single ones. The result is a fragment without outer
    // braces, meant to be appended to an inbound's stream settings.
    std::string tls = fmt::format(R"("security":"tls","tlsSettings":{{"certificates":[{{"certificateFile":"{}","keyFile":"{}"}}]}})",
                                  pki_->certFile, pki_->keyFile);
    // The stream text is a format argument and not part of the format string, so the fragments
    // below write their braces singly.
    auto inbound = [&](const char* name, int alterId, const std::string& stream) {
      return fmt::format(R"({{"listen":"127.0.0.1","port":{},"protocol":"vmess","settings":{{"clients":[{{"id":"{}","alterId":{}}}]}},"streamSettings":{{{}}}}})",
                         ports_[name], kUUID, alterId, stream);
    };
    // "ws" and "wsed" share a path and differ in port and alterId. Fragments that are followed by
    // the tls text must end in a comma.
    std::vector<std::string> in = {
        inbound("tcp0", 0, R"("network":"tcp")"),
        inbound("tcp4", 4, R"("network":"tcp")"),
        inbound("tls", 0, R"("network":"tcp",)" + tls),
        inbound("ws", 0, R"("network":"ws","wsSettings":{"path":"/vm"})"),
        inbound("wsed", 4, R"("network":"ws","wsSettings":{"path":"/vm"})"),
        inbound("wstls", 0, R"("network":"ws","wsSettings":{"path":"/vm"},)" + tls),
        inbound("h2", 0, R"("network":"http","httpSettings":{"host":["localhost"],"path":"/h2"},)" + tls),
        inbound("http", 0, R"("network":"tcp","tcpSettings":{"header":{"type":"http","request":{"path":["/"]}}})"),
    };
    std::string all;
    // The comma goes before each piece except the first, so a and b become "a,b".
    for (const auto& s : in) all += (all.empty() ? "" : ",") + s;
    ASSERT_TRUE(v2_.Start(fmt::format(R"({{"log":{{"loglevel":"warning"}},"inbounds":[{}],"outbounds":[{{"protocol":"freedom"}}]}})", all),
                          ports_["tcp0"]))
        << v2_.Log();
    // Start was given the tcp0 port alone; the other inbounds are waited for here, so no case
    // meets a port that is not open yet.
    for (const auto& [name, port] : ports_) ASSERT_TRUE(v2_.process.WaitForPort(port)) << name << v2_.Log();
  }
  void TearDown() override { component::ca::ResetCertificate(); }

  // The extra text lands right after "udp":true, so it must be empty or start with a comma, as in
  // ,"tls":true. The port argument is a key of ports_, not a number.
  std::string Entry(const std::string& port, int alterId, const std::string& cipher, const std::string& extra = "") {
    return fmt::format(R"({{"name":"vm","type":"vmess","server":"127.0.0.1","port":{},"uuid":"{}","alterId":{},)"
                       R"("cipher":"{}","udp":true{}}})",
                       ports_[port], kUUID, alterId, cipher, extra);
  }
  std::string FileURL() const { return fmt::format("http://127.0.0.1:{}/file.bin", webPort_); }

  // The ASSERTs return from this helper only, so a caller that loops over cases goes on with the
  // next one after a failure. Each call builds a new core around the proxy.
  void ExpectCurl(const ProxyPtr& proxy) {
    ASSERT_TRUE(proxy);
    MixedCore core(proxy);
    ASSERT_TRUE(core.ok());
    auto r = core.Curl(FileURL());
    ASSERT_EQ(r.exitCode, 0) << r.out << v2_.Log();
    // Comparing inside EXPECT_TRUE keeps the payload out of the failure output; only the size
    // received is printed.
    EXPECT_TRUE(r.out == Payload()) << r.out.size();
  }

  TempDir dir_{"krav-vmess-test"};
  std::unique_ptr<TestPKI> pki_;
  NginxPeer web_;
  uint16_t webPort_ = 0;
  std::map<std::string, uint16_t> ports_;
  V2rayPeer v2_;
};

// One row for Entry(): port names an inbound of the fixture, and extra follows the leading comma
// rule.
struct VmessCase {
  const char* name;
  const char* port;
  int alterId;
  const char* cipher;
  const char* extra;
};

// The client's alterId usually equals the inbound's, but one row sends alterId 0 to the inbound
// whose user has 4. Paths and hosts in the extra text have to match those SetUp gave v2ray.
TEST_F(VmessInterop, CaseTable) {
  const VmessCase cases[] = {
      {"tcp auto", "tcp0", 0, "auto", ""},
      {"tcp aes-128-gcm capitals", "tcp0", 0, "AES-128-GCM", ""},
      {"tcp chacha20-poly1305", "tcp0", 0, "chacha20-poly1305", ""},
      {"tcp none", "tcp0", 0, "none", ""},
      {"tcp zero", "tcp0", 0, "zero", ""},
      {"tcp aes-128-cfb", "tcp0", 0, "aes-128-cfb", ""},
      {"tcp global padding", "tcp0", 0, "aes-128-gcm", R"(,"global-padding":true)"},
      {"tcp chacha padding", "tcp0", 0, "chacha20-poly1305", R"(,"global-padding":true)"},
      {"legacy auto", "tcp4", 4, "auto", ""},
      {"legacy chacha20-poly1305", "tcp4", 4, "chacha20-poly1305", ""},
      {"legacy none", "tcp4", 4, "none", ""},
      {"legacy zero", "tcp4", 4, "zero", ""},
      {"legacy aes-128-cfb", "tcp4", 4, "aes-128-cfb", ""},
      {"legacy padding", "tcp4", 4, "aes-128-gcm", R"(,"global-padding":true)"},
      {"aead to an alterId 4 user", "tcp4", 0, "aes-128-gcm", ""},
      {"tls", "tls", 0, "aes-128-gcm", R"(,"tls":true,"servername":"localhost")"},
      {"tls chrome hello", "tls", 0, "auto", R"(,"tls":true,"servername":"localhost","client-fingerprint":"chrome")"},
      {"ws", "ws", 0, "auto", R"(,"network":"ws","ws-opts":{"path":"/vm"})"},
      // 4.34 takes no WebSocket early data (neither in the path nor in a
      // header), so the ws cases go without it.
      {"ws legacy header", "wsed", 4, "aes-128-gcm", R"(,"network":"ws","ws-opts":{"path":"/vm"})"},
      {"ws tls host header", "wstls", 0, "auto",
       R"(,"network":"ws","tls":true,"ws-opts":{"path":"/vm","headers":{"host":"localhost"}})"},
      {"h2 tls", "h2", 0, "auto", R"(,"network":"h2","tls":true,"servername":"localhost","h2-opts":{"host":["localhost"],"path":"/h2"})"},
      {"http obfs", "http", 0, "none", R"(,"network":"http","http-opts":{"method":"GET","path":["/"]})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ExpectCurl(Parse(Entry(c.port, c.alterId, c.cipher, c.extra)));
  }
}

TEST_F(VmessInterop, UdpDnsQuery) {
  DnsmasqPeer dns;
  ASSERT_TRUE(dns.Start());
  // XUDP is asked for in both spellings, as a packet-encoding value and as the xudp key, once over
  // TCP and once over WebSocket.
  for (auto [port, alterId, extra] : std::vector<std::tuple<const char*, int, const char*>>{
           {"tcp0", 0, ""}, {"tcp4", 4, ""}, {"tcp0", 0, R"(,"packet-encoding":"xudp")"}, {"ws", 0, R"(,"network":"ws","ws-opts":{"path":"/vm"},"xudp":true)"}}) {
    // tcp0 occurs twice, so the trace needs the extra text as well to tell the rows apart.
    SCOPED_TRACE(std::string(port) + extra);
    auto proxy = Parse(Entry(port, alterId, "auto", extra));
    ASSERT_TRUE(proxy);
    ExpectDnsAnswer(proxy, dns);
  }
}

// Follows a link through its whole path: JSON, Base64, converter, ParseProxy, then one TCP
// transfer and one DNS question on the same proxy.
TEST_F(VmessInterop, FromSubscription) {
  // In this format port and aid are strings, so the port is put in quotes, unlike the number in
  // Entry().
  std::string json = fmt::format(R"({{"v":"2","ps":"sub","add":"127.0.0.1","port":"{}","id":"{}","aid":"0",)"
                                 R"("net":"ws","type":"none","host":"","path":"/vm","tls":""}})",
                                 ports_["ws"], kUUID);
  std::string link = "vmess://" + Base64Encode(json);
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

// A request goes from curl to the core, over TLS to the front nginx, by grpc_pass to the bridge,
// then to the tcp0 inbound, and v2ray fetches the file from the web nginx.
TEST_F(VmessInterop, GrpcThroughNginxToGunBridge) {
  if (!HaveProgram(kPython3)) GTEST_SKIP() << "python3 missing";
  uint16_t bridgePort = FreeLoopbackPort(), tlsPort = FreeLoopbackPort();
  PythonPeer bridge;
  // The bridge takes its own listening port first and the port it forwards to second.
  ASSERT_TRUE(bridge.Start(kGunBridge, {std::to_string(bridgePort), std::to_string(ports_["tcp0"])}, bridgePort))
      << bridge.Log();
  NginxPeer front;
  // The location is the service name followed by /Tun, so GunService here must equal
  // grpc-service-name in the entry below.
  ASSERT_TRUE(front.Start(fmt::format(R"(  server {{
    listen 127.0.0.1:{} ssl http2; ssl_certificate {}; ssl_certificate_key {};
    location /GunService/Tun {{ grpc_pass grpc://127.0.0.1:{}; grpc_read_timeout 60s; grpc_send_timeout 60s; }}
  }}
)",
                                      tlsPort, pki_->certFile, pki_->keyFile, bridgePort),
                          tlsPort))
      << front.Log();
  auto proxy = Parse(fmt::format(R"({{"name":"vmgrpc","type":"vmess","server":"127.0.0.1","port":{},"uuid":"{}",)"
                                 R"("alterId":0,"cipher":"auto","tls":true,"servername":"localhost","network":"grpc",)"
                                 R"("udp":true,"grpc-opts":{{"grpc-service-name":"GunService"}}}})",
                                 tlsPort, kUUID));
  ASSERT_TRUE(proxy);
  MixedCore core(proxy);
  // The second transfer uses the same core and proxy, so the tunnel has to carry a new request
  // after an earlier one has ended.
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
