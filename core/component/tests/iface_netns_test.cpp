/*
 * Checks how addresses are classified, how an interface picks one of its addresses for a
 * destination, and how lookups by name or address are answered from a cached snapshot. The first
 * two tests are pure and work on literal or hand-built values. The cache test builds its own links
 * in a new network namespace, so its results do not depend on the host. Because lookups keep using
 * the snapshot until FlushCache, each change to the links must be followed by a flush before it
 * can be seen. The stress test uses the host's loopback interface and races lookups against
 * flushes.
 */
#include "component/iface/iface.hpp"

#include <gtest/gtest.h>

#include "testing/netns.hpp"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include <net/if.h>
#include <sched.h>
#include <unistd.h>

namespace krav::component::iface {
namespace {

// The parse result is dereferenced unchecked, so pass only valid address literals.
IpAddr Ip(std::string_view text) { return *IpAddr::Parse(text); }

IpPrefix P(std::string_view text) { return *IpPrefix::Parse(text); }

using krav::testsupport::AddLink;
using krav::testsupport::RunInNewNetns;
using krav::testsupport::Sh;

TEST(IfaceAddressClass, GlobalUnicast) {
  struct Case {
    const char* ip;
    bool global;
  };
  const Case cases[] = {
      {"8.8.8.8", true},       {"192.168.1.2", true},      {"2001:db8::1", true},
      {"::ffff:8.8.8.8", true}, {"127.0.0.1", false},      {"::1", false},
      {"0.0.0.0", false},      {"::", false},               {"169.254.1.1", false},
      {"fe80::1", false},      {"224.0.0.1", false},        {"ff02::1", false},
      {"239.1.1.1", false},    {"255.255.255.255", false},
  };
  for (const Case& c : cases) EXPECT_EQ(IsGlobalUnicast(Ip(c.ip)), c.global) << c.ip;
}

TEST(IfacePick, ChoosesByDestinationThenFirstNonLinkLocal) {
  struct Case {
    std::vector<const char*> addrs;
    bool v4;
    const char* destination;  // "" for none
    const char* want;         // "" for "addr not found"
  };
  const Case cases[] = {
      {{"fe80::1/64", "2001:db8::2/64"}, false, "", "2001:db8::2/64"},
      {{"fe80::1/64", "2001:db8::2/64"}, false, "fe80::5", "fe80::1/64"},
      {{"fe80::1/64", "2001:db8::2/64"}, false, "2001:db9::1", "2001:db8::2/64"},
      {{"fe80::1/64", "2001:db8::2/64"}, true, "", ""},
      {{"192.168.1.2/24", "10.0.0.2/8"}, true, "192.168.1.9", "192.168.1.2/24"},
      {{"192.168.1.2/24", "10.0.0.2/8"}, true, "10.3.3.3", "10.0.0.2/8"},
      {{"192.168.1.2/24", "10.0.0.2/8"}, true, "1.1.1.1", "192.168.1.2/24"},
      {{"169.254.1.1/16", "10.0.0.2/8"}, true, "", "10.0.0.2/8"},
      {{"169.254.1.1/16"}, true, "169.254.3.3", "169.254.1.1/16"},
      {{"169.254.1.1/16"}, true, "", ""},
      {{"10.0.0.2/8"}, false, "", ""},
  };
  for (const Case& c : cases) {
    Interface i;
    for (const char* a : c.addrs) i.Addresses.push_back(P(a));
    // A default IpAddr means that no destination is known, which leaves just the fallback rule.
    IpAddr dst = *c.destination ? Ip(c.destination) : IpAddr();
    auto got = c.v4 ? i.PickIPv4Addr(dst) : i.PickIPv6Addr(dst);
    std::string where = std::string(c.v4 ? "v4 " : "v6 ") + c.destination;
    if (*c.want == '\0') {
      ASSERT_FALSE(got.ok()) << where;
      EXPECT_EQ(got.error().Message(), "addr not found") << where;
      EXPECT_TRUE(got.error().Is(ErrAddrNotFound()));
    } else {
      ASSERT_TRUE(got.ok()) << where;
      EXPECT_EQ(got->String(), c.want) << where;
    }
  }
}

TEST(IfaceCache, ReadsTheNamespacesInterfaces) {
  KRAV_SKIP_WITHOUT_NETNS();
  std::string why = RunInNewNetns([] {
    ASSERT_TRUE(Sh("ip link set lo up"));
    ASSERT_TRUE(AddLink("d0"));
    ASSERT_TRUE(Sh("ip link set d0 mtu 1400 address 02:00:00:00:00:01"));
    ASSERT_TRUE(Sh("ip addr add 10.0.0.2/24 dev d0"));
    // With nodad the address skips duplicate address detection, so it is usable at once and the
    // test need not wait.
    ASSERT_TRUE(Sh("ip addr add 2001:db8::2/64 dev d0 nodad"));
    ASSERT_TRUE(Sh("ip link set d0 up"));
    ASSERT_TRUE(AddLink("d1"));
    ASSERT_TRUE(Sh("ip addr add 10.9.0.2/24 dev d1"));  // stays down
    // Drops a snapshot that may have been taken earlier in the process, which would describe other
    // interfaces than the ones just made.
    FlushCache();

    auto d0 = ResolveInterface("d0");
    ASSERT_TRUE(d0.ok()) << d0.error().Message();
    EXPECT_EQ((*d0)->Index, static_cast<int64_t>(::if_nametoindex("d0")));
    EXPECT_EQ((*d0)->MTU, 1400);
    EXPECT_EQ((*d0)->HardwareAddr, (std::vector<uint8_t>{2, 0, 0, 0, 0, 1}));
    EXPECT_TRUE((*d0)->Up());
    std::vector<std::string> addrs;
    for (const IpPrefix& p : (*d0)->Addresses) addrs.push_back(p.String());
    // The list is searched, not compared as a whole, since the kernel may add a link-local address
    // of its own once d0 is up.
    EXPECT_NE(std::find(addrs.begin(), addrs.end(), "10.0.0.2/24"), addrs.end());
    EXPECT_NE(std::find(addrs.begin(), addrs.end(), "2001:db8::2/64"), addrs.end());

    auto missing = ResolveInterface("d9");
    ASSERT_FALSE(missing.ok());
    EXPECT_EQ(missing.error().Message(), "interface not found");
    EXPECT_TRUE(missing.error().Is(ErrIfaceNotFound()));

    // Owned and routed addresses.
    struct Case {
      const char* ip;
      bool local;
      const char* owner;  // "" for "interface not found"
    };
    const Case cases[] = {
        {"10.0.0.2", true, "d0"},      {"10.0.0.77", false, "d0"},  {"2001:db8::2", true, "d0"},
        {"2001:db8::99", false, "d0"}, {"127.0.0.1", true, "lo"},  {"192.0.2.1", false, ""},
        {"10.9.0.2", false, ""},  // d1 is down: its addresses are unknown
    };
    for (const Case& c : cases) {
      auto local = IsLocalIp(Ip(c.ip));
      ASSERT_TRUE(local.ok());
      EXPECT_EQ(*local, c.local) << c.ip;
      auto owner = ResolveInterfaceByAddr(Ip(c.ip));
      if (*c.owner) {
        ASSERT_TRUE(owner.ok()) << c.ip;
        EXPECT_EQ((*owner)->Name, c.owner) << c.ip;
      } else {
        ASSERT_FALSE(owner.ok()) << c.ip;
        EXPECT_EQ(owner.error().Message(), "interface not found");
      }
    }

    // A down interface is still known by name.
    auto d1 = ResolveInterface("d1");
    ASSERT_TRUE(d1.ok());
    EXPECT_FALSE((*d1)->Up());
    auto all = Interfaces();
    ASSERT_TRUE(all.ok());
    for (const char* name : {"lo", "d0", "d1"}) EXPECT_EQ((*all)->count(name), 1u) << name;

    // The snapshot is reused until flushed.
    ASSERT_TRUE(Sh("ip addr add 10.5.0.2/16 dev d0"));
    // The kernel already has the address, but the answer still comes from the snapshot taken
    // before it was added.
    EXPECT_FALSE(*IsLocalIp(Ip("10.5.0.2")));
    FlushCache();
    EXPECT_TRUE(*IsLocalIp(Ip("10.5.0.2")));
  });
  // An ASSERT inside the lambda leaves only the lambda, so failures in there have to be picked up
  // from the returned text.
  EXPECT_EQ(why, "");
  FlushCache();  // leave no namespace snapshot behind for other tests
}

// Eight threads do 200 rounds each, and thread 0 flushes on every tenth round, 20 times in all, so
// snapshots are rebuilt while other threads read them. Failures are counted in an atomic and
// judged once after the joins.
TEST(IfaceCacheStress, ConcurrentQueriesAndFlushes) {
  FlushCache();
  std::atomic<int> failures{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([t, &failures] {
      for (int i = 0; i < 200; ++i) {
        if (t == 0 && i % 10 == 0) FlushCache();
        auto lo = ResolveInterface("lo");
        if (!lo.ok() || (*lo)->Name != "lo") ++failures;
        auto local = IsLocalIp(Ip("127.0.0.1"));
        if (!local.ok() || !*local) ++failures;
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(failures.load(), 0);
}

}  // namespace
}  // namespace krav::component::iface
