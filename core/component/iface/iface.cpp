/*
 * Answers which interface has a given name or address, and which address to use on it. Queries
 * take the current snapshot through getCache, whose process-wide cell runs BuildSnapshot when it
 * needs a new one. The build turns the system listing into a map by name, a map by exact address
 * and one prefix table per family. A finished snapshot is reached only through pointers to const,
 * so queries read it without locking and keep it alive by holding their own pointer.
 */
#include "component/iface/iface.hpp"

#include "common/singleflight/singleflight.hpp"
#include "component/iface/system.hpp"

#include <algorithm>
#include <chrono>
#include <map>
#include <utility>

namespace krav::component::iface {

// ---- address classes ----

bool IsLinkLocalUnicast(const IpAddr& ip) noexcept {
  if (ip.Is4()) return ip.data()[0] == 169 && ip.data()[1] == 254;
  // The mask keeps the top two bits of the second byte, so fe80 to febf match (fe80::/10) and fec0
  // does not.
  if (ip.Is6()) return ip.data()[0] == 0xfe && (ip.data()[1] & 0xc0) == 0x80;
  return false;
}

bool IsMulticast(const IpAddr& ip) noexcept {
  if (ip.Is4()) return (ip.data()[0] & 0xf0) == 0xe0;
  if (ip.Is6()) return ip.data()[0] == 0xff;
  return false;
}

bool IsGlobalUnicast(const IpAddr& raw) noexcept {
  IpAddr ip = raw.Unmap();
  if (!ip.IsValid() || ip.IsUnspecified() || ip.IsLoopback() || IsMulticast(ip) ||
      IsLinkLocalUnicast(ip))
    return false;
  if (ip.Is4()) {
    const uint8_t* b = ip.data();
    if (b[0] == 255 && b[1] == 255 && b[2] == 255 && b[3] == 255) return false;
  }
  return true;
}

// ---- address picking ----

namespace {

Result<IpPrefix> PickAddr(const std::vector<IpPrefix>& addresses, bool v4, const IpAddr& destination) {
  const IpAddr dst = destination.WithZone({});
  const IpPrefix* fallback = nullptr;
  for (const IpPrefix& p : addresses) {
    if (v4 ? !p.Addr().Is4() : !p.Addr().Is6()) continue;
    if (fallback == nullptr && !IsLinkLocalUnicast(p.Addr())) {
      fallback = &p;
      if (!dst.IsValid()) break;
    }
    // Link-local prefixes are tested here too, so a destination in fe80::/64 can still get the
    // fe80 address.
    if (dst.IsValid() && p.Contains(dst)) return p;
  }
  if (fallback == nullptr) return ErrAddrNotFound();
  return *fallback;
}

}  // namespace

Result<IpPrefix> Interface::PickIPv4Addr(const IpAddr& destination) const {
  return PickAddr(Addresses, true, destination);
}

Result<IpPrefix> Interface::PickIPv6Addr(const IpAddr& destination) const {
  return PickAddr(Addresses, false, destination);
}

const Error& ErrIfaceNotFound() {
  static const Error& e = *new Error(Error::New("interface not found", ErrorKind::NotFound));
  return e;
}

const Error& ErrAddrNotFound() {
  static const Error& e = *new Error(Error::New("addr not found", ErrorKind::NotFound));
  return e;
}

// ---- the snapshot ----

namespace {

// Longest-prefix match over the prefixes of one family: one table of
// network addresses per prefix length, longest first. Machines have few
// interfaces, so the walk is short.
class PrefixTable {
 public:
  // When two interfaces share a network, the one inserted last replaces the earlier one.
  void Insert(const IpPrefix& p, InterfacePtr iface) { byBits_[p.Bits()][p.Masked().Addr()] = std::move(iface); }

  InterfacePtr Lookup(const IpAddr& ip) const {
    for (const auto& [bits, nets] : byBits_) {
      auto it = nets.find(IpPrefix(ip.WithZone({}), bits).Masked().Addr());
      if (it != nets.end()) return it->second;
    }
    return nullptr;
  }

 private:
  std::map<int, std::unordered_map<IpAddr, InterfacePtr>, std::greater<>> byBits_;
};

struct Snapshot {
  std::shared_ptr<const InterfaceMap> ifMapByName;
  std::unordered_map<IpAddr, InterfacePtr> ifMapByAddr;
  PrefixTable ifTable4;
  PrefixTable ifTable6;
};
using SnapshotPtr = std::shared_ptr<const Snapshot>;

Result<SnapshotPtr> BuildSnapshot() {
  auto listed = ListSystemInterfaces();
  if (!listed.ok()) return listed.error();
  auto snapshot = std::make_shared<Snapshot>();
  auto byName = std::make_shared<InterfaceMap>();
  for (SystemInterface& s : *listed) {
    if (s.AddrsErr) continue;  // an interface whose addresses are unknown is left out
    auto iface = std::make_shared<Interface>(std::move(s.Iface));
    // Has to run before the record is shared as const and before Insert uses the prefix length as
    // a key.
    std::erase_if(iface->Addresses, [](const IpPrefix& p) { return !p.IsValid(); });
    InterfacePtr shared = iface;
    (*byName)[iface->Name] = shared;
    // An interface that is down stays findable by name but owns no address or prefix.
    if (!iface->Up()) continue;
    for (const IpPrefix& p : iface->Addresses) {
      snapshot->ifMapByAddr[p.Addr()] = shared;
      (p.Addr().Is4() ? snapshot->ifTable4 : snapshot->ifTable6).Insert(p, shared);
    }
  }
  snapshot->ifMapByName = std::move(byName);
  return SnapshotPtr(std::move(snapshot));
}

singleflight::Single<SnapshotPtr>& Cache() {
  static singleflight::Single<SnapshotPtr> cell(std::chrono::seconds(20));
  return cell;
}

Result<SnapshotPtr> getCache() {
  static const singleflight::Single<SnapshotPtr>::Build build = [] { return BuildSnapshot(); };
  auto r = Cache().Do(build);
  if (r.Err) return r.Err;
  return r.Val;
}

}  // namespace

Result<InterfacePtr> ResolveInterface(std::string_view name) {
  auto c = getCache();
  if (!c.ok()) return c.error();
  // The reference stays valid because c holds the snapshot until the function returns.
  const InterfaceMap& m = *(*c)->ifMapByName;
  auto it = m.find(std::string(name));
  if (it == m.end()) return ErrIfaceNotFound();
  return it->second;
}

Result<InterfacePtr> ResolveInterfaceByAddr(const IpAddr& ip) {
  auto c = getCache();
  if (!c.ok()) return c.error();
  const Snapshot& s = **c;
  if (auto it = s.ifMapByAddr.find(ip); it != s.ifMapByAddr.end()) return it->second;
  if (ip.IsValid()) {
    if (auto found = (ip.Is4() ? s.ifTable4 : s.ifTable6).Lookup(ip)) return found;
  }
  return ErrIfaceNotFound();
}

Result<bool> IsLocalIp(const IpAddr& ip) {
  auto c = getCache();
  if (!c.ok()) return c.error();
  return (*c)->ifMapByAddr.count(ip) != 0;
}

Result<std::shared_ptr<const InterfaceMap>> Interfaces() {
  auto c = getCache();
  if (!c.ok()) return c.error();
  return (*c)->ifMapByName;
}

void FlushCache() { Cache().Reset(); }

}  // namespace krav::component::iface
