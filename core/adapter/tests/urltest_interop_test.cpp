// URL tests through a parsed SOCKS5 proxy served by Debian's microsocks to
// loopback status servers, over http and https.
#include "adapter/parser.hpp"
#include "adapter/proxy.hpp"

#include "common/structure/value.hpp"
#include "component/ca/ca.hpp"
#include "testing/async.hpp"
#include "testing/certs.hpp"
#include "testing/peer.hpp"
#include "testing/wrap_http.hpp"

#include <gtest/gtest.h>

#include <string>

namespace krav::adapter {
namespace {

using namespace krav::testsupport;
using Ranges = utils::IntRanges<uint16_t>;

const char* kMicrosocks = "/usr/bin/microsocks";

// The proxy and the URL are taken by value, so the coroutine frame keeps both alive while the test
// is suspended. The range is parsed once and accepts status 204 alone.
awaitable<Result<uint16_t>> UrlTest(ProxyPtr p, std::string url) {
  static const Ranges noContent = *utils::NewUnsignedRanges<uint16_t>("204");
  co_return co_await p->URLTest(Context::Background(), std::move(url), noContent);
}

class MicrosocksURLTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!HaveProgram(kMicrosocks)) GTEST_SKIP() << kMicrosocks << " missing (apt-get install microsocks)";
    port_ = FreeLoopbackPort();
    // Waiting for the port keeps a test from dialing before microsocks listens.
    ASSERT_TRUE(process_.Start({kMicrosocks, "-i", "127.0.0.1", "-p", std::to_string(port_)}));
    ASSERT_TRUE(process_.WaitForPort(port_));
    auto entry = structure::ParseJSON(
        fmt::format(R"({{"name":"micro","type":"socks5","server":"127.0.0.1","port":{}}})", port_));
    ASSERT_TRUE(entry.ok());
    auto p = ParseProxy(*entry->IfMap(), {WithProviderName("sub")});
    ASSERT_TRUE(p.ok()) << p.error().Message();
    proxy_ = *p;
  }

  PeerProcess process_;
  uint16_t port_ = 0;
  ProxyPtr proxy_;
};

TEST_F(MicrosocksURLTest, HttpThroughTheProxy) {
  StatusServer server;
  std::string url = fmt::format("http://127.0.0.1:{}/generate_204", server.Port());
  auto delay = Await(UrlTest(proxy_, url));
  ASSERT_TRUE(delay.ok()) << delay.error().Message();
  EXPECT_EQ(proxy_->LastDelayForTestUrl(url), *delay);
  EXPECT_EQ(server.Requests(), 1);

  SetUnifiedDelay(true);
  auto unified = Await(UrlTest(proxy_, url));
  // The setting outlives this test, so it goes back before the assertion, which could return early
  // and leave it on for later tests.
  SetUnifiedDelay(false);
  ASSERT_TRUE(unified.ok()) << unified.error().Message();
  // Unified delay sends two requests over one connection: 1 + 2 makes 3 requests, and 1 + 1 makes
  // 2 connections.
  EXPECT_EQ(server.Requests(), 3);
  EXPECT_EQ(server.Connections(), 2);
}

TEST_F(MicrosocksURLTest, HttpsThroughTheProxy) {
  auto cert = MakeCert("localhost", "DNS:localhost,IP:127.0.0.1", false, nullptr);
  StatusServer::Options o;
  // The options hold a pointer, so cert is declared before the server and outlives it.
  o.cert = &cert;
  StatusServer server(o);
  std::string url = fmt::format("https://127.0.0.1:{}/generate_204", server.Port());
  // The certificate has not been added yet, so the handshake must fail and mark the URL dead. The
  // single request counted at the end shows that this attempt sent none.
  EXPECT_FALSE(Await(UrlTest(proxy_, url)).ok());
  EXPECT_FALSE(proxy_->AliveForTestUrl(url));

  ASSERT_TRUE(component::ca::AddCertificate(cert.certPem).ok());
  auto delay = Await(UrlTest(proxy_, url));
  component::ca::ResetCertificate();
  ASSERT_TRUE(delay.ok()) << delay.error().Message();
  EXPECT_TRUE(proxy_->AliveForTestUrl(url));
  EXPECT_EQ(server.Requests(), 1);
}

}  // namespace
}  // namespace krav::adapter
