#include "listener/config/tun.hpp"

#include "common/structure/structure.hpp"
#include "common/structure/words.hpp"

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

// The one list of the TUN keys. Under every tag the key may be missing
// (listener entries, the app's updateConfig). The document's form ("yaml",
// also the general settings' JSON) writes every key; the section's JSON form
// (getConfig) leaves out zero and empty keys but the first few, names
// auto-detect-interface by its field and has no inet4-address (the
// adapter's IPv4 address is derived from the fake-IP range).
void Tun::describe(structure::Fields& v) {
  const auto key = [&v](std::string_view omittable, std::string_view document, std::string_view json, auto& field) {
    v(omittable, field).as("yaml", document).as("json", json);
  };
  key("enable,omitempty", "enable", "enable", Enable);
  key("device,omitempty", "device", "device", Device);
  key("stack,omitempty", "stack", "stack", Stack);
  key("dns-hijack,omitempty", "dns-hijack", "dns-hijack", DNSHijack);
  key("auto-route,omitempty", "auto-route", "auto-route", AutoRoute);
  key("auto-detect-interface,omitempty", "auto-detect-interface", "AutoDetectInterface", AutoDetectInterface);
  key("mtu,omitempty", "mtu", "mtu,omitempty", MTU);
  key("gso,omitempty", "gso", "gso,omitempty", GSO);
  key("gso-max-size,omitempty", "gso-max-size", "gso-max-size,omitempty", GSOMaxSize);
  key("inet4-address,omitempty", "inet4-address", "-", Inet4Address);
  key("inet6-address,omitempty", "inet6-address", "inet6-address,omitempty", Inet6Address);
  key("iproute2-table-index,omitempty", "iproute2-table-index", "iproute2-table-index,omitempty", IPRoute2TableIndex);
  key("iproute2-rule-index,omitempty", "iproute2-rule-index", "iproute2-rule-index,omitempty", IPRoute2RuleIndex);
  key("auto-redirect,omitempty", "auto-redirect", "auto-redirect,omitempty", AutoRedirect);
  key("auto-redirect-input-mark,omitempty", "auto-redirect-input-mark", "auto-redirect-input-mark,omitempty", AutoRedirectInputMark);
  key("auto-redirect-output-mark,omitempty", "auto-redirect-output-mark", "auto-redirect-output-mark,omitempty", AutoRedirectOutputMark);
  key("auto-redirect-iproute2-fallback-rule-index,omitempty", "auto-redirect-iproute2-fallback-rule-index", "auto-redirect-iproute2-fallback-rule-index,omitempty", AutoRedirectIPRoute2FallbackRuleIndex);
  key("loopback-address,omitempty", "loopback-address", "loopback-address,omitempty", LoopbackAddress);
  key("strict-route,omitempty", "strict-route", "strict-route,omitempty", StrictRoute);
  key("route-address,omitempty", "route-address", "route-address,omitempty", RouteAddress);
  key("route-address-set,omitempty", "route-address-set", "route-address-set,omitempty", RouteAddressSet);
  key("route-exclude-address,omitempty", "route-exclude-address", "route-exclude-address,omitempty", RouteExcludeAddress);
  key("route-exclude-address-set,omitempty", "route-exclude-address-set", "route-exclude-address-set,omitempty", RouteExcludeAddressSet);
  key("include-interface,omitempty", "include-interface", "include-interface,omitempty", IncludeInterface);
  key("exclude-interface,omitempty", "exclude-interface", "exclude-interface,omitempty", ExcludeInterface);
  key("include-uid,omitempty", "include-uid", "include-uid,omitempty", IncludeUID);
  key("include-uid-range,omitempty", "include-uid-range", "include-uid-range,omitempty", IncludeUIDRange);
  key("exclude-uid,omitempty", "exclude-uid", "exclude-uid,omitempty", ExcludeUID);
  key("exclude-uid-range,omitempty", "exclude-uid-range", "exclude-uid-range,omitempty", ExcludeUIDRange);
  key("exclude-src-port,omitempty", "exclude-src-port", "exclude-src-port,omitempty", ExcludeSrcPort);
  key("exclude-src-port-range,omitempty", "exclude-src-port-range", "exclude-src-port-range,omitempty", ExcludeSrcPortRange);
  key("exclude-dst-port,omitempty", "exclude-dst-port", "exclude-dst-port,omitempty", ExcludeDstPort);
  key("exclude-dst-port-range,omitempty", "exclude-dst-port-range", "exclude-dst-port-range,omitempty", ExcludeDstPortRange);
  key("include-android-user,omitempty", "include-android-user", "include-android-user,omitempty", IncludeAndroidUser);
  key("include-package,omitempty", "include-package", "include-package,omitempty", IncludePackage);
  key("exclude-package,omitempty", "exclude-package", "exclude-package,omitempty", ExcludePackage);
  key("include-mac-address,omitempty", "include-mac-address", "include-mac-address,omitempty", IncludeMACAddress);
  key("exclude-mac-address,omitempty", "exclude-mac-address", "exclude-mac-address,omitempty", ExcludeMACAddress);
  key("endpoint-independent-nat,omitempty", "endpoint-independent-nat", "endpoint-independent-nat,omitempty", EndpointIndependentNat);
  key("udp-timeout,omitempty", "udp-timeout", "udp-timeout,omitempty", UDPTimeout);
  key("disable-icmp-forwarding,omitempty", "disable-icmp-forwarding", "disable-icmp-forwarding,omitempty", DisableICMPForwarding);
  key("file-descriptor,omitempty", "file-descriptor", "file-descriptor", FileDescriptor);
  key("inet4-route-address,omitempty", "inet4-route-address", "inet4-route-address,omitempty", Inet4RouteAddress);
  key("inet6-route-address,omitempty", "inet6-route-address", "inet6-route-address,omitempty", Inet6RouteAddress);
  key("inet4-route-exclude-address,omitempty", "inet4-route-exclude-address", "inet4-route-exclude-address,omitempty", Inet4RouteExcludeAddress);
  key("inet6-route-exclude-address,omitempty", "inet6-route-exclude-address", "inet6-route-exclude-address,omitempty", Inet6RouteExcludeAddress);
  key("recvmsgx,omitempty", "recvmsgx", "recvmsgx,omitempty", RecvMsgX);
  key("sendmsgx,omitempty", "sendmsgx", "sendmsgx,omitempty", SendMsgX);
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
