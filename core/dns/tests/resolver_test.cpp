/*
 * Runs the resolver, its cache, the look-up functions around it and the system client against DNS
 * responders on loopback. Responders give different addresses and count their questions, so a test
 * can tell who answered and who was never asked. Fake clocks move cache entries and server lists
 * past their time without waiting. The hosts table, the system and default resolvers and the IPv6
 * and IP4P switches belong to the whole process, so tests that set them put them back afterwards.
 */
#include "component/resolver/resolver.hpp"
#include "dns/facade.hpp"
#include "dns/resolver.hpp"
#include "dns/tests/dns_testing.hpp"
#include "testing/async.hpp"
#include "testing/dns_responder.hpp"
#include "testing/files.hpp"
#include "testing/log.hpp"
#include "tunnel/services.hpp"
#include "tunnel/tunnel.hpp"

#include <gtest/gtest.h>

#include <future>

namespace krav::dns {
namespace {

using namespace testing;
using testsupport::Await;
using testsupport::DnsResponder;

// The resolver and the host are taken by value, so they live in the coroutine's frame until the
// look-up inside has finished, even when the caller's strings are gone.
awaitable<Result<IpList>> LookupIP(std::shared_ptr<MessageResolver> r, std::string host) {
  co_return co_await r->LookupIP(Context::Background(), host);
}

awaitable<Result<IpList>> LookupIPv4(std::shared_ptr<MessageResolver> r, std::string host) {
  co_return co_await r->LookupIPv4(Context::Background(), host);
}

// Compares plain text without regard to labels or a trailing dot: "only.fb.example" ends with
// "fb.example", but "only.fb.example." does not. The fallback case below can therefore only match
// if the resolver hands over the name without its last dot.
struct Suffix final : ::krav::DomainMatcher {
  explicit Suffix(std::string s) : suffix(std::move(s)) {}
  bool MatchDomain(std::string_view d) const override { return d.ends_with(suffix); }
  std::string suffix;
};

TEST(DnsResolver, PolicyFallbackAndFilters) {
  DnsResponder main, fallback, policy;
  for (auto* r : {&main, &fallback, &policy}) {
    // The last number of an address names the responder: 1 for main, 2 for fallback, 3 for policy.
    // All three know the same names, so a wrong choice gives a wrong address and not just a
    // failure.
    std::string last = r == &main ? "1" : r == &fallback ? "2" : "3";
    for (auto name : {"plain.example.", "pol.corp.", "bad.example.", "only.fb.example."})
      r->Set(name, {.a = {"192.0.2." + last}, .txt = {"t" + last}});
  }
  // The main server's answer for bad.example. lies in the fallback filter.
  main.Set("bad.example.", {.a = {"198.51.100.9"}, .txt = {"t1"}});
  // The main server knows this name but has only a text record for it, so the A question gets a
  // reply without an address, which is a different case from a server that fails.
  main.Set("noaddr.example.", {.txt = {"t1"}});
  fallback.Set("noaddr.example.", {.a = {"192.0.2.2"}});

  Config c;
  c.NameServer = {UDP(main.Addr())};
  c.Fallback = {UDP(fallback.Addr())};
  c.FallbackIPFilter = {std::make_shared<InPrefix>("198.51.100.0/24")};
  c.FallbackDomainFilter = {std::make_shared<Suffix>("fb.example")};
  // A policy entry has either a pattern, as here, or a matcher object in the second place.
  // "+.corp" covers pol.corp, and its own server list replaces both main and fallback.
  c.NameServerPolicy = {{"+.corp", nullptr, {UDP(policy.Addr())}}};
  auto set = NewResolver(c);

  struct Case {
    const char* name;
    uint16_t qtype;
    const char* want;
  };
  const std::vector<Case> cases = {
      {"plain.example.", TypeA, "192.0.2.1"},     // main passes the filter: no fallback race
      {"pol.corp.", TypeA, "192.0.2.3"},          // policy
      {"bad.example.", TypeA, "192.0.2.2"},       // filtered address: the fallback's
      {"noaddr.example.", TypeA, "192.0.2.2"},    // no address: the fallback's
      {"only.fb.example.", TypeA, "192.0.2.2"},   // fallback domain filter: fallback only
  };
  // Each name is asked exactly once, which the counts below rely on.
  for (const auto& k : cases) EXPECT_EQ(First(Await(Ask(set, Query(k.name, k.qtype)))), k.want) << k.name;
  // The next two lines show that an accepted main answer is enough: the fallback server isn't
  // asked ahead of time.
  EXPECT_EQ(main.Count("plain.example."), 1u);
  EXPECT_EQ(fallback.Count("plain.example."), 0u);
  EXPECT_EQ(main.Count("pol.corp."), 0u);
  EXPECT_EQ(fallback.Count("pol.corp."), 0u);
  // A name in the fallback domain filter skips the main server altogether, instead of asking it
  // and dropping the answer.
  EXPECT_EQ(main.Count("only.fb.example."), 0u);
  // Non-IP questions never use the fallback servers, policy ones go to the policy.
  auto txt = Await(Ask(set, Query("bad.example.", TypeTXT)));
  ASSERT_TRUE(txt.ok());
  // Still 1 after the TXT question, although the fallback server was needed for this name's
  // address: the address filter has no say over other record types.
  EXPECT_EQ(fallback.Count("bad.example."), 1u);  // only the A question above
  auto ptxt = Await(Ask(set, Query("pol.corp.", TypeTXT)));
  ASSERT_TRUE(ptxt.ok());
  EXPECT_EQ(main.Count("pol.corp.") + fallback.Count("pol.corp."), 0u);
}

TEST(DnsResolver, IdenticalQuestionsShareOneExchangeAndTheCache) {
  DnsResponder r;
  // The 300 ms delay keeps the first exchange open while the other questions arrive, so they have
  // something to join.
  r.Set("co.example.", {.a = {"192.0.2.1"}, .ttl = 300, .delay = std::chrono::milliseconds(300)});
  Config c;
  c.NameServer = {UDP(r.Addr())};
  auto set = NewResolver(c);
  std::vector<std::future<Result<Msg>>> all;
  for (int i = 0; i < 100; ++i) all.push_back(testsupport::Start(Ask(set, Query("co.example.", TypeA))));
  for (auto& f : all) EXPECT_EQ(First(testsupport::Get(f)), "192.0.2.1");
  // One hundred callers, one question on the wire. The next query raises no count either: it is
  // answered from the cache.
  EXPECT_EQ(r.Count("co.example."), 1u);
  EXPECT_EQ(First(Await(Ask(set, Query("co.example.", TypeA)))), "192.0.2.1");
  EXPECT_EQ(r.Count("co.example."), 1u);
  set->ClearCache();
  EXPECT_EQ(First(Await(Ask(set, Query("co.example.", TypeA)))), "192.0.2.1");
  // Clearing the cache is what sends the second question; the TTL of 300 s had not run out.
  EXPECT_EQ(r.Count("co.example."), 2u);
}

TEST(DnsResolver, AnExpiredEntryComesBackWithTtlOneAndOneRefresh) {
  DnsResponder r;
  r.Set("stale.example.", {.a = {"192.0.2.1"}, .ttl = 60});
  FakeClock clock;
  Config c;
  c.NameServer = {UDP(r.Addr())};
  // The resolver takes its time from the test's clock, so entries age only when Advance is called.
  auto set = NewResolver(c, {clock.Func()});
  ASSERT_TRUE(Await(Ask(set, Query("stale.example.", TypeA))).ok());
  clock.Advance(20);
  auto fresh = Await(Ask(set, Query("stale.example.", TypeA)));
  ASSERT_TRUE(fresh.ok());
  // 60 s at the start less the 20 s that have passed: a cached answer shows the time it has left.
  EXPECT_EQ(fresh->RecordTTL(Section::Answer, 0), 40u);
  // Now 120 s after the store, well past the 60 s the entry was good for. It is still handed out,
  // with TTL 1 so that clients don't keep it, while a refresh goes out behind it.
  clock.Advance(100);
  auto stale = Await(Ask(set, Query("stale.example.", TypeA)));
  ASSERT_TRUE(stale.ok());
  EXPECT_EQ(stale->RecordTTL(Section::Answer, 0), 1u);
  ASSERT_TRUE(r.WaitCount("stale.example.", 2));
  // The refresh stores a new entry (looked at in the cache itself: every
  // stale answer would start a refresh of its own); then the answer is
  // fresh again, and no further query went out.
  auto q = Query("stale.example.", TypeA).FirstQuestion();
  // The second value is the entry's expiry. Counted from the store, the old entry gives 60 against
  // a clock of 120, so the loop waits until the refresh has put in one that ends later. It gives
  // up after 500 rounds of 10 ms, or 5 s.
  for (int i = 0; i < 500 && std::get<1>(getMsgFromCache(*set->Main->cache, q)) < clock.Func()(); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  // The full 60 s again, since the fake clock hasn't moved since the refresh was stored.
  EXPECT_EQ(Await(Ask(set, Query("stale.example.", TypeA)))->RecordTTL(Section::Answer, 0), 60u);
  EXPECT_EQ(r.Count("stale.example."), 2u);
}

TEST(DnsResolver, LookupsAndTheirFailures) {
  DnsResponder r;
  r.Set("dual.example.", {.a = {"192.0.2.1"}, .aaaa = {"2001:db8::1"}});
  r.Set("txtonly.example.", {.txt = {"x"}});
  Config c;
  c.NameServer = {UDP(r.Addr())};
  c.IPv6Timeout = 2000;
  auto set = NewResolver(c);
  auto dual = Await(LookupIP(set, "dual.example"));
  ASSERT_TRUE(dual.ok()) << dual.error().Message();
  ASSERT_EQ(dual->size(), 2u);
  // The order matters here: the IPv4 address comes before the IPv6 one.
  EXPECT_EQ((*dual)[0].String(), "192.0.2.1");
  EXPECT_EQ((*dual)[1].String(), "2001:db8::1");
  // No address at all: a failure, not an empty success.
  auto none = Await(LookupIP(set, "txtonly.example"));
  ASSERT_FALSE(none.ok());
  EXPECT_EQ(none.error().Message(), "couldn't find ip");
  auto v4none = Await(LookupIPv4(set, "txtonly.example"));
  ASSERT_FALSE(v4none.ok());
  EXPECT_EQ(v4none.error().Message(), "couldn't find ip");
  // A literal address is its own answer. The responder has no entry for it.
  auto lit = Await(LookupIP(set, "192.0.2.7"));
  ASSERT_TRUE(lit.ok());
  EXPECT_EQ(lit->size(), 1u);
  // A literal of the other family is an error at once and gets its own message, unlike a name for
  // which nothing was found.
  auto wrong = Await(LookupIPv4(set, "2001:db8::1"));
  ASSERT_FALSE(wrong.ok());
  EXPECT_EQ(wrong.error().Message(), "ip version error");
  // A default message carries no question, so it is refused before a server is chosen.
  auto noq = Await(Ask(set, Msg()));
  ASSERT_FALSE(noq.ok());
  EXPECT_EQ(noq.error().Message(), "should have one question at least");

  auto empty = NewResolver(Config{});
  // Invalid() gives false for a resolver without servers. Asking it anyway ends in an error and
  // doesn't wait for an answer that can't come.
  EXPECT_FALSE(empty->Invalid());
  auto fail = Await(Ask(empty, Query("x.example.", TypeA)));
  ASSERT_FALSE(fail.ok());
  EXPECT_EQ(fail.error().Message(), "all DNS requests failed");
}

TEST(DnsResolver, EqualServersShareOneClient) {
  Config c;
  c.NameServer = {UDP("192.0.2.53:53")};
  // One entry has a pattern and the other a matcher, so both ways of writing a policy are checked
  // for sharing.
  c.NameServerPolicy = {{"a.example", nullptr, {UDP("192.0.2.53:53")}},
                        {"", std::make_shared<Suffix>("b.example"), {UDP("192.0.2.53:53")}}};
  c.DirectNameServer = {UDP("192.0.2.53:53")};
  auto set = NewResolver(c);
  auto q = Query("a.example.", TypeA);
  auto pa = set->Main->matchPolicy(q);
  auto pb = set->Main->matchPolicy(Query("x.b.example.", TypeA));
  ASSERT_EQ(pa.size(), 1u);
  ASSERT_EQ(pb.size(), 1u);
  // Compares the pointers, not the addresses: main, both policies and the direct resolver must
  // hold the very same client object, and with it the same connections.
  EXPECT_EQ(pa[0], set->Main->main[0]);
  EXPECT_EQ(pb[0], set->Main->main[0]);
  EXPECT_EQ(set->DirectResolver->main[0], set->Main->main[0]);
  // The direct resolver is built from its own server list and takes over no policy from the
  // configuration.
  EXPECT_TRUE(set->DirectResolver->policy.empty());
}

// The facade, with the hosts table and the system resolver of the test.
class DnsFacade : public ::testing::Test {
 protected:
  // Keeps the hosts table in a plain map that a test can change while the table is installed.
  // Names are matched exactly and without a trailing dot. A name that is absent gives nullopt,
  // which lets the look-up go on to the next source.
  struct Hosts final : tunnel::Hosts {
    std::map<std::string, std::vector<IpAddr>> entries;
    std::optional<tunnel::HostValue> Search(std::string_view host, bool) const override {
      auto it = entries.find(std::string(host));
      if (it == entries.end()) return std::nullopt;
      return tunnel::HostValue{false, it->second, ""};
    }
  };
  void SetUp() override {
    system_.Set("sys.example.", {.a = {"192.0.2.50"}, .aaaa = {"2001:db8::50"}});
    testsupport::WriteFile(dir_ / "resolv.conf", "# test\nnameserver 127.0.0.1\nnameserver 127.0.0.2\n"
                                                 "nameserver fec0:0:0:ffff::1\nnameserver 127.0.0.1\n");
    AddSystemDnsBlacklist({"127.0.0.2"});
    // The file's lines carry no port, so the responder's own port is passed in; otherwise the
    // questions wouldn't reach it.
    sys_ = NewSystemResolver(std::make_shared<ResolvConf>((dir_ / "resolv.conf").string()), {},
                             std::to_string(system_.Port()));
    Install(sys_);
    hosts_ = std::make_shared<Hosts>();
    tunnel::SetHosts(hosts_);
    component::resolver::SetDisableIPv6(false);
  }
  // Takes out what SetUp put into process-wide places, so that no later test looks up names
  // through this fixture's hosts table or resolver.
  void TearDown() override {
    tunnel::SetHosts(nullptr);
    RemoveSystemDnsBlacklist({"127.0.0.2"});
    component::dialer::SetHostLookup(nullptr);
    component::resolver::SetSystemResolver(nullptr);
    component::resolver::SetDisableIPv6(true);
  }
  // These three coroutines own their arguments, as the look-up runs on after the call that started
  // it. A null resolver means that no configured one is given, which leaves the hosts table and
  // the system resolver.
  static awaitable<Result<IpList>> V4(std::string host, component::dialer::ResolverPtr r) {
    co_return co_await component::dialer::LookupIPv4WithResolver(Context::Background(), host, r);
  }
  static awaitable<Result<IpList>> Dual(std::string host, component::dialer::ResolverPtr r) {
    co_return co_await component::dialer::LookupIPWithResolver(Context::Background(), host, r);
  }
  static awaitable<Result<IpAddr>> One(std::string host, component::dialer::ResolverPtr r) {
    co_return co_await ResolveIPWithResolver(Context::Background(), host, r);
  }

  // Members are destroyed from the last to the first, so this fixture lets go of the resolver
  // before the responder it asks and the directory its file is in.
  testsupport::TempDir dir_{"krav-dns"};
  DnsResponder system_;
  std::shared_ptr<Resolvers> sys_;
  std::shared_ptr<Hosts> hosts_;
};

TEST_F(DnsFacade, TheSystemResolverReadsTheInjectedFileAndSkipsBlacklistedServers) {
  // The cast finds out whether the only main client is the system client, whose address text lists
  // the servers it uses.
  auto* client = dynamic_cast<systemClient*>(sys_->Main->main[0].get());
  ASSERT_NE(client, nullptr);
  EXPECT_EQ(client->Address(), "system(udp://127.0.0.1:" + std::to_string(system_.Port()) + ")");
  auto ips = Await(Dual("sys.example", nullptr));
  ASSERT_TRUE(ips.ok()) << ips.error().Message();
  EXPECT_EQ(ips->front().String(), "192.0.2.50");
  // Nothing usable: the default list is shown, never asked here.
  AddSystemDnsBlacklist({"127.0.0.1"});
  auto none = NewSystemResolver(std::make_shared<ResolvConf>((dir_ / "resolv.conf").string()));
  EXPECT_EQ(none->Main->main[0]->Address(), "system[defaultNS](udp://114.114.114.114:53,udp://8.8.8.8:53)");
  // Only this entry is taken back here; TearDown removes 127.0.0.2.
  RemoveSystemDnsBlacklist({"127.0.0.1"});
}

TEST_F(DnsFacade, OrderOfSources) {
  hosts_->entries["v6only.example"] = {*IpAddr::Parse("2001:db8::9")};
  hosts_->entries["sys.example"] = {IpAddr::V4(192, 0, 2, 99)};
  // The hosts table comes first.
  EXPECT_EQ(Await(One("sys.example", nullptr))->String(), "192.0.2.99");
  // An IPv6-only entry: the IPv4 look-up falls through, the dual one keeps it.
  auto v4 = Await(V4("v6only.example", nullptr));
  EXPECT_FALSE(v4.ok());
  // With IPv6 off the dual look-up still returns the table's IPv6 address: the switch limits what
  // is asked of servers, not what the hosts table says.
  component::resolver::SetDisableIPv6(true);
  auto dual = Await(Dual("v6only.example", nullptr));
  ASSERT_TRUE(dual.ok());
  EXPECT_EQ(dual->front().String(), "2001:db8::9");
  // With the entry gone, the same name is answered by the system responder.
  hosts_->entries.erase("sys.example");
  // No usable resolver and IPv6 off: IPv4 only through the system resolver.
  auto sys4 = Await(Dual("sys.example", nullptr));
  ASSERT_TRUE(sys4.ok());
  // The responder has an IPv6 address for this name too, so a size of 1 shows that the switch kept
  // it out.
  ASSERT_EQ(sys4->size(), 1u);
  EXPECT_EQ(sys4->front().String(), "192.0.2.50");
  component::resolver::SetDisableIPv6(false);
  // A literal address of the wrong family.
  auto wrong = Await(V4("2001:db8::1", nullptr));
  ASSERT_FALSE(wrong.ok());
  EXPECT_EQ(wrong.error().Message(), "ip version error");
  // A usable resolver answers; an unusable one is passed over.
  DnsResponder conf;
  // Ends in 60 where the system responder's ends in 50, so the two look-ups below show whose
  // answer was used.
  conf.Set("sys.example.", {.a = {"192.0.2.60"}});
  Config c;
  c.NameServer = {UDP(conf.Addr())};
  EXPECT_EQ(Await(One("sys.example", NewResolver(c)))->String(), "192.0.2.60");
  // A resolver without servers doesn't make the look-up fail; the system resolver answers in its
  // place.
  EXPECT_EQ(Await(One("sys.example", NewResolver(Config{})))->String(), "192.0.2.50");
  // No address at all.
  auto missing = Await(One("missing.example", nullptr));
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error().Message(), "couldn't find ip");
}

// Reads the default resolver when the coroutine runs, so a test can change it between two calls.
// It may be null, and then the system resolver takes over.
awaitable<Result<IpAddr>> TunnelResolve(std::string host) {
  component::dialer::ResolverPtr active = component::resolver::DefaultResolver();
  co_return co_await tunnel::ResolveIPWithResolver(Context::Background(), host, active);
}

TEST_F(DnsFacade, TheTunnelResolvesThroughTheActiveResolverElseTheSystemOne) {
  EXPECT_EQ(Await(TunnelResolve("sys.example"))->String(), "192.0.2.50");
  DnsResponder conf;
  conf.Set("sys.example.", {.a = {"192.0.2.61"}});
  Config c;
  c.NameServer = {UDP(conf.Addr())};
  component::resolver::SetDefaultResolver(NewResolver(c));
  EXPECT_EQ(Await(TunnelResolve("sys.example"))->String(), "192.0.2.61");
  // Cleared because the responder it asks ends with this test.
  component::resolver::SetDefaultResolver(nullptr);
}

TEST_F(DnsFacade, OneRandomAddressPrefersIPv4) {
  hosts_->entries["mix.example"] = {*IpAddr::Parse("2001:db8::1"), IpAddr::V4(192, 0, 2, 1), IpAddr::V4(192, 0, 2, 2)};
  // The choice is random, so one draw proves little. If the IPv6 address were one of three equal
  // choices, 20 draws would all miss it only about 3 times in 10,000.
  for (int i = 0; i < 20; ++i) EXPECT_TRUE(Await(One("mix.example", nullptr))->Is4());
  hosts_->entries["empty.example"] = {};
}

awaitable<Result<Msg>> Serve(Msg q) { co_return co_await ServeMsg(Context::Background(), q); }

TEST(DnsFacadeSwitches, ServeMsgWithoutAndWithAService) {
  // With no service set, the call gives an error and not an empty reply.
  auto none = Await(Serve(Query("s.example.", TypeA)));
  ASSERT_FALSE(none.ok());
  EXPECT_EQ(none.error().Message(), "couldn't find ip");
  struct Empty final : Service {
    // The smallest possible service: it turns the query into a reply with no records, enough to
    // see that ServeMsg was passed on to it.
    awaitable<Result<Msg>> ServeMsg(ContextPtr, const Msg& q) override { co_return handleMsgWithEmptyAnswer(q); }
  };
  component::resolver::SetDefaultService(std::make_shared<Empty>());
  auto got = Await(Serve(Query("s.example.", TypeA)));
  // Reset before the assertions, so a failing one can't leave the service in place for other
  // tests.
  component::resolver::SetDefaultService(nullptr);
  ASSERT_TRUE(got.ok());
  EXPECT_TRUE(got->Response());
}

TEST(DnsFacadeSwitches, IP4PAndTheSystemHostsSwitch) {
  component::dialer::SetHostLookup(std::make_shared<FacadeLookup>());
  component::resolver::SetIP4PEnable(true);
  // The port stands in bytes 10 and 11 and the IPv4 address in the last four: 0x1f90 is 31 * 256 +
  // 144 = 8080, and 10, 0, 0, 1 gives 10.0.0.1. The port found this way replaces the "443" passed
  // in.
  std::array<uint8_t, 16> b{0x20, 0x01, 0, 0, 0, 0, 0, 0, 0, 0, 0x1f, 0x90, 10, 0, 0, 1};
  auto [ip, port] = component::dialer::LookupIP4P(IpAddr::V6(b), "443");
  EXPECT_EQ(ip.String(), "10.0.0.1");
  EXPECT_EQ(port, "8080");
  auto [v4, p4] = component::dialer::LookupIP4P(IpAddr::V4(32, 1, 0, 0), "443");
  EXPECT_EQ(v4.String(), "32.1.0.0");
  EXPECT_EQ(p4, "443");
  component::resolver::SetIP4PEnable(false);
  // The same address with the switch off stays IPv6, so nothing is read out of it.
  auto [off, poff] = component::dialer::LookupIP4P(IpAddr::V6(b), "443");
  EXPECT_TRUE(off.Is6());
  component::dialer::SetHostLookup(nullptr);
  for (auto v : {"1", "t", "T", "TRUE", "true", "True"}) EXPECT_TRUE(ParseBoolEnv(v)) << v;
  // Only the spellings in the line above count as true; "yes" and "on" are false like any other
  // text, and so is a null pointer, which is what getenv gives for an unset variable.
  for (auto v : {"yes", "0", "", "on"}) EXPECT_FALSE(ParseBoolEnv(v)) << v;
  EXPECT_FALSE(ParseBoolEnv(nullptr));
  EXPECT_FALSE(component::resolver::UseSystemHosts());
}

}  // namespace
}  // namespace krav::dns

