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
  // `tag` is "key,omitempty"; the document writes the bare key, the JSON
  // form always or, with omitEmpty, like `tag`.
  const auto key = [&v](std::string_view tag, bool jsonOmitsEmpty, auto& field) {
    const std::string_view bare = tag.substr(0, tag.find(','));
    v(tag, field).as("yaml", bare).as("json", jsonOmitsEmpty ? tag : bare);
  };
  constexpr bool always = false, omitEmpty = true;
  key("enable,omitempty", always, Enable);
  key("device,omitempty", always, Device);
  key("stack,omitempty", always, Stack);
  key("dns-hijack,omitempty", always, DNSHijack);
  key("auto-route,omitempty", always, AutoRoute);
  v("auto-detect-interface,omitempty", AutoDetectInterface)
      .as("yaml", "auto-detect-interface")
      .as("json", "AutoDetectInterface");
  key("mtu,omitempty", omitEmpty, MTU);
  key("gso,omitempty", omitEmpty, GSO);
  key("gso-max-size,omitempty", omitEmpty, GSOMaxSize);
  v("inet4-address,omitempty", Inet4Address).as("yaml", "inet4-address").as("json", "-");
  key("inet6-address,omitempty", omitEmpty, Inet6Address);
  key("iproute2-table-index,omitempty", omitEmpty, IPRoute2TableIndex);
  key("iproute2-rule-index,omitempty", omitEmpty, IPRoute2RuleIndex);
  key("auto-redirect,omitempty", omitEmpty, AutoRedirect);
  key("auto-redirect-input-mark,omitempty", omitEmpty, AutoRedirectInputMark);
  key("auto-redirect-output-mark,omitempty", omitEmpty, AutoRedirectOutputMark);
  key("auto-redirect-iproute2-fallback-rule-index,omitempty", omitEmpty, AutoRedirectIPRoute2FallbackRuleIndex);
  key("loopback-address,omitempty", omitEmpty, LoopbackAddress);
  key("strict-route,omitempty", omitEmpty, StrictRoute);
  key("route-address,omitempty", omitEmpty, RouteAddress);
  key("route-address-set,omitempty", omitEmpty, RouteAddressSet);
  key("route-exclude-address,omitempty", omitEmpty, RouteExcludeAddress);
  key("route-exclude-address-set,omitempty", omitEmpty, RouteExcludeAddressSet);
  key("include-interface,omitempty", omitEmpty, IncludeInterface);
  key("exclude-interface,omitempty", omitEmpty, ExcludeInterface);
  key("include-uid,omitempty", omitEmpty, IncludeUID);
  key("include-uid-range,omitempty", omitEmpty, IncludeUIDRange);
  key("exclude-uid,omitempty", omitEmpty, ExcludeUID);
  key("exclude-uid-range,omitempty", omitEmpty, ExcludeUIDRange);
  key("exclude-src-port,omitempty", omitEmpty, ExcludeSrcPort);
  key("exclude-src-port-range,omitempty", omitEmpty, ExcludeSrcPortRange);
  key("exclude-dst-port,omitempty", omitEmpty, ExcludeDstPort);
  key("exclude-dst-port-range,omitempty", omitEmpty, ExcludeDstPortRange);
  key("include-android-user,omitempty", omitEmpty, IncludeAndroidUser);
  key("include-package,omitempty", omitEmpty, IncludePackage);
  key("exclude-package,omitempty", omitEmpty, ExcludePackage);
  key("include-mac-address,omitempty", omitEmpty, IncludeMACAddress);
  key("exclude-mac-address,omitempty", omitEmpty, ExcludeMACAddress);
  key("endpoint-independent-nat,omitempty", omitEmpty, EndpointIndependentNat);
  key("udp-timeout,omitempty", omitEmpty, UDPTimeout);
  key("disable-icmp-forwarding,omitempty", omitEmpty, DisableICMPForwarding);
  key("file-descriptor,omitempty", always, FileDescriptor);
  key("inet4-route-address,omitempty", omitEmpty, Inet4RouteAddress);
  key("inet6-route-address,omitempty", omitEmpty, Inet6RouteAddress);
  key("inet4-route-exclude-address,omitempty", omitEmpty, Inet4RouteExcludeAddress);
  key("inet6-route-exclude-address,omitempty", omitEmpty, Inet6RouteExcludeAddress);
  key("recvmsgx,omitempty", omitEmpty, RecvMsgX);
  key("sendmsgx,omitempty", omitEmpty, SendMsgX);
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
