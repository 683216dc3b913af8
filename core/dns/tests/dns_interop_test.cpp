// dnsmasq as the main, fallback and policy servers; dante between the core
// and a name server.
#include "adapter/outbound/direct.hpp"
#include "adapter/outbound/reject.hpp"
#include "adapter/parser.hpp"
#include "adapter/proxy.hpp"
#include "common/structure/structure.hpp"
#include "dns/resolver.hpp"
#include "dns/tests/dns_testing.hpp"
#include "dns/transform.hpp"
#include "testing/async.hpp"
#include "testing/dns_responder.hpp"
#include "testing/dnsmasq.hpp"
#include "testing/proxy_peers.hpp"
#include "tunnel/statistic/statistic.hpp"
#include "tunnel/tunnel.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <future>

namespace krav::dns {
namespace {

using namespace testing;
using testsupport::Await;
using testsupport::Dnsmasq;

// Runs the resolver and single name server clients against real dnsmasq processes. A question goes
// through Ask to a whole resolver, or through Exchange to one client made by transform. The tests
// judge the reply and often also the arrivals counted at the servers, because a query too many
// leaves no trace in a correct answer. WaitArrivals comes first to let a count reach its number,
// and Arrivals then checks that it went no further. The dialer tests also set process-wide tunnel
// state, which their fixture clears afterwards.
bool HaveDnsmasq() { return testsupport::HaveProgram(testsupport::kDnsmasq); }

class DnsmasqTrio : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!HaveDnsmasq()) GTEST_SKIP() << "needs dnsmasq (apt-get install dnsmasq-base)";
    // One name, three answers; bad.example's main answer lies in the
    // fallback filter; cname.example has no address at the main server.
    ASSERT_TRUE(main.Run({"--address=/same.example/192.0.2.1", "--address=/bad.example/198.51.100.1",
                          "--cname=cname.example,target.invalid", "--txt-record=same.example,main"}));
    ASSERT_TRUE(fallback.Run({"--address=/same.example/192.0.2.2", "--address=/bad.example/192.0.2.2",
                              "--address=/cname.example/192.0.2.2", "--txt-record=same.example,fallback"}));
    ASSERT_TRUE(policy.Run({"--address=/same.example/192.0.2.3", "--address=/pol.example/192.0.2.3"}));
  }
  Dnsmasq main, fallback, policy;
};

TEST_F(DnsmasqTrio, PolicyAndFallbackRules) {
  Config c;
  c.NameServer = {UDP(main.Addr())};
  c.Fallback = {UDP(fallback.Addr())};
  c.FallbackIPFilter = {std::make_shared<InPrefix>("198.51.100.0/24")};
  c.NameServerPolicy = {{"pol.example", nullptr, {UDP(policy.Addr())}}};
  auto set = NewResolver(c);
  EXPECT_EQ(First(Await(Ask(set, Query("pol.example.", TypeA)))), "192.0.2.3");
  // dnsmasq refuses AAAA here (no upstream); either way it is the policy's.
  (void)Await(Ask(set, Query("pol.example.", TypeAAAA)));
  EXPECT_EQ(First(Await(Ask(set, Query("same.example.", TypeA)))), "192.0.2.1");
  EXPECT_EQ(First(Await(Ask(set, Query("bad.example.", TypeA)))), "192.0.2.2");
  EXPECT_EQ(First(Await(Ask(set, Query("cname.example.", TypeA)))), "192.0.2.2");
  auto txt = Await(Ask(set, Query("same.example.", TypeTXT)));
  ASSERT_TRUE(txt.ok());
  // Two arrivals are the A and the AAAA question from above.
  ASSERT_TRUE(policy.WaitArrivals("pol.example", 2));
  ASSERT_TRUE(fallback.WaitArrivals("cname.example", 1));
  // A policy name never reaches main or fallback; the good main answer
  // started no fallback race; TXT never went to the fallback.
  EXPECT_EQ(main.Arrivals("pol.example") + fallback.Arrivals("pol.example"), 0u);
  EXPECT_EQ(main.Arrivals("same.example"), 2u);  // A and TXT
  EXPECT_EQ(fallback.Arrivals("same.example"), 0u);
}

