// The TrustTunnel adapter through our TrustTunnel server (its handler
// dialling directly) to Debian peers: curl through the core's mixed port
// to nginx over HTTP/2 and HTTP/3, a DNS question to dnsmasq over both,
// and the health check's "_check" over HTTP/3.
#include "adapter/outbound/trusttunnel.hpp"
#include "adapter/parser.hpp"
#include "adapter/tests/outbound_interop.hpp"
#include "component/ca/ca.hpp"
#include "testing/dns_check.hpp"
#include "testing/files.hpp"
#include "testing/mixed_core.hpp"
#include "testing/peer.hpp"
#include "testing/stream_peers.hpp"
#include "testing/trusttunnel_server.hpp"

#include <gtest/gtest.h>

#include <string>

namespace krav::adapter::outbound {
namespace {

using namespace krav::testsupport;

class TrustTunnelInterop : public ::testing::Test {
 protected:
  void SetUp() override {
    for (const char* p : {kNginxBin, kDnsmasqBin, "/usr/bin/curl"})
      if (!HaveProgram(p)) GTEST_SKIP() << p << " missing (scripts/setup.sh installs it)";
    server_ = std::make_unique<DirectTrustTunnelServer>("alice", "tt interop pw");
    ASSERT_TRUE(server_->ok()) << server_->error;
    server_->Trust();
    webPort_ = FreeLoopbackPort();
    ASSERT_TRUE(web_.Start(NginxStatic(webPort_), webPort_)) << web_.Log();
    WriteFile(web_.Www() / "file.bin", Payload());
  }
  void TearDown() override { component::ca::ResetCertificate(); }

  // HTTP/2 on the server's TCP port, or HTTP/3 on its UDP port.
  std::string Entry(bool quic, const std::string& extra = "") const {
    return fmt::format(R"({{"name":"tt","type":"trusttunnel","server":"127.0.0.1","port":{},"sni":"localhost",)"
                       R"("username":"alice","password":"tt interop pw","udp":true{}{}}})",
                       quic ? server_->udpPort : server_->tcpPort, quic ? R"(,"quic":true)" : "", extra);
  }
  std::string FileURL() const { return fmt::format("http://127.0.0.1:{}/file.bin", webPort_); }

  std::unique_ptr<DirectTrustTunnelServer> server_;
  NginxPeer web_;
  uint16_t webPort_ = 0;
};

TEST_F(TrustTunnelInterop, CurlThroughMixedPort) {
  struct Case {
    const char* name;
    bool quic;
    std::string extra;
  } cases[] = {
      {"HTTP/2", false, ""},
      {"HTTP/2, one stream per connection", false, R"(,"max-connections":2,"max-streams":1)"},
      {"HTTP/3", true, ""},
      {"HTTP/3, bbr", true, R"(,"congestion-controller":"bbr")"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto proxy = Parse(Entry(c.quic, c.extra));
    ASSERT_TRUE(proxy);
    MixedCore core(proxy);
    ASSERT_TRUE(core.ok());
    for (int i = 0; i < 2; ++i) {
      auto r = core.Curl(FileURL());
      ASSERT_EQ(r.exitCode, 0) << r.out;
      EXPECT_EQ(r.out, Payload());
    }
  }
}

TEST_F(TrustTunnelInterop, UdpDnsQuery) {
  DnsmasqPeer dns;
  ASSERT_TRUE(dns.Start());
  for (bool quic : {false, true}) {
    SCOPED_TRACE(quic ? "HTTP/3" : "HTTP/2");
    auto proxy = Parse(Entry(quic));
    ASSERT_TRUE(proxy);
    ExpectDnsAnswer(proxy, dns);
  }
}

// A client made from the adapter's own settings: "_check" over HTTP/3
// with the entry's credentials, 407 with others.
TEST_F(TrustTunnelInterop, HealthCheckOverHttp3) {
  auto v = structure::ParseJSON(Entry(true));
  ASSERT_TRUE(v.ok());
  TrustTunnelOption o;
  ASSERT_FALSE(structure::ProxyDecoder().Decode(*v->IfMap(), &o));
  auto a = NewTrustTunnel(o);
  ASSERT_TRUE(a.ok()) << a.error().Message();
  transport::trusttunnel::ClientOptions co = (*a)->Settings();
  auto client = transport::trusttunnel::Client::New(Context::Background(), co);
  ASSERT_TRUE(client.ok()) << client.error().Message();
  EXPECT_EQ(co.TLSConfig.NextProtos, std::vector<std::string>{"h3"});  // from the empty list
  auto st = Await((*client)->HealthCheck(Context::Background()));
  EXPECT_TRUE(st.ok()) << st.error().Message();
  co.Password = "not it";
  auto bad = transport::trusttunnel::Client::New(Context::Background(), co);
  ASSERT_TRUE(bad.ok());
  auto refused = Await((*bad)->HealthCheck(Context::Background()));
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().Message(), "unexpected status code: 407");
}

}  // namespace
}  // namespace krav::adapter::outbound
