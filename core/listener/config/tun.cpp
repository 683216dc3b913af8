#include "listener/config/tun.hpp"

#include "common/structure/structure.hpp"

#include <algorithm>

namespace krav::listener::config {

namespace {

template <class T>
void SortList(std::vector<T>& list) {
  std::sort(list.begin(), list.end());
}

// Prefixes by family (IPv4 first), then by length (shorter first), then by
// address.
void SortList(std::vector<IpPrefix>& list) {
  std::sort(list.begin(), list.end(), [](const IpPrefix& a, const IpPrefix& b) {
    if (a.Addr().Is4() != b.Addr().Is4()) return a.Addr().Is4();
    if (a.Bits() != b.Bits()) return a.Bits() < b.Bits();
    return a.Addr() < b.Addr();
  });
}

}  // namespace

void Tun::describe(structure::Fields& v) {
  v("enable,omitempty", Enable);
  v("device,omitempty", Device);
  v("dns-hijack,omitempty", DNSHijack);
  v("auto-route,omitempty", AutoRoute);
  v("auto-detect-interface,omitempty", AutoDetectInterface);
  v("mtu,omitempty", MTU);
  v("gso,omitempty", GSO);
  v("gso-max-size,omitempty", GSOMaxSize);
  v("inet4-address,omitempty", Inet4Address);
  v("inet6-address,omitempty", Inet6Address);
  v("iproute2-table-index,omitempty", IPRoute2TableIndex);
  v("iproute2-rule-index,omitempty", IPRoute2RuleIndex);
  v("auto-redirect,omitempty", AutoRedirect);
  v("auto-redirect-input-mark,omitempty", AutoRedirectInputMark);
  v("auto-redirect-output-mark,omitempty", AutoRedirectOutputMark);
  v("auto-redirect-iproute2-fallback-rule-index,omitempty", AutoRedirectIPRoute2FallbackRuleIndex);
  v("loopback-address,omitempty", LoopbackAddress);
  v("strict-route,omitempty", StrictRoute);
  v("route-address,omitempty", RouteAddress);
  v("route-address-set,omitempty", RouteAddressSet);
  v("route-exclude-address,omitempty", RouteExcludeAddress);
  v("route-exclude-address-set,omitempty", RouteExcludeAddressSet);
  v("include-interface,omitempty", IncludeInterface);
  v("exclude-interface,omitempty", ExcludeInterface);
  v("include-uid,omitempty", IncludeUID);
  v("include-uid-range,omitempty", IncludeUIDRange);
  v("exclude-uid,omitempty", ExcludeUID);
  v("exclude-uid-range,omitempty", ExcludeUIDRange);
  v("exclude-src-port,omitempty", ExcludeSrcPort);
  v("exclude-src-port-range,omitempty", ExcludeSrcPortRange);
  v("exclude-dst-port,omitempty", ExcludeDstPort);
  v("exclude-dst-port-range,omitempty", ExcludeDstPortRange);
  v("include-android-user,omitempty", IncludeAndroidUser);
  v("include-package,omitempty", IncludePackage);
  v("exclude-package,omitempty", ExcludePackage);
  v("include-mac-address,omitempty", IncludeMACAddress);
  v("exclude-mac-address,omitempty", ExcludeMACAddress);
  v("endpoint-independent-nat,omitempty", EndpointIndependentNat);
  v("udp-timeout,omitempty", UDPTimeout);
  v("disable-icmp-forwarding,omitempty", DisableICMPForwarding);
  v("file-descriptor,omitempty", FileDescriptor);
  v("inet4-route-address,omitempty", Inet4RouteAddress);
  v("inet6-route-address,omitempty", Inet6RouteAddress);
  v("inet4-route-exclude-address,omitempty", Inet4RouteExcludeAddress);
  v("inet6-route-exclude-address,omitempty", Inet6RouteExcludeAddress);
  v("recvmsgx,omitempty", RecvMsgX);
  v("sendmsgx,omitempty", SendMsgX);
}

// The loopback addresses and the source and destination port exclusions
// keep their configured order.
void Tun::Sort() {
  SortList(DNSHijack);
  SortList(Inet4Address);
  SortList(Inet6Address);
  SortList(RouteAddress);
  SortList(RouteAddressSet);
  SortList(RouteExcludeAddress);
  SortList(RouteExcludeAddressSet);
  SortList(IncludeInterface);
  SortList(ExcludeInterface);
  SortList(IncludeUID);
  SortList(IncludeUIDRange);
  SortList(ExcludeUID);
  SortList(ExcludeUIDRange);
  SortList(IncludeAndroidUser);
  SortList(IncludePackage);
  SortList(ExcludePackage);
  SortList(IncludeMACAddress);
  SortList(ExcludeMACAddress);
  SortList(Inet4RouteAddress);
  SortList(Inet6RouteAddress);
  SortList(Inet4RouteExcludeAddress);
  SortList(Inet6RouteExcludeAddress);
}

}  // namespace krav::listener::config
