#include "listener/config/tun.hpp"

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
