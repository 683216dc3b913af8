#include "listener/config/tun.hpp"

#include <algorithm>

namespace krav::listener::config {

namespace {

template <class T>
void SortList(std::vector<T>& list) {
  std::sort(list.begin(), list.end());
}

// Prefixes by address, then by length.
void SortList(std::vector<IpPrefix>& list) {
  std::sort(list.begin(), list.end(), [](const IpPrefix& a, const IpPrefix& b) {
    if (auto c = a.Addr() <=> b.Addr(); c != 0) return c < 0;
    return a.Bits() < b.Bits();
  });
}

}  // namespace

void Tun::Sort() {
  SortList(DNSHijack);
  SortList(Inet4Address);
  SortList(Inet6Address);
  SortList(LoopbackAddress);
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
  SortList(ExcludeSrcPort);
  SortList(ExcludeSrcPortRange);
  SortList(ExcludeDstPort);
  SortList(ExcludeDstPortRange);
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