namespace krav::dns {
namespace {

// A server list the test can change between reads, with a count of how often it was read. Both are
// written under the lock, as Read may be called from another thread.
struct ListedServers final : SystemServers {
  std::mutex mu;
  std::vector<std::string> list;
  int reads = 0;
  Result<std::vector<std::string>> Read() override {
    std::lock_guard l(mu);
    ++reads;
    return list;
  }
};

TEST(DnsSystemClient, RefreshesEvery300SecondsAndLeavesOutServersNoLongerListed) {
  auto servers = std::make_shared<ListedServers>();
  servers->list = {"192.0.2.1", "192.0.2.2"};
  FakeClock clock;
  systemClient c(servers, {}, clock.Func());
  auto first = c.getDnsClients();
  ASSERT_TRUE(first.ok());
  EXPECT_EQ(first->size(), 2u);
  EXPECT_EQ(servers->reads, 1);
  // One second short of the 300, so the list is not read again and the count stays at 1.
  clock.Advance(299);
  (void)c.getDnsClients();
  EXPECT_EQ(servers->reads, 1);  // not yet due
  {
    std::lock_guard l(servers->mu);
    servers->list = {"192.0.2.1"};
  }
  // 299 + 2 = 301 s since the first read, so this call reads the list again and finds one server
  // fewer.
  clock.Advance(2);
  auto second = c.getDnsClients();
  ASSERT_TRUE(second.ok());
  ASSERT_EQ(second->size(), 1u);  // left out at the first refresh without it
  EXPECT_EQ((*second)[0]->Address(), "udp://192.0.2.1:53");
  // Back in the list: in use again at once.
  {
    std::lock_guard l(servers->mu);
    servers->list = {"192.0.2.1", "192.0.2.2"};
  }
  // Time counts from the last refresh, so it takes another 301 s before the returned server is
  // noticed.
  clock.Advance(301);
  EXPECT_EQ(c.getDnsClients()->size(), 2u);
  EXPECT_EQ(c.Address(), "system(udp://192.0.2.1:53,udp://192.0.2.2:53)");
  // Nothing listed any more: no list and no error; the default list is shown
  // only when there is one.
  {
    std::lock_guard l(servers->mu);
    servers->list = {};
  }
  clock.Advance(301);
  auto none = c.getDnsClients();
  ASSERT_TRUE(none.ok());
  // An empty list counts as a successful read: the clients used before are dropped and don't stay
  // on as a substitute.
  EXPECT_TRUE(none->empty());
  EXPECT_EQ(c.Address(), "system()");
}

}  // namespace
}  // namespace krav::dns

