// The TUN settings record: the manager's "unchanged" check sees every field
// and ignores the order of list members once both sides are sorted.
#include "listener/config/tun.hpp"
#include "listener/listener.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <string>
#include <vector>

namespace krav::listener::config {
namespace {

// Tests the two operations behind the question whether TUN settings have changed: Sort, which puts
// lists into a fixed order, and Equal, which compares them as they stand. Tests mostly start from
// Sample, alter a copy and compare, and the last one goes through ReCreateTun and GetTunConf. P
// reads a prefix from text and dereferences the result unchecked, so it is for valid literals
// only.
IpPrefix P(std::string_view text) { return *IpPrefix::Parse(text); }

// Several lists are out of order here, so that sorting has a visible effect. Others must not be
// empty: the table in EqualSeesEveryField calls pop_back on DNSHijack and RouteAddress, and clears
// LoopbackAddress, ExcludeSrcPort and IncludeAndroidUser, which would change nothing if they were
// empty already.
Tun Sample() {
  Tun t;
  t.Enable = true;
  t.Device = "utun3";
  t.DNSHijack = {"udp://any:53", "any:53"};
  t.RouteAddress = {P("10.0.0.0/8"), P("::/1"), P("10.0.0.0/7"), P("1.0.0.0/8")};
  t.LoopbackAddress = {*IpAddr::Parse("fd00::7"), *IpAddr::Parse("10.7.0.1")};
  t.IncludeUID = {1001, 1000};
  t.ExcludeSrcPort = {443, 22};
  t.IncludeAndroidUser = {10, 0};
  t.Inet4Address = {P("198.18.0.1/30")};
  return t;
}

TEST(TunSettings, SortGivesOneOrderForAnyPermutation) {
  Tun a = Sample();
  Tun b = Sample();
  std::reverse(b.DNSHijack.begin(), b.DNSHijack.end());
  std::reverse(b.RouteAddress.begin(), b.RouteAddress.end());
  std::reverse(b.IncludeUID.begin(), b.IncludeUID.end());
  // Equal does not sort for itself; the same members in another order count as a change until both
  // sides are sorted.
  EXPECT_FALSE(a.Equal(b));
  a.Sort();
  b.Sort();
  EXPECT_TRUE(a.Equal(b));
  EXPECT_EQ(a.DNSHijack, (std::vector<std::string>{"any:53", "udp://any:53"}));
  // Compared as text, so a failure prints readable prefixes.
  std::vector<std::string> routes;
  for (const auto& p : a.RouteAddress) routes.push_back(p.String());
  // Family, then length, then address.
  EXPECT_EQ(routes, (std::vector<std::string>{"10.0.0.0/7", "1.0.0.0/8", "10.0.0.0/8", "::/1"}));
  EXPECT_EQ(a.IncludeUID, (std::vector<uint32_t>{1000, 1001}));
  EXPECT_EQ(a.IncludeAndroidUser, (std::vector<int>{0, 10}));
}

// The loopback addresses and the port exclusions keep their order; the
// records still see a change of them (their order included).
TEST(TunSettings, FiveListsKeepTheirOrderAndStillCount) {
  Tun a = Sample();
  a.ExcludeSrcPortRange = {"9000:9100", "100:200"};
  a.ExcludeDstPort = {853, 53};
  a.ExcludeDstPortRange = {"2:3", "1:2"};
  // Copied before the sort, so b differs from a only by the reversal made further down.
  Tun b = a;
  a.Sort();
  EXPECT_EQ(a.LoopbackAddress.front().String(), "fd00::7");
  EXPECT_EQ(a.ExcludeSrcPort, (std::vector<uint16_t>{443, 22}));
  EXPECT_EQ(a.ExcludeSrcPortRange, (std::vector<std::string>{"9000:9100", "100:200"}));
  EXPECT_EQ(a.ExcludeDstPort, (std::vector<uint16_t>{853, 53}));
  EXPECT_EQ(a.ExcludeDstPortRange, (std::vector<std::string>{"2:3", "1:2"}));
  // Turns {853, 53} into {53, 853}. Sort does not undo it, so the two records stay different even
  // after both are sorted.
  std::reverse(b.ExcludeDstPort.begin(), b.ExcludeDstPort.end());
  b.Sort();
  EXPECT_FALSE(a.Equal(b));
  Tun c = a;
  c.ExcludeDstPort.push_back(5353);
  EXPECT_FALSE(a.Equal(c));
}

TEST(TunSettings, PrefixOrderTable) {
  struct Case {
    std::vector<std::string> in, want;
  };
  const Case cases[] = {
      {{"::/0", "0.0.0.0/0"}, {"0.0.0.0/0", "::/0"}},
      {{"10.0.0.0/16", "10.0.0.0/8"}, {"10.0.0.0/8", "10.0.0.0/16"}},
      {{"10.0.0.1/32", "10.0.0.0/32", "fd00::/8", "2001:db8::/32"},
       {"10.0.0.0/32", "10.0.0.1/32", "fd00::/8", "2001:db8::/32"}},
      {{"fd00::1/128", "fd00::/128"}, {"fd00::/128", "fd00::1/128"}},
  };
  for (const auto& c : cases) {
    Tun t;
    // This list stands in for the sorted prefix lists; its name says Inet6, but Sort orders both
    // families in it.
    for (const auto& p : c.in) t.Inet6RouteExcludeAddress.push_back(P(p));
    t.Sort();
    std::vector<std::string> got;
    for (const auto& p : t.Inet6RouteExcludeAddress) got.push_back(p.String());
    EXPECT_EQ(got, c.want);
  }
}

TEST(TunSettings, EqualSeesEveryField) {
  using Change = std::function<void(Tun&)>;
  // Each row changes one field, so a field that Equal forgets shows up under its own key. A new
  // field in Tun needs a row here, since nothing else in this test would notice it. The value set
  // must differ from what Sample holds, or the row fails although Equal is right; the rows that
  // negate a flag hold whatever its default is.
  const std::pair<const char*, Change> changes[] = {
      {"enable", [](Tun& t) { t.Enable = false; }},
      {"device", [](Tun& t) { t.Device = "utun4"; }},
      {"stack", [](Tun& t) { t.Stack = TUNStack::System; }},
      {"dns-hijack", [](Tun& t) { t.DNSHijack.pop_back(); }},
      {"auto-route", [](Tun& t) { t.AutoRoute = !t.AutoRoute; }},
      {"auto-detect-interface", [](Tun& t) { t.AutoDetectInterface = !t.AutoDetectInterface; }},
      {"mtu", [](Tun& t) { t.MTU = 1500; }},
      {"gso", [](Tun& t) { t.GSO = true; }},
      {"gso-max-size", [](Tun& t) { t.GSOMaxSize = 1; }},
      {"inet4-address", [](Tun& t) { t.Inet4Address = {P("10.0.0.5/30")}; }},
      {"inet6-address", [](Tun& t) { t.Inet6Address = {P("fdfe:dcba:9876::1/126")}; }},
      {"iproute2-table-index", [](Tun& t) { t.IPRoute2TableIndex = 1; }},
      {"iproute2-rule-index", [](Tun& t) { t.IPRoute2RuleIndex = 1; }},
      {"auto-redirect", [](Tun& t) { t.AutoRedirect = true; }},
      {"auto-redirect-input-mark", [](Tun& t) { t.AutoRedirectInputMark = 1; }},
      {"auto-redirect-output-mark", [](Tun& t) { t.AutoRedirectOutputMark = 1; }},
      {"auto-redirect-iproute2-fallback-rule-index", [](Tun& t) { t.AutoRedirectIPRoute2FallbackRuleIndex = 1; }},
      {"loopback-address", [](Tun& t) { t.LoopbackAddress.clear(); }},
      {"strict-route", [](Tun& t) { t.StrictRoute = true; }},
      {"route-address", [](Tun& t) { t.RouteAddress.pop_back(); }},
      {"route-address-set", [](Tun& t) { t.RouteAddressSet = {"x"}; }},
      {"route-exclude-address", [](Tun& t) { t.RouteExcludeAddress = {P("10.0.0.0/8")}; }},
      {"route-exclude-address-set", [](Tun& t) { t.RouteExcludeAddressSet = {"x"}; }},
      {"include-interface", [](Tun& t) { t.IncludeInterface = {"eth0"}; }},
      {"exclude-interface", [](Tun& t) { t.ExcludeInterface = {"eth0"}; }},
      {"include-uid", [](Tun& t) { t.IncludeUID.push_back(7); }},
      {"include-uid-range", [](Tun& t) { t.IncludeUIDRange = {"1:2"}; }},
      {"exclude-uid", [](Tun& t) { t.ExcludeUID = {7}; }},
      {"exclude-uid-range", [](Tun& t) { t.ExcludeUIDRange = {"1:2"}; }},
      {"exclude-src-port", [](Tun& t) { t.ExcludeSrcPort.clear(); }},
      {"exclude-src-port-range", [](Tun& t) { t.ExcludeSrcPortRange = {"1:2"}; }},
      {"exclude-dst-port", [](Tun& t) { t.ExcludeDstPort = {53}; }},
      {"exclude-dst-port-range", [](Tun& t) { t.ExcludeDstPortRange = {"1:2"}; }},
      {"include-android-user", [](Tun& t) { t.IncludeAndroidUser.clear(); }},
      {"include-package", [](Tun& t) { t.IncludePackage = {"a"}; }},
      {"exclude-package", [](Tun& t) { t.ExcludePackage = {"a"}; }},
      {"include-mac-address", [](Tun& t) { t.IncludeMACAddress = {"a"}; }},
      {"exclude-mac-address", [](Tun& t) { t.ExcludeMACAddress = {"a"}; }},
      {"endpoint-independent-nat", [](Tun& t) { t.EndpointIndependentNat = true; }},
      {"udp-timeout", [](Tun& t) { t.UDPTimeout = 60; }},
      {"disable-icmp-forwarding", [](Tun& t) { t.DisableICMPForwarding = true; }},
      {"file-descriptor", [](Tun& t) { t.FileDescriptor = 3; }},
      {"inet4-route-address", [](Tun& t) { t.Inet4RouteAddress = {P("10.0.0.0/8")}; }},
      {"inet6-route-address", [](Tun& t) { t.Inet6RouteAddress = {P("fd00::/8")}; }},
      {"inet4-route-exclude-address", [](Tun& t) { t.Inet4RouteExcludeAddress = {P("10.0.0.0/8")}; }},
      {"inet6-route-exclude-address", [](Tun& t) { t.Inet6RouteExcludeAddress = {P("fd00::/8")}; }},
      {"recvmsgx", [](Tun& t) { t.RecvMsgX = !t.RecvMsgX; }},
      {"sendmsgx", [](Tun& t) { t.SendMsgX = !t.SendMsgX; }},
  };
  const Tun base = Sample();
  // The unchanged record has to compare equal first; otherwise an Equal that answered false every
  // time would pass the loop.
  EXPECT_TRUE(base.Equal(Sample()));
  for (const auto& [key, change] : changes) {
    // A fresh Sample for each row, so that one change cannot hide behind an earlier one.
    Tun changed = Sample();
    change(changed);
    EXPECT_FALSE(base.Equal(changed)) << key;
  }
}

// The manager keeps the settings it was given in sorted form.
TEST(TunSettings, ManagerKeepsTheSortedSettings) {
  Tun given = Sample();
  // Disabled and without a tunnel, yet the record must still be kept.
  given.Enable = false;
  ReCreateTun(given, nullptr);
  // Held as a copy, because the next call replaces the manager's record with a default one, so
  // later tests do not find this one.
  Tun kept = GetTunConf();
  ReCreateTun(Tun{}, nullptr);
  // Sorted only after the manager was given the unsorted lists. Since Equal minds the order, the
  // match shows that ReCreateTun did the sorting itself.
  given.Sort();
  EXPECT_TRUE(kept.Equal(given));
}

}  // namespace
}  // namespace krav::listener::config
