// The encrypted name server clients against unbound (TLS on tls-port,
// HTTP/2 on https-port) and nginx (HTTP/1.1 with a canned reply).
#include "component/ca/ca.hpp"
#include "dns/resolver.hpp"
#include "dns/tests/dns_testing.hpp"
#include "dns/tls_client.hpp"
#include "dns/transform.hpp"
#include "testing/async.hpp"
#include "testing/tcp_relay.hpp"
#include "testing/unbound.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <future>

namespace krav::dns {
namespace {

using namespace testing;
using testsupport::Await;
using testsupport::TcpRelay;
using testsupport::Unbound;

bool HaveUnbound() { return testsupport::HaveProgram(testsupport::kUnbound); }

const std::vector<std::string> kData = {"a.example. 60 IN A 192.0.2.1", "b.example. 60 IN A 192.0.2.2"};

NameServer TLS(const std::string& addr, std::map<std::string, std::string> params = {}) {
  return {"tls", addr, nullptr, "", std::move(params), false};
}

// The TLS client, unwrapped, for its pool.
std::shared_ptr<dnsOverTLS> DoT(const NameServer& ns) {
  return std::dynamic_pointer_cast<dnsOverTLS>(transform({ns}, nullptr).front());
}

class UnboundTls : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!HaveUnbound()) GTEST_SKIP() << "needs unbound (apt-get install unbound)";
    ASSERT_TRUE(server.Run(kData)) << server.Output();
    component::ca::ResetCertificate();
    ASSERT_TRUE(component::ca::AddCertificate(server.ca.certPem));
  }
  void TearDown() override { component::ca::ResetCertificate(); }
  Unbound server;
};

TEST_F(UnboundTls, SequentialQueriesShareOneConnection) {
  TcpRelay relay(server.tlsPort);
  auto c = DoT(TLS(fmt::format("127.0.0.1:{}", relay.Port())));
  ASSERT_TRUE(c);
  EXPECT_EQ(c->Address(), fmt::format("tls://127.0.0.1:{}", relay.Port()));
  EXPECT_EQ(First(Await(Exchange(c, Query("a.example.", TypeA)))), "192.0.2.1");
  EXPECT_EQ(c->IdleConnections(), 1u);
  EXPECT_EQ(First(Await(Exchange(c, Query("b.example.", TypeA)))), "192.0.2.2");
  EXPECT_EQ(c->IdleConnections(), 1u);
  EXPECT_EQ(relay.Accepted(), 1);
  c->ResetConnection();
  EXPECT_EQ(c->IdleConnections(), 0u);
  EXPECT_TRUE(relay.WaitClosedByClient(1));
}

TEST_F(UnboundTls, NineAtOnceKeepEightAndCloseTheOldest) {
  TcpRelay relay(server.tlsPort);
  relay.HoldUntil(9);
  auto c = DoT(TLS(fmt::format("127.0.0.1:{}", relay.Port())));
  std::vector<std::future<Result<Msg>>> all;
  for (int i = 0; i < 9; ++i) all.push_back(testsupport::Start(Exchange(c, Query("a.example.", TypeA))));
  for (auto& f : all) EXPECT_EQ(First(testsupport::Get(f)), "192.0.2.1");
  EXPECT_EQ(relay.Accepted(), 9);
  EXPECT_EQ(c->IdleConnections(), 8u);
  EXPECT_TRUE(relay.WaitClosedByClient(1));
  EXPECT_EQ(relay.ClosedByClient(), 1);
}

TEST_F(UnboundTls, AnIdleConnectionTheServerClosedIsRetriedUnseen) {
  TcpRelay relay(server.tlsPort);
  auto c = DoT(TLS(fmt::format("127.0.0.1:{}", relay.Port())));
  ASSERT_EQ(First(Await(Exchange(c, Query("a.example.", TypeA)))), "192.0.2.1");
  relay.DropAll();
  EXPECT_EQ(First(Await(Exchange(c, Query("b.example.", TypeA)))), "192.0.2.2");
  EXPECT_EQ(relay.Accepted(), 2);
  EXPECT_EQ(c->IdleConnections(), 1u);
}

TEST_F(UnboundTls, DisableReuseOpensAndClosesOnePerQuery) {
  TcpRelay relay(server.tlsPort);
  auto c = DoT(TLS(fmt::format("127.0.0.1:{}", relay.Port()), {{"disable-reuse", "true"}}));
  for (int i = 0; i < 2; ++i) EXPECT_EQ(First(Await(Exchange(c, Query("a.example.", TypeA)))), "192.0.2.1");
  EXPECT_EQ(c->IdleConnections(), 0u);
  EXPECT_EQ(relay.Accepted(), 2);
  EXPECT_TRUE(relay.WaitClosedByClient(2));
  // Any other value keeps reuse on.
  auto kept = DoT(TLS(server.TlsAddr(), {{"disable-reuse", "yes"}}));
  ASSERT_EQ(First(Await(Exchange(kept, Query("a.example.", TypeA)))), "192.0.2.1");
  EXPECT_EQ(kept->IdleConnections(), 1u);
}

TEST_F(UnboundTls, CertificatesAreVerifiedUnlessSkipIsExactlyTrue) {
  component::ca::ResetCertificate();  // the test CA is not trusted now
  struct Case {
    std::string value;
    bool ok;
  };
  for (const Case& k : {Case{"", false}, Case{"yes", false}, Case{"1", false}, Case{"true", true}}) {
    std::map<std::string, std::string> params;
    if (!k.value.empty()) params["skip-cert-verify"] = k.value;
    auto got = Await(Exchange(transform({TLS(server.TlsAddr(), params)}, nullptr).front(), Query("a.example.", TypeA)));
    EXPECT_EQ(got.ok(), k.ok) << k.value << ": " << First(got);
  }
}

TEST_F(UnboundTls, TheResolverAsksOverTls) {
  Config cfg;
  cfg.DefaultNameserver = {TLS(server.TlsAddr())};
  cfg.NameServer = {TLS(server.TlsAddr())};
  auto set = NewResolver(cfg);
  auto ips = Await(set->LookupIPv4(Context::Background(), "a.example"));
  ASSERT_TRUE(ips.ok()) << ips.error().Message();
  ASSERT_EQ(ips->size(), 1u);
  EXPECT_EQ(ips->front().String(), "192.0.2.1");
}

TEST(UnboundTlsName, AnIpServerIsCheckedAgainstTheCertificatesIpEntries) {
  if (!HaveUnbound()) GTEST_SKIP() << "needs unbound";
  Unbound server;
  ASSERT_TRUE(server.Run(kData, "DNS:localhost")) << server.Output();
  component::ca::ResetCertificate();
  ASSERT_TRUE(component::ca::AddCertificate(server.ca.certPem));
  auto got = Await(Exchange(transform({TLS(server.TlsAddr())}, nullptr).front(), Query("a.example.", TypeA)));
  component::ca::ResetCertificate();
  ASSERT_FALSE(got.ok());
  EXPECT_NE(got.error().Message().find("127.0.0.1"), std::string::npos) << got.error().Message();
}

}  // namespace
}  // namespace krav::dns