TEST_F(DnsmasqTrio, HundredConcurrentQuestionsCostOneQuery) {
  // dnsmasq forwards the name to a slow upstream, so that all questions are
  // in flight together.
  testsupport::DnsResponder upstream;
  upstream.Set("slow.example.", {.a = {"192.0.2.9"}, .ttl = 300, .delay = std::chrono::milliseconds(300)});
  Dnsmasq front;
  // In a dnsmasq server option the port follows the address after a hash sign.
  ASSERT_TRUE(front.Run({"--server=/slow.example/127.0.0.1#" + std::to_string(upstream.Port())}));
  Config c;
  c.NameServer = {UDP(front.Addr())};
  auto set = NewResolver(c);
  std::vector<std::future<Result<Msg>>> all;
  for (int i = 0; i < 100; ++i) all.push_back(testsupport::Start(Ask(set, Query("slow.example.", TypeA))));
  for (auto& f : all) EXPECT_EQ(First(testsupport::Get(f)), "192.0.2.9");
  ASSERT_TRUE(front.WaitArrivals("slow.example", 1));
  // The wait above proves at least one arrival, this line that there was no second. The upstream
  // count then shows that dnsmasq did not repeat the question either.
  EXPECT_EQ(front.Arrivals("slow.example"), 1u);
  EXPECT_EQ(upstream.Count("slow.example."), 1u);
}

TEST_F(DnsmasqTrio, AnExpiredEntryIsServedWithTtlOneAndRefreshedOnce) {
  FakeClock clock;
  Config c;
  c.NameServer = {UDP(main.Addr())};
  // The function shares its counter with the clock, so the resolver sees a later Advance and the
  // test need not wait in real time.
  auto set = NewResolver(c, {clock.Func()});
  ASSERT_EQ(First(Await(Ask(set, Query("same.example.", TypeA)))), "192.0.2.1");
  clock.Advance(61);
  auto stale = Await(Ask(set, Query("same.example.", TypeA)));
  ASSERT_TRUE(stale.ok());
  EXPECT_EQ(stale->RecordTTL(Section::Answer, 0), 1u);
  // The stale reply does not wait for the refresh, so the second arrival at main has to be
  // awaited.
  ASSERT_TRUE(main.WaitArrivals("same.example", 2));
  // Gives an unwanted second refresh time to arrive; without the pause the exact count below could
  // be read too early to notice it.
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  EXPECT_EQ(main.Arrivals("same.example"), 2u);
}

TEST(DnsmasqTruncation, ALongTxtReplyIsFetchedAgainOverTcp) {
  if (!HaveDnsmasq()) GTEST_SKIP() << "needs dnsmasq";
  Dnsmasq m;
  // One TXT string holds at most 255 bytes, so the text is split in three. Together they make 3 x
  // 250 = 750 bytes, more than the 512 of a plain UDP reply.
  std::string part(250, 'x');
  ASSERT_TRUE(m.Run({"--txt-record=long.example," + part + "," + part + "," + part}));
  auto client = transform({UDP(m.Addr())}, nullptr).front();
  auto got = Await(Exchange(client, Query("long.example.", TypeTXT)));
  ASSERT_TRUE(got.ok()) << got.error().Message();
  EXPECT_FALSE(got->Truncated());
  ASSERT_EQ(got->Count(Section::Answer), 1u);
  EXPECT_GT(got->Pack()->size(), 512u);
  ASSERT_TRUE(m.WaitArrivals("long.example", 2));  // once over UDP, once over TCP
}

// The DNS dialer: interface binding, a SOCKS5 proxy, the rules.
class DnsDialer : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!HaveDnsmasq()) GTEST_SKIP() << "needs dnsmasq";
    ASSERT_TRUE(server.Run({"--address=/dial.example/192.0.2.5"}));
    tunnel::OnRunning();
    tunnel::SetMode(TunnelMode::Rule);
  }
  // Googletest calls this after a skipped or failed SetUp too. The join hook refers to local
  // variables of the test that stored it, so it must not stay installed for later tests.
  void TearDown() override {
    tunnel::UpdateProxies({}, {});
    tunnel::UpdateRules({}, {}, {});
    tunnel::statistic::connectionJoinHook.Store(nullptr);
  }
  // Gives null for text that does not parse or an entry the adapter parser refuses, so callers
  // must check the result. The entry has to be a JSON object, since the result of IfMap is
  // dereferenced directly.
  static ProxyPtr Parse(const std::string& entry) {
    auto v = structure::ParseJSON(entry);
    if (!v.ok()) return nullptr;
    auto p = adapter::ParseProxy(*v->IfMap());
    return p.ok() ? *p : nullptr;
  }
  Dnsmasq server;
};

// No proxy table is set here, so a ProxyName is taken as the name of a network interface. Loopback
// reaches the server; a name without an interface must fail the exchange and not fall back to an
// unbound socket.
TEST_F(DnsDialer, AnInterfaceNameBindsTheSocket) {
  NameServer lo = UDP(server.Addr());
  lo.ProxyName = "lo";
  EXPECT_EQ(First(Await(Exchange(transform({lo}, nullptr).front(), Query("dial.example.", TypeA)))), "192.0.2.5");
  NameServer missing = UDP(server.Addr());
  missing.ProxyName = "krav-no-such-if";
  EXPECT_FALSE(Await(Exchange(transform({missing}, nullptr).front(), Query("dial.example.", TypeA))).ok());
}

