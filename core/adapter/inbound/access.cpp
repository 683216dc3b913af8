/*
 * Holds three process-wide prefix lists and answers whether a client address falls into them.
 * Setters publish a new immutable list, and the queries load the current one after reducing the
 * address to a plain IP.
 */
#include "adapter/inbound/access.hpp"

#include "common/metadata.hpp"
#include "common/atomic/shared_ptr.hpp"

#include <atomic>
#include <optional>

namespace krav::adapter::inbound {

namespace {

using ListPtr = std::shared_ptr<const Prefixes>;

// Starts with an empty list rather than null, so queries may dereference it before a setter has
// run.
struct List {
  atomic::SharedPtr<const Prefixes> value{std::make_shared<const Prefixes>()};
};

List& skipAuth() {
  static List l;
  return l;
}
List& allowed() {
  static List l;
  return l;
}
List& disallowed() {
  static List l;
  return l;
}

// The client's IP as the lists see it.
std::optional<IpAddr> ClientIp(const AddrPtr& addr) {
  if (!addr) return std::nullopt;
  // SetRemoteAddr writes to the destination fields, so the client's IP is read from DstIP of a
  // scratch object.
  Metadata m;
  if (m.SetRemoteAddr(addr)) return std::nullopt;
  if (!m.DstIP.IsValid()) return std::nullopt;
  IpAddr ip = m.DstIP.Unmap();
  if (!ip.Zone().empty()) ip = ip.WithZone("");
  return ip;
}

bool AnyContains(const Prefixes& list, const IpAddr& ip) {
  for (const auto& p : list)
    if (p.Contains(ip)) return true;
  return false;
}

}  // namespace

void SetSkipAuthPrefixes(Prefixes p) { skipAuth().value.store(std::make_shared<const Prefixes>(std::move(p))); }
void SetAllowedIPs(Prefixes p) { allowed().value.store(std::make_shared<const Prefixes>(std::move(p))); }
void SetDisAllowedIPs(Prefixes p) { disallowed().value.store(std::make_shared<const Prefixes>(std::move(p))); }
std::shared_ptr<const Prefixes> SkipAuthPrefixes() { return skipAuth().value.load(); }
std::shared_ptr<const Prefixes> AllowedIPs() { return allowed().value.load(); }
std::shared_ptr<const Prefixes> DisAllowedIPs() { return disallowed().value.load(); }

bool IsRemoteAddrDisAllowed(const AddrPtr& addr) {
  auto ip = ClientIp(addr);
  if (!ip) return false;
  return AnyContains(*AllowedIPs(), *ip) && !AnyContains(*DisAllowedIPs(), *ip);
}

bool SkipAuthRemoteAddr(const AddrPtr& addr) {
  auto ip = ClientIp(addr);
  if (!ip) return false;
  return AnyContains(*SkipAuthPrefixes(), *ip);
}

}  // namespace krav::adapter::inbound