namespace krav::dns {
namespace {

// Looks up n names in turn and counts the successes. With n = 40 it goes round five names, clears
// the cache at i = 0, 7, 14, 21, 28 and 35, and resets the connections at 0, 11, 22 and 33, while
// other bursts are in the middle of their own look-ups.
awaitable<int> Burst(std::shared_ptr<Resolvers> set, int n) {
  int ok = 0;
  for (int i = 0; i < n; ++i) {
    auto name = "n" + std::to_string(i % 5) + ".stress.example";
    auto r = co_await set->LookupIPv4(Context::Background(), name);
    ok += r.ok();
    if (i % 7 == 0) set->ClearCache();
    if (i % 11 == 0) set->ResetConnection();
  }
  co_return ok;
}

TEST(DnsResolverStress, ConcurrentQuestionsWithClearsAndResets) {
  DnsResponder r;
  for (int i = 0; i < 5; ++i) r.Set("n" + std::to_string(i) + ".stress.example.", {.a = {"192.0.2.1"}});
  Config c;
  // The same responder over UDP and TCP, so a reset meets both kinds of client.
  c.NameServer = {UDP(r.Addr()), TCP(r.Addr())};
  c.CacheAlgorithm = "arc";
  // Smaller than the five names in use, so entries are also pushed out all the time, on top of the
  // clears.
  c.CacheMaxSize = 3;
  auto set = NewResolver(c);
  std::vector<std::future<int>> all;
  for (int t = 0; t < 8; ++t) all.push_back(testsupport::Start(Burst(set, 40)));
  // Eight bursts of 40 make 320 look-ups, and each must succeed: a clear or a reset by one caller
  // may cost another some time, but not its answer.
  for (auto& f : all) EXPECT_EQ(testsupport::Get(f), 40);
}

}  // namespace
}  // namespace krav::dns
