// The AnyTLS adapter through the loopback test server to Debian peers: curl
// through the core's mixed port to nginx, with and without a browser hello,
// and UDP as a DNS question to dnsmasq.
#include "adapter/outbound/anytls.hpp"
#include "adapter/parser.hpp"
#include "adapter/tests/outbound_interop.hpp"
#include "component/ca/ca.hpp"
#include "testing/anytls_server.hpp"
#include "testing/dns_check.hpp"
#include "testing/files.hpp"
#include "testing/mixed_core.hpp"
#include "testing/peer.hpp"
#include "testing/stream_peers.hpp"

#include <gtest/gtest.h>

#include <string>

namespace krav::adapter::outbound {
namespace {

using namespace krav::testsupport;

const std::string kAnyTLSPassword = "anytls-interop-pw";

class AnyTLSInterop : public ::testing::Test {
 protected:
  void SetUp() override {
    // A skip in SetUp also keeps the test body from running, so the members left unset below are
    // not touched.
    for (const char* p : {kNginxBin, kDnsmasqBin, "/usr/bin/curl"})
      if (!HaveProgram(p)) GTEST_SKIP() << p << " missing (scripts/setup.sh installs it)";
    pki_ = std::make_unique<TestPKI>(dir_.path());
    // The added CA is process-wide state: clearing it here and in TearDown keeps other tests from
    // seeing this one's certificate.
    component::ca::ResetCertificate();
    ASSERT_TRUE(component::ca::AddCertificate(pki_->ca.certPem));
    webPort_ = FreeLoopbackPort();
    ASSERT_TRUE(web_.Start(NginxStatic(webPort_), webPort_)) << web_.Log();
    WriteFile(web_.Www() / "file.bin", Payload());
    AnyTLSServer::Options o;
    o.certPem = pki_->leaf.certPem;
    o.keyPem = pki_->leaf.keyPem;
    o.password = kAnyTLSPassword;
    server_ = std::make_unique<AnyTLSServer>(o);
  }
  void TearDown() override { component::ca::ResetCertificate(); }

  // extra is pasted in before the closing brace, so it must be empty or begin with a comma.
  // Doubled braces are how fmt writes a literal one.
  std::string Entry(const std::string& extra = "") const {
    return fmt::format(R"({{"name":"at","type":"anytls","server":"127.0.0.1","port":{},"password":"{}",)"
                       R"("sni":"localhost","udp":true{}}})",
                       server_->port, kAnyTLSPassword, extra);
  }
  std::string FileURL() const { return fmt::format("http://127.0.0.1:{}/file.bin", webPort_); }

  // Declared first and so destroyed last: the PKI is built on this directory's path.
  TempDir dir_{"krav-anytls-interop"};
  std::unique_ptr<TestPKI> pki_;
  NginxPeer web_;
  uint16_t webPort_ = 0;
  std::unique_ptr<AnyTLSServer> server_;
};

TEST_F(AnyTLSInterop, CurlThroughMixedPort) {
  for (const char* extra : {"", R"(,"client-fingerprint":"chrome")"}) {
    SCOPED_TRACE(extra);
    auto proxy = Parse(Entry(extra));
    ASSERT_TRUE(proxy);
    MixedCore core(proxy);
    ASSERT_TRUE(core.ok());
    // The second fetch goes through the same core and proxy, so it also covers an adapter that has
    // already carried a stream.
    for (int i = 0; i < 2; ++i) {
      auto r = core.Curl(FileURL());
      ASSERT_EQ(r.exitCode, 0) << r.out;
      EXPECT_EQ(r.out, Payload());
    }
  }
}

// Hands the proxy straight to the DNS check, without the mixed port and curl of the test above.
TEST_F(AnyTLSInterop, UdpDnsQuery) {
  DnsmasqPeer dns;
  ASSERT_TRUE(dns.Start());
  auto proxy = Parse(Entry());
  ASSERT_TRUE(proxy);
  ExpectDnsAnswer(proxy, dns);
}

}  // namespace
}  // namespace krav::adapter::outbound
