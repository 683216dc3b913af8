/*
 * Checks the DNS cache and the message helpers around it with hand-built queries and replies,
 * without a network. The storing tests send a reply through putMsgToCache and read it back with
 * getMsgFromCache, on a fake clock, so expiry times can be compared exactly. The TTL tests then
 * apply the remaining lifetime to a reply's records, a step the cache read leaves to its caller.
 * The LRU and ARC tests drive the two stores directly with empty values, since only the order of
 * reads and writes decides what is evicted. The last tests cover address extraction, empty replies
 * and query ids.
 */
#include "dns/cache.hpp"
#include "dns/msg.hpp"
#include "dns/tests/dns_testing.hpp"
#include "testing/log.hpp"

#include <gtest/gtest.h>
#include <ldns/ldns.h>

#include <set>

namespace krav::dns {
namespace {

using namespace testing;

TEST(DnsCache, WhatIsStoredAndForHowLong) {
  struct Case {
    const char* what;
    std::string name;
    uint16_t qtype;
    std::vector<std::string> answer;
    int rcode;
    bool stored;
    int64_t ttl;  // seconds until expiry when stored
  };
  // The two ACME rows differ in record type, so neither the name alone nor TXT alone may decide.
  // The SERVFAIL row (rcode 2) carries a 3600 s record to show that the fixed 5 s wins over the
  // record's TTL.
  const std::vector<Case> cases = {
      {"TTL 0 records", "zero.example.", TypeA, {"zero.example. 0 IN A 192.0.2.1"}, 0, false, 0},
      {"no records", "empty.example.", TypeA, {}, 0, false, 0},
      {"SERVFAIL keeps 5 s", "fail.example.", TypeA, {"fail.example. 3600 IN A 192.0.2.1"}, 2, true, 5},
      {"the lowest TTL", "low.example.", TypeA,
       {"low.example. 300 IN A 192.0.2.1", "low.example. 30 IN A 192.0.2.2"}, 0, true, 30},
      {"ACME TXT never", "_acme-challenge.x.example.", TypeTXT,
       {"_acme-challenge.x.example. 60 IN TXT \"t\""}, 0, false, 0},
      {"the ACME name with type A", "_acme-challenge.x.example.", TypeA,
       {"_acme-challenge.x.example. 60 IN A 192.0.2.9"}, 0, true, 60},
  };
  FakeClock clock;
  for (const auto& c : cases) {
    // A fresh cache for each case, so a hit can only come from this case's own put.
    auto cache = newCache("", 0, clock.Func());
    auto q = Query(c.name, c.qtype);
    auto r = Reply(q, c.answer, {}, {}, c.rcode);
    putMsgToCache(*cache, q.FirstQuestion(), r, clock.Func());
    auto [got, expires, found] = getMsgFromCache(*cache, q.FirstQuestion());
    EXPECT_EQ(found, c.stored) << c.what;
    if (found) EXPECT_EQ(expires - clock.Func()(), std::chrono::seconds(c.ttl)) << c.what;
  }
}

TEST(DnsCache, TheOptRecordNeverReachesTheCacheAndTtlsAreLoweredPerSection) {
  FakeClock clock;
  auto cache = newCache("", 0, clock.Func());
  auto q = Query("sec.example.", TypeA);
  auto r = Reply(q, {"sec.example. 60 IN A 192.0.2.1"}, {"example. 3600 IN NS ns.example."},
                 {"ns.example. 3600 IN A 192.0.2.53"});
  // The subnet option gives the reply an OPT record; without it the HasEDNS check after the read
  // would pass for nothing.
  ASSERT_TRUE(setEdns0Subnet(r, *IpPrefix::Parse("192.0.2.0/24"), false));
  ASSERT_TRUE(r.HasEDNS());
  putMsgToCache(*cache, q.FirstQuestion(), r, clock.Func());
  clock.Advance(20);
  auto [got, expires, found] = getMsgFromCache(*cache, q.FirstQuestion());
  ASSERT_TRUE(found);
  EXPECT_FALSE(got.HasEDNS());
  // The lowest TTL, 60, sets the expiry, and 20 s have passed, so 40 is handed on. Each section is
  // lowered by its own minimum: the 3600 s records also end at 40, not at 3580.
  updateMsgTTL(got, uint32_t(std::chrono::floor<std::chrono::seconds>(expires - clock.Func()()).count()));
  EXPECT_EQ(got.RecordTTL(Section::Answer, 0), 40u);
  EXPECT_EQ(got.RecordTTL(Section::Authority, 0), 40u);
  EXPECT_EQ(got.RecordTTL(Section::Additional, 0), 40u);
  // The stored entry is a private copy: changing the read one changes nothing.
  setMsgTTL(got, 1);
  auto [again, e2, f2] = getMsgFromCache(*cache, q.FirstQuestion());
  // Still 60 rather than 40: the entry keeps its original TTLs, and ageing happens on the copy
  // that was read.
  EXPECT_EQ(again.RecordTTL(Section::Answer, 0), 60u);
}

TEST(DnsCache, TtlArithmeticNeverGrowsAndKeepsOptFields) {
  auto q = Query("t.example.", TypeA);
  auto r = Reply(q, {"t.example. 100 IN A 192.0.2.1", "t.example. 50 IN A 192.0.2.2"});
  updateMsgTTL(r, 500);  // more left than the lowest TTL: unchanged
  EXPECT_EQ(r.RecordTTL(Section::Answer, 0), 100u);
  EXPECT_EQ(r.RecordTTL(Section::Answer, 1), 50u);
  // The lowest TTL, 50, must become 10, so 40 is taken from every record: 100 becomes 60 and 50
  // becomes 10.
  updateMsgTTL(r, 10);
  EXPECT_EQ(r.RecordTTL(Section::Answer, 0), 60u);
  EXPECT_EQ(r.RecordTTL(Section::Answer, 1), 10u);
  updateMsgTTL(r, 0);  // at least 1
  EXPECT_EQ(r.RecordTTL(Section::Answer, 1), 1u);
  ldns_pkt_set_edns_version(r.raw(), 0);
  ASSERT_TRUE(setEdns0Subnet(r, *IpPrefix::Parse("192.0.2.0/24"), false));
  // In an OPT record the TTL field holds the extended rcode, version and flags, so setting TTLs
  // must leave it alone.
  setMsgTTL(r, 7);
  EXPECT_EQ(r.RecordTTL(Section::Answer, 0), 7u);
  EXPECT_TRUE(r.HasEDNS());
  EXPECT_EQ(ednsOptionCount(r), 1u);
}

TEST(DnsCache, AlgorithmChoice) {
  EXPECT_TRUE(std::dynamic_pointer_cast<ARC>(newCache("arc", 0, nullptr)));
  // The name is matched by case: "ARC" falls back to LRU, as the empty name does.
  EXPECT_TRUE(std::dynamic_pointer_cast<LRUCache>(newCache("ARC", 0, nullptr)));
  EXPECT_TRUE(std::dynamic_pointer_cast<LRUCache>(newCache("", 0, nullptr)));
  EXPECT_TRUE(std::dynamic_pointer_cast<LRUCache>(newCache("lru", 10, nullptr)));
}

TEST(DnsCache, LruEvictsTheLeastRecentlyUsedAndServesExpiredEntries) {
  FakeClock clock;
  LRUCache c(2, clock.Func());
  auto v = std::make_shared<const std::vector<uint8_t>>();
  auto past = clock.Func()() - std::chrono::seconds(10);
  c.SetWithExpire("k1", v, past);
  c.SetWithExpire("k2", v, past);
  // This read also makes k1 the most recently used, so k3 pushes out k2 from the two places
  // although k1 is older.
  EXPECT_TRUE(std::get<2>(c.GetWithExpire("k1")));  // expired, still served
  c.SetWithExpire("k3", v, past);
  EXPECT_FALSE(std::get<2>(c.GetWithExpire("k2")));
  EXPECT_TRUE(std::get<2>(c.GetWithExpire("k1")));
}

TEST(DnsCache, ArcSteps) {
  using L = ARC::ListId;
  auto v = std::make_shared<const std::vector<uint8_t>>();
  WallTime t{};
  {
    ARC a(2);
    a.SetWithExpire("k1", v, t);
    a.SetWithExpire("k2", v, t);
    // T1 is full with keys seen once and there are no ghosts, so its oldest key, k1, is dropped
    // outright instead of moving to B1.
    a.SetWithExpire("k3", v, t);
    EXPECT_EQ(a.Where("k2"), L::T1);
    EXPECT_EQ(a.Where("k3"), L::T1);
    EXPECT_EQ(a.Where("k1"), L::None);  // gone from the map and the lists
    EXPECT_EQ(a.Len(L::None), 2u);
  }
  {
    ARC a(2);
    a.SetWithExpire("k1", v, t);
    // The hit moves k1 to T2. T1 then holds only k2 when k3 arrives, so k2 leaves its value behind
    // and stays as a ghost on B1.
    EXPECT_TRUE(std::get<2>(a.GetWithExpire("k1")));
    a.SetWithExpire("k2", v, t);
    a.SetWithExpire("k3", v, t);
    EXPECT_EQ(a.Where("k1"), L::T2);
    EXPECT_EQ(a.Where("k3"), L::T1);
    EXPECT_EQ(a.Where("k2"), L::B1);
    EXPECT_TRUE(a.IsGhost("k2"));
    // A ghost hit: a miss that adapts p and demotes t2's oldest.
    EXPECT_FALSE(std::get<2>(a.GetWithExpire("k2")));
    // A hit on B1 raises p, the target size of T1, from 0 to 1. T1 holds just k3, which is not
    // above that target, so T2 gives up k1 to B2.
    EXPECT_EQ(a.P(), 1);
    EXPECT_EQ(a.Where("k1"), L::B2);
    EXPECT_TRUE(a.IsGhost("k1"));
    EXPECT_EQ(a.Where("k2"), L::T2);
    // The lookup has moved k2 to T2 but has no value to give it; it stays a ghost until the next
    // set fills it.
    EXPECT_TRUE(a.IsGhost("k2"));
    a.SetWithExpire("k2", v, t);
    EXPECT_EQ(a.Where("k2"), L::T2);
    EXPECT_FALSE(a.IsGhost("k2"));
    EXPECT_TRUE(std::get<2>(a.GetWithExpire("k2")));
  }
  {
    // replace with nothing on t2: t1's oldest becomes the ghost, so the
    // cache keeps its bound (c = 2: never more than 2 live values).
    ARC a(2);
    a.SetWithExpire("k1", v, t);
    a.SetWithExpire("k2", v, t);
    a.SetWithExpire("k3", v, t);  // k1 dropped
    EXPECT_FALSE(std::get<2>(a.GetWithExpire("k1")));
    a.SetWithExpire("k1", v, t);
    size_t live = 0;
    // A ghost is on a list but holds no value, so both checks are needed to count live entries.
    for (auto k : {"k1", "k2", "k3"}) live += a.Where(k) != L::None && !a.IsGhost(k);
    EXPECT_LE(live, 2u);
    a.Clear();
    EXPECT_EQ(a.Len(L::None), 0u);
    EXPECT_EQ(a.P(), 0);
  }
}

TEST(DnsMsg, AddressesEmptyAnswersAndLogText) {
  auto q = Query("m.example.", TypeA);
  auto r = Reply(q, {"m.example. 60 IN CNAME n.example.", "n.example. 60 IN A 192.0.2.1",
                     "n.example. 60 IN AAAA ::ffff:192.0.2.2", "n.example. 60 IN AAAA 2001:db8::1"});
  auto ips = msgToIP(r);
  // Four records give three addresses: the CNAME has none, and the IPv4-mapped AAAA comes out as
  // plain IPv4.
  ASSERT_EQ(ips.size(), 3u);
  EXPECT_EQ(ips[0].String(), "192.0.2.1");
  EXPECT_EQ(ips[1].String(), "192.0.2.2");
  EXPECT_EQ(ips[2].String(), "2001:db8::1");
  EXPECT_EQ(msgToLogString(r), "[192.0.2.1 192.0.2.2 2001:db8::1] A");
  auto empty = handleMsgWithEmptyAnswer(q);
  EXPECT_EQ(empty.Id(), q.Id());
  EXPECT_TRUE(empty.Response());
  EXPECT_EQ(empty.Rcode(), 0);
  EXPECT_EQ(empty.Count(Section::Answer), 0u);
  EXPECT_EQ(empty.FirstQuestion().Name, "m.example.");
  EXPECT_TRUE(isIPRequest(q.FirstQuestion()));
  EXPECT_FALSE(isIPRequest(Query("m.example.", TypeTXT).FirstQuestion()));
  // The key keeps the name's case.
  EXPECT_NE(Query("M.example.", TypeA).FirstQuestion().String(), q.FirstQuestion().String());
}

TEST(DnsMsg, QueriesCarryRandomIds) {
  std::set<uint16_t> ids;
  for (int i = 0; i < 64; ++i) ids.insert(Query("r.example.", TypeA).Id());
  // Among 65536 ids, 64 random draws rarely repeat, so the loose bound does not fail by chance but
  // still catches constant or barely varying ids.
  EXPECT_GT(ids.size(), 32u);
}

}  // namespace
}  // namespace krav::dns
