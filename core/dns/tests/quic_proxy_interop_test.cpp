// Both QUIC clients (DoQ and DoH over HTTP/3) through a name server's proxy:
// dante's SOCKS5 UDP relay carries the QUIC packets the DNS dialer's packet
// connection gives. And DoQ answers that come from dnsmasq behind the
// tests' DoQ server.
#include "adapter/outbound/direct.hpp"
#include "adapter/parser.hpp"
#include "adapter/proxy.hpp"
#include "common/structure/structure.hpp"
#include "component/ca/ca.hpp"
#include "dns/https_client.hpp"
#include "dns/quic_client.hpp"
#include "dns/tests/dns_testing.hpp"
#include "dns/transform.hpp"
#include "testing/async.hpp"
#include "testing/dnsmasq.hpp"
#include "testing/doh_pair.hpp"
#include "testing/doq_server.hpp"
#include "testing/proxy_peers.hpp"
#include "tunnel/statistic/statistic.hpp"
#include "tunnel/tunnel.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

namespace krav::dns {
namespace {

using namespace testing;
using testsupport::Await;

TEST(QuicThroughSocks5, DoqAndHttp3ReachTheirServersThroughTheProxy) {
  if (!testsupport::HaveProgram(testsupport::kDanted) || !testsupport::DohPair::Available())
    GTEST_SKIP() << "needs dante-server, gtlsserver and nginx";
  testsupport::ProxyPeer dante;
  ASSERT_TRUE(dante.RunDante()) << dante.Log();
  auto v = structure::ParseJSON(
      fmt::format(R"({{"name":"socks","type":"socks5","server":"127.0.0.1","port":{},"udp":true}})", dante.port));
  ASSERT_TRUE(v.ok());
  auto socks = adapter::ParseProxy(*v->IfMap());
  ASSERT_TRUE(socks.ok()) << socks.error().Message();
  tunnel::OnRunning();
  tunnel::SetMode(TunnelMode::Rule);
  tunnel::ProxyTable table;
  // The keys are the names by which a proxy is looked up; "socks" is the one both name servers
  // below ask for.
  table["DIRECT"] = adapter::NewProxy(adapter::outbound::NewDirect());
  table["socks"] = *socks;
  tunnel::UpdateProxies(table, {});
  std::mutex mu;
  std::vector<Metadata> joined;
  // Keeps a copy of each tracked connection's metadata, so it can be checked after the exchanges.
  // The lock is there because the hook may run on another thread than the test's.
  tunnel::statistic::connectionJoinHook.Store([&](const tunnel::statistic::TrackerPtr& t) {
    std::lock_guard l(mu);
    joined.push_back(*t->Info()->Metadata);
  });

  testsupport::DoqServer doq;
  doq.answers = {{"a.example.", "192.0.2.1"}};
  ASSERT_TRUE(doq.Start());
  testsupport::TempDir dir{"krav-quic-socks"};
  auto canned = Reply(Query("a.example.", TypeA), {"a.example. 60 IN A 192.0.2.7"});
  // The HTTP/3 server gives these same bytes to every request, so the ID is fixed at 0, the value
  // DNS over HTTPS recommends for queries. The address ends in 7 where the DoQ server's ends in 1,
  // which tells the two answers apart.
  canned.SetId(0);
  auto wire = *canned.Pack();
  testsupport::DohPair h3(dir.path(), std::string(wire.begin(), wire.end()), "");
  ASSERT_TRUE(h3.StartQuic()) << h3.QuicLog();
  // Resetting comes first, since it drops added certificates; both servers have their own CA and
  // both must be trusted before the first dial.
  component::ca::ResetCertificate();
  ASSERT_TRUE(component::ca::AddCertificate(doq.ca.certPem));
  ASSERT_TRUE(component::ca::AddCertificate(h3.ca.certPem));

  NameServer doqServer{"quic", doq.Addr(), nullptr, "socks", {}, false};
  EXPECT_EQ(First(Await(Exchange(transform({doqServer}, nullptr).front(), Query("a.example.", TypeA)))),
            "192.0.2.1");
  NameServer h3Server{"https", h3.Url(), nullptr, "socks", {{"h3", "true"}}, false};
  // The cast gives access to UsesHTTP3, which shows that the answer didn't arrive over an older
  // HTTP version.
  auto c = std::dynamic_pointer_cast<dnsOverHTTPS>(transform({h3Server}, nullptr).front());
  EXPECT_EQ(First(Await(Exchange(c, Query("a.example.", TypeA)))), "192.0.2.7");
  EXPECT_TRUE(c->UsesHTTP3());

  component::ca::ResetCertificate();
  // The hook refers to mu and joined, which are locals of this test, so it is cleared before they
  // go out of scope.
  tunnel::statistic::connectionJoinHook.Store(nullptr);
  tunnel::UpdateProxies({}, {});
  std::lock_guard l(mu);
  // The loop alone would pass with nothing recorded. The two flags, told apart by destination
  // port, require that each server was reached through a tracked connection.
  bool sawDoq = false, sawH3 = false;
  for (const auto& m : joined) {
    EXPECT_EQ(m.SpecialProxy, "socks");
    EXPECT_EQ(m.NetWork, NetWork::UDP);
    sawDoq |= m.DstPort == doq.Port();
    sawH3 |= m.DstPort == h3.Port();
  }
  EXPECT_TRUE(sawDoq);
  EXPECT_TRUE(sawH3);
}

TEST(DoqOverDnsmasq, AnswersComeFromThePlainUpstream) {
  if (!testsupport::HaveProgram(testsupport::kDnsmasq)) GTEST_SKIP() << "needs dnsmasq";
  testsupport::Dnsmasq upstream;
  // dnsmasq answers this name from its command line, so no real upstream is asked.
  ASSERT_TRUE(upstream.Run({"--address=/up.example/192.0.2.9"}));
  testsupport::DoqServer doq;
  doq.upstream = upstream.Addr();
  ASSERT_TRUE(doq.Start());
  component::ca::ResetCertificate();
  ASSERT_TRUE(component::ca::AddCertificate(doq.ca.certPem));
  auto c = transform({NameServer{"quic", doq.Addr(), nullptr, "", {}, false}}, nullptr).front();
  auto q = Query("up.example.", TypeA);
  // A nonzero ID shows both halves of the client's work: the server must see 0 on the stream, and
  // the caller must get 4660 back.
  q.SetId(4660);
  auto got = Await(Exchange(c, q));
  // Done before the assertions, so a failing one can't leave the test's CA trusted for later
  // tests.
  component::ca::ResetCertificate();
  ASSERT_TRUE(got.ok()) << got.error().Message();
  EXPECT_EQ(got->Id(), 4660);
  EXPECT_EQ(First(got), "192.0.2.9");
  EXPECT_TRUE(upstream.WaitArrivals("up.example", 1));
  ASSERT_EQ(doq.Streams().size(), 1u);
  EXPECT_EQ(doq.Streams()[0].id, 0);
}

}  // namespace
}  // namespace krav::dns