TEST_F(DnsDialer, ThroughSocks5TheServerShowsAsAnInnerConnectionAndTotalsStay) {
  testsupport::ProxyPeer dante;
  if (!testsupport::HaveProgram(testsupport::kDanted)) GTEST_SKIP() << "needs dante-server";
  ASSERT_TRUE(dante.RunDante()) << dante.Log();
  auto socks = Parse(fmt::format(R"({{"name":"socks","type":"socks5","server":"127.0.0.1","port":{},"udp":true}})",
                                 dante.port));
  ASSERT_TRUE(socks);
  tunnel::ProxyTable table;
  table["DIRECT"] = adapter::NewProxy(adapter::outbound::NewDirect());
  table["socks"] = socks;
  tunnel::UpdateProxies(table, {});
  // Guards joined, as the hook may run on another thread than the test.
  std::mutex mu;
  std::vector<Metadata> joined;
  tunnel::statistic::connectionJoinHook.Store([&](const tunnel::statistic::TrackerPtr& t) {
    std::lock_guard l(mu);
    joined.push_back(*t->Info()->Metadata);
  });
  // The totals are compared before and after both exchanges: DNS traffic through the proxy shows
  // up as connections but must not add to the user's upload and download.
  auto before = tunnel::statistic::DefaultManager()->Snapshot();
  for (auto net : {"udp", "tcp"}) {
    NameServer ns{net, server.Addr(), nullptr, "socks", {}, false};
    EXPECT_EQ(First(Await(Exchange(transform({ns}, nullptr).front(), Query("dial.example.", TypeA)))),
              "192.0.2.5")
        << net;
  }
  auto after = tunnel::statistic::DefaultManager()->Snapshot();
  EXPECT_EQ(after.UploadTotal, before.UploadTotal);
  EXPECT_EQ(after.DownloadTotal, before.DownloadTotal);
  std::lock_guard l(mu);
  ASSERT_EQ(joined.size(), 2u);
  for (const auto& m : joined) {
    EXPECT_EQ(m.Type, Type::INNER);
    EXPECT_EQ(m.SpecialProxy, "socks");
    // The recorded destination is dnsmasq's port, not the port dante listens on.
    EXPECT_EQ(m.DstPort, server.port);
  }
  // The loop awaits each exchange before it starts the next, so the order of joining is the order
  // of the networks.
  EXPECT_EQ(joined[0].NetWork, NetWork::UDP);
  EXPECT_EQ(joined[1].NetWork, NetWork::TCP);
}

// A minimal rule on the destination port. Match returns the target even when the port differs; the
// flag in front of it decides.
struct PortRule final : Rule {
  PortRule(uint16_t port, std::string target) : port(port), target(std::move(target)) {}
  std::string Adapter() const override { return target; }
  RuleMatch Match(Metadata& m, const RuleMatchHelper&) override { return {m.DstPort == port, target}; }
  std::string Payload() const override { return std::to_string(port); }
  std::vector<std::string> ProviderNames() const override { return {}; }
  ::krav::RuleType RuleType() const override { return ::krav::RuleType::DstPort; }
  uint16_t port;
  std::string target;
};

TEST_F(DnsDialer, RulesFollowTheRules) {
  tunnel::ProxyTable table;
  table["DIRECT"] = adapter::NewProxy(adapter::outbound::NewDirect());
  table["REJECT"] = adapter::NewProxy(adapter::outbound::NewReject());
  tunnel::UpdateProxies(table, {});
  NameServer ns = TCP(server.Addr());
  ns.ProxyName = "RULES";
  // The client is made once, before there are rules, and serves both exchanges. The change from
  // DIRECT to REJECT therefore shows that the rules are consulted anew for the second exchange,
  // not fixed when the client is made.
  auto client = transform({ns}, nullptr).front();
  tunnel::UpdateRules({std::make_shared<PortRule>(server.port, "DIRECT")}, {}, {});
  EXPECT_EQ(First(Await(Exchange(client, Query("dial.example.", TypeA)))), "192.0.2.5");
  tunnel::UpdateRules({std::make_shared<PortRule>(server.port, "REJECT")}, {}, {});
  EXPECT_FALSE(Await(Exchange(client, Query("dial.example.", TypeA))).ok());
}

}  // namespace
}  // namespace krav::dns
