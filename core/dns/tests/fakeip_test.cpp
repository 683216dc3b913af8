/*
 * Exercises the fake-IP pool, the skip filter, the enhancer on top of them and the hosts file
 * reader. A pool hands out addresses in order from its range and answers the reverse question, and
 * the tests pin exact addresses, so the order of the Lookup calls within a test matters. Pools
 * live in memory except in the restart test, which keeps them in a cache file inside a temporary
 * directory. The enhancer tests wrap such pools and check how the DNS mode decides between pool,
 * mapping table and no answer. The hosts tests cover the text rules first, then the timed
 * re-reading of a changed file.
 */
#include "dns/enhancer.hpp"
#include "dns/fakeip.hpp"
#include "dns/hosts_file.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <unistd.h>

namespace krav::dns {
namespace {

// Dereferences the parse result unchecked, so pass valid literals only; the same holds for
// prefix().
IpAddr ip(const char* t) { return *IpAddr::Parse(t); }
IpPrefix prefix(const char* t) { return *IpPrefix::Parse(t); }

// The false and the null cache file keep the pool in memory. On failure the helper records the
// error and returns null, which the callers dereference without a check.
fakeip::PoolPtr memoryPool(const char* range, int size = 1000) {
  auto p = fakeip::New({prefix(range), size, false, nullptr});
  EXPECT_TRUE(p.ok());
  return p.ok() ? *p : nullptr;
}

// Process id plus a per-process counter keeps directories apart, both between parallel test runs
// and between two instances in one run.
struct TempDir {
  std::filesystem::path path;
  TempDir() {
    path = std::filesystem::temp_directory_path() / ("krav-fakeip-" + std::to_string(::getpid()) + "-" +
                                                     std::to_string(counter()++));
    std::filesystem::create_directories(path);
  }
  // Deletes the whole tree, so declare a TempDir before whatever uses files in it; it is then
  // destroyed last.
  ~TempDir() { std::filesystem::remove_all(path); }
  static int& counter() {
    static int c = 0;
    return c;
  }
};

TEST(FakeIPPool, SixteenHandsOutFromFourAndKeepsCase) {
  // The prefix is written with host bits set. The first name still gets .4, while .1 is the
  // gateway and .255.255 the broadcast address.
  auto pool = memoryPool("198.18.0.1/16");
  EXPECT_EQ(pool->Lookup("a.example"), ip("198.18.0.4"));
  EXPECT_EQ(pool->Lookup("b.example"), ip("198.18.0.5"));
  EXPECT_EQ(pool->Lookup("c.example"), ip("198.18.0.6"));
  // Another spelling of the first name gets the first address again, so names are compared without
  // regard to case.
  EXPECT_EQ(pool->Lookup("A.Example"), ip("198.18.0.4"));
  EXPECT_EQ(pool->Gateway(), ip("198.18.0.1"));
  EXPECT_EQ(pool->Broadcast(), ip("198.18.255.255"));
  EXPECT_EQ(pool->LookBack(ip("198.18.0.5")).value_or(""), "b.example");
}

TEST(FakeIPPool, TwentyNineWrapsAndTakesBack) {
  // A /29 spans .0 to .7. Handing out starts at .4 and .7 is the broadcast address, which leaves
  // .4, .5 and .6 for names.
  auto pool = memoryPool("198.18.0.0/29");
  EXPECT_EQ(pool->Lookup("one"), ip("198.18.0.4"));
  EXPECT_EQ(pool->Lookup("two"), ip("198.18.0.5"));
  EXPECT_EQ(pool->Lookup("three"), ip("198.18.0.6"));
  // The fourth name wraps round to .4 and takes it from "one"; the reverse lookup must then give
  // the new holder.
  EXPECT_EQ(pool->Lookup("four"), ip("198.18.0.4"));
  EXPECT_EQ(pool->LookBack(ip("198.18.0.4")).value_or(""), "four");
  // "one" lost its address and gets the next one.
  EXPECT_EQ(pool->Lookup("one"), ip("198.18.0.5"));
}

TEST(FakeIPPool, RangesTooSmallAreRefused) {
  // A /30 ends at .3, below the first address that could be handed out, and the longer prefixes
  // are smaller still.
  for (const char* r : {"198.18.0.0/30", "198.18.0.0/31", "198.18.0.0/32", "fc00::/127"}) {
    auto p = fakeip::New({prefix(r), 1000, false, nullptr});
    ASSERT_FALSE(p.ok()) << r;
    EXPECT_EQ(p.error().Message(), "ipnet don't have valid ip");
  }
  // A default-constructed prefix is refused as well, while an IPv6 /120 is large enough.
  EXPECT_FALSE(fakeip::New({IpPrefix(), 1000, false, nullptr}).ok());
  EXPECT_TRUE(fakeip::New({prefix("fc00::/120"), 1000, false, nullptr}).ok());
}

TEST(FakeIPPool, MemoryStoreEvictsBeyondItsSize) {
  auto pool = memoryPool("198.18.0.1/16");
  for (int i = 0; i < 1001; ++i) pool->Lookup("n" + std::to_string(i) + ".example");
  EXPECT_FALSE(pool->LookBack(ip("198.18.0.4")).has_value());
  // The earliest name is gone: it gets a fresh address.
  EXPECT_EQ(pool->Lookup("n0.example"), ip("198.18.3.237"));
  // n1000 is still stored and keeps its address, although n0 was added again after it.
  EXPECT_EQ(pool->Lookup("n1000.example"), ip("198.18.3.236"));
}

TEST(FakeIPPool, FlushStartsAgain) {
  auto pool = memoryPool("198.18.0.1/16");
  pool->Lookup("a");
  pool->Lookup("b");
  ASSERT_TRUE(pool->FlushFakeIP().ok());
  EXPECT_FALSE(pool->Exist(ip("198.18.0.4")));
  // The flush resets the position as well as the entries; otherwise "c" would get .6.
  EXPECT_EQ(pool->Lookup("c"), ip("198.18.0.4"));
}

TEST(FakeIPPool, CacheFileKeepsPositionAcrossRestartAndDropsOnNewRange) {
  TempDir dir;
  const auto db = (dir.path / "cache.db").string();
  {
    // The pool and the file handle live in a block of their own, so both are gone before the next
    // block opens the same path.
    auto file = component::cachefile::CacheFile::Open(db);
    auto pool = *fakeip::New({prefix("198.18.0.1/16"), 1000, true, file});
    EXPECT_EQ(pool->Lookup("a.example"), ip("198.18.0.4"));
    EXPECT_EQ(pool->Lookup("b.example"), ip("198.18.0.5"));
    // Saves the position while the file is still open. The next block relies on it to go on after
    // .5.
    pool->StoreState();
    ASSERT_TRUE(file->Close().ok());
  }
  {
    auto file = component::cachefile::CacheFile::Open(db);
    auto pool = *fakeip::New({prefix("198.18.0.1/16"), 1000, true, file});
    EXPECT_EQ(pool->Lookup("a.example"), ip("198.18.0.4"));
    // .6 shows that the position was restored; a pool starting afresh would be back at .4.
    EXPECT_EQ(pool->Lookup("c.example"), ip("198.18.0.6"));
    pool->StoreState();
    ASSERT_TRUE(file->Close().ok());
  }
  {
    auto file = component::cachefile::CacheFile::Open(db);
    auto pool = *fakeip::New({prefix("10.10.0.0/16"), 1000, true, file});
    EXPECT_FALSE(pool->LookBack(ip("198.18.0.4")).has_value());
    EXPECT_EQ(pool->Lookup("a.example"), ip("10.10.0.4"));
    ASSERT_TRUE(file->Close().ok());
  }
}

TEST(FakeIPPool, StateKeysAreRecognised) {
  EXPECT_TRUE(fakeip::IsStateKey("key-offset-fake-ip"));
  // Case and one trailing dot are ignored, but the whole name must match, so a longer name with
  // the key as its first label is an ordinary name.
  EXPECT_TRUE(fakeip::IsStateKey("Key-Cycle-Fake-IP."));
  EXPECT_FALSE(fakeip::IsStateKey("key-offset-fake-ip.example"));
}

struct NameMatcher final : DomainMatcher {
  std::string suffix;
  explicit NameMatcher(std::string s) : suffix(std::move(s)) {}
  bool MatchDomain(std::string_view d) const override {
    // The added dot keeps the match on label borders: for "example.org", "a.example.org" matches
    // and "badexample.org" does not.
    return d == suffix || (d.size() > suffix.size() && d.ends_with("." + suffix));
  }
};

struct TargetRule final : Rule {
  std::string name, target;
  TargetRule(std::string n, std::string t) : name(std::move(n)), target(std::move(t)) {}
  std::string Adapter() const override { return target; }
  // The target is returned on a miss too; the boolean alone tells whether the rule applies.
  RuleMatch Match(Metadata& m, const RuleMatchHelper&) override { return {m.Host == name, target}; }
  std::string Payload() const override { return name; }
  std::vector<std::string> ProviderNames() const override { return {}; }
  ::krav::RuleType RuleType() const override { return ::krav::RuleType::Domain; }
};

TEST(FakeIPSkipper, ThreeModes) {
  fakeip::Skipper white;
  // In whitelist mode the listed names get fake addresses and the others are skipped. The
  // blacklist copy below has the same matcher and gives the opposite answers.
  white.Mode = FilterMode::WhiteList;
  white.Host.push_back(std::make_shared<NameMatcher>("example.org"));
  EXPECT_FALSE(white.ShouldSkipped("a.example.org"));
  EXPECT_TRUE(white.ShouldSkipped("example.net"));

  fakeip::Skipper black = white;
  black.Mode = FilterMode::BlackList;
  EXPECT_TRUE(black.ShouldSkipped("a.example.org"));
  EXPECT_FALSE(black.ShouldSkipped("example.net"));

  fakeip::Skipper rule;
  rule.Mode = FilterMode::Rule;
  rule.Rules.push_back(std::make_shared<TargetRule>("real.example", "real-ip"));
  rule.Rules.push_back(std::make_shared<TargetRule>("fake.example", "fake-ip"));
  // Same host as the rule before it with the opposite target: the first match decides, so this one
  // must have no effect. A name without a matching rule is not skipped.
  rule.Rules.push_back(std::make_shared<TargetRule>("fake.example", "real-ip"));
  EXPECT_TRUE(rule.ShouldSkipped("real.example"));
  EXPECT_FALSE(rule.ShouldSkipped("fake.example"));
  EXPECT_FALSE(rule.ShouldSkipped("other.example"));
}

TEST(Enhancer, ModesAndAddresses) {
  auto pool = memoryPool("198.18.0.1/16");
  auto pool6 = memoryPool("fc00::/64");
  // The TTL of 0 comes out as 1. pool6 is passed in but not kept, which is why fc00::5 is no fake
  // address further down.
  auto fake = NewEnhancer({false, DNSMode::FakeIP, pool, pool6, nullptr, 0, true});
  EXPECT_EQ(fake->fakeIPTTL, 1);
  EXPECT_EQ(fake->fakeIPPool6, nullptr);
  EXPECT_TRUE(fake->MappingEnabled());
  // No name holds .9 yet: the check goes by range, not by what was handed out. Gateway and
  // broadcast lie in the range but are excluded.
  EXPECT_TRUE(fake->IsFakeIP(ip("198.18.0.9")));
  EXPECT_FALSE(fake->IsFakeIP(ip("198.18.0.1")));
  EXPECT_FALSE(fake->IsFakeIP(ip("fc00::5")));
  EXPECT_FALSE(fake->IsFakeIP(ip("198.18.255.255")));
  EXPECT_TRUE(fake->IsFakeBroadcastIP(ip("198.18.255.255")));
  pool->Lookup("a.example");
  EXPECT_EQ(fake->FindHostByIP(ip("198.18.0.4")).value_or(""), "a.example");

  auto redir = NewEnhancer({true, DNSMode::RedirHost, nullptr, nullptr, nullptr, 5, false});
  EXPECT_TRUE(redir->MappingEnabled());
  EXPECT_FALSE(redir->IsFakeIP(ip("198.18.0.9")));
  // This mode has no pool; the reverse lookup reads the mapping table, filled by hand here.
  redir->mapping->Set(ip("10.0.0.1"), "b.example");
  EXPECT_EQ(redir->FindHostByIP(ip("10.0.0.1")).value_or(""), "b.example");

  auto normal = NewEnhancer({true, DNSMode::Normal, pool, nullptr, nullptr, 5, false});
  EXPECT_FALSE(normal->MappingEnabled());
  EXPECT_FALSE(normal->FindHostByIP(ip("198.18.0.4")).has_value());
}

TEST(Enhancer, ReloadKeepsOldAddresses) {
  auto old = NewEnhancer({false, DNSMode::FakeIP, memoryPool("198.18.0.1/16"), nullptr, nullptr, 1, false});
  old->fakeIPPool->Lookup("kept.example");
  auto fresh = NewEnhancer({false, DNSMode::FakeIP, memoryPool("198.18.0.1/16"), nullptr, nullptr, 1, false});
  fresh->PatchFrom(*old);
  // Asked before any Lookup on the fresh pool, so the name can only come from the old one. The
  // other way round proves nothing, as a first name gets .4 anyway.
  EXPECT_EQ(fresh->FindHostByIP(ip("198.18.0.4")).value_or(""), "kept.example");
  EXPECT_EQ(fresh->fakeIPPool->Lookup("kept.example"), ip("198.18.0.4"));
}

TEST(HostsFile, LineRules) {
  // Lines whose first field is no address, or which have no name, are skipped. Names are
  // lowercased, and those containing a dot get a trailing dot as key, while "alias" stays bare.
  auto t = parseHostsText(
      "127.0.0.1 localhost\n"
      "# comment\n"
      "10.0.0.1\tMy.Host.Example  alias # trailing\r\n"
      "bad 1.2.3.4\n"
      "10.0.0.2\n"
      "10.0.0.3 my.host.example");
  ASSERT_TRUE(t.contains("my.host.example."));
  EXPECT_EQ(t["my.host.example."].canonical, "my.host.example.");
  // A later line for the same name adds its address instead of replacing the earlier one.
  EXPECT_EQ(t["my.host.example."].addrs, (std::vector<std::string>{"10.0.0.1", "10.0.0.3"}));
  ASSERT_TRUE(t.contains("alias"));
  EXPECT_EQ(t["alias"].canonical, "my.host.example.");
  EXPECT_EQ(t.size(), 3u);
  // An overlong line ends the parse: entries before it stay, those after it are lost.
  std::string longLine(70000, 'a');
  auto cut = parseHostsText("10.0.0.1 first.example\n" + longLine + "\n10.0.0.2 after.example\n");
  EXPECT_TRUE(cut.contains("first.example."));
  EXPECT_FALSE(cut.contains("after.example."));
}

TEST(HostsFile, TrustsFiveSecondsThenRereadsAChangedFile) {
  TempDir dir;
  auto path = (dir.path / "hosts").string();
  { std::ofstream(path) << "10.0.0.1 MY.Host.Example alias\n"; }
  // The lambda holds a copy of the pointer, so advancing the shared value moves the clock of the
  // HostsFile without sleeping.
  auto now = std::make_shared<std::chrono::steady_clock::time_point>(std::chrono::steady_clock::now());
  HostsFile file(path, [now] { return *now; });
  auto hit = file.Lookup("my.host.EXAMPLE");
  ASSERT_TRUE(hit.has_value());
  EXPECT_EQ(hit->addrs, std::vector<std::string>{"10.0.0.1"});
  EXPECT_TRUE(file.Lookup("ALIAS").has_value());
  EXPECT_EQ(file.Parses(), 1);
  { std::ofstream(path, std::ios::app) << "10.0.0.2 second.example\n"; }
  // The file has changed, but no time has passed on the test clock, so the old table still answers
  // and the parse count stays at 1.
  EXPECT_FALSE(file.Lookup("second.example").has_value());
  EXPECT_EQ(file.Parses(), 1);
  *now += std::chrono::seconds(6);
  EXPECT_TRUE(file.Lookup("second.example").has_value());
  EXPECT_EQ(file.Parses(), 2);
  HostsFile missing((dir.path / "none").string());
  EXPECT_FALSE(missing.Lookup("alias").has_value());
}

}  // namespace
}  // namespace krav::dns
