// The AnyTLS server against the core's own anytls adapter over TLS: curl
// through a mixed port to nginx, a DNS question to dnsmasq (UDP over the
// session), a custom padding scheme, a wrong password, and a client
// certificate the server asks for.
#include "adapter/parser.hpp"
#include "common/structure/structure.hpp"
#include "component/ca/ca.hpp"
#include "listener/anytls/anytls.hpp"
#include "testing/dns_check.hpp"
#include "testing/mixed_core.hpp"
#include "testing/stream_peers.hpp"
#include "tunnel/tunnel.hpp"

#include <gtest/gtest.h>

namespace krav::listener::anytls {
namespace {

using namespace testsupport;

const std::string kBody = "anytls interop body\n";

ProxyPtr AnyTLSAdapter(const std::string& json) {
  auto m = structure::ParseJSON(json);
  auto p = adapter::ParseProxy(*m->IfMap());
  EXPECT_TRUE(p.ok()) << p.error().Message();
  return p.ok() ? *p : nullptr;
}

TEST(AnyTLSListenerInterop, OwnAdapterOverTLS) {
  if (!HaveProgram(kNginxBin) || !HaveProgram("/usr/bin/curl")) GTEST_SKIP() << "nginx or curl is missing";
  TempDir dir{"krav-anytls-interop"};
  TestPKI pki{dir.path()};
  NginxPeer nginx;
  uint16_t nginxPort = FreeLoopbackPort();
  ASSERT_TRUE(nginx.Start(NginxStatic(nginxPort), nginxPort)) << nginx.Log();
  WriteFile(nginx.Www() / "f.txt", kBody);
  DnsmasqPeer dns;
  const bool haveDns = HaveProgram(kDnsmasqBin) && dns.Start();
  component::ca::ResetCertificate();
  ASSERT_TRUE(component::ca::AddCertificate(pki.ca.certPem).ok());
  struct Case {
    const char* name;
    std::string scheme, password;
    bool works;
    std::string clientAuthType, clientAuthCert;
  };
  const Case cases[] = {
      {"default scheme", "", "pw", true},
      {"custom scheme", "stop=4\n0=40-40\n1=200-300\n2=300-400\n3=100-200", "pw", true},
      {"wrong password", "", "not-pw", false},
      // A CA alone asks for a verified client certificate; the adapter has none.
      {"client CA without a type", "", "pw", false, "", pki.ca.certPem},
      // Not a policy name: no certificate asked for.
      {"capitals", "", "pw", true, "Require-And-Verify", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    config::AnyTLSServer s;
    s.Enable = true;
    s.Listen = "127.0.0.1:0";
    s.Users = {{"u", "pw"}};
    s.Certificate = pki.leaf.certPem + pki.ca.certPem;
    s.PrivateKey = pki.leaf.keyPem;
    s.PaddingScheme = c.scheme;
    s.ClientAuthType = c.clientAuthType;
    s.ClientAuthCert = c.clientAuthCert;
    auto l = Listener::New(tunnel::Tunnel(),
                           {adapter::inbound::WithInName("at"), adapter::inbound::WithSpecialProxy("DIRECT")}, s,
                           {true, "at"});
    ASSERT_TRUE(l.ok()) << l.error().Message();
    uint16_t port = (*l)->AddrList().at(0)->GetAddrPort()->port;
    auto proxy = AnyTLSAdapter(fmt::format(
        R"({{"name": "at", "type": "anytls", "server": "127.0.0.1", "port": {}, "password": "{}",
            "sni": "localhost", "udp": true}})",
        port, c.password));
    ASSERT_TRUE(proxy);
    MixedCore core(proxy);
    ASSERT_TRUE(core.ok());
    std::string url = fmt::format("http://127.0.0.1:{}/f.txt", nginxPort);
    for (int i = 0; i < 2; ++i) EXPECT_EQ(core.Curl(url).out == kBody, c.works);
    if (c.works && haveDns) ExpectDnsAnswer(proxy, dns);
    (void)(*l)->Close();
  }
  component::ca::ResetCertificate();
}

}  // namespace
}  // namespace krav::listener::anytls
