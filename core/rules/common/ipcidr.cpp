/*
 * Tests an address against one parsed prefix. The factory builds the rule and then lets the
 * options set which side is read and whether resolving is barred.
 */
#include "rules/common/ipcidr.hpp"

namespace krav::rules::common {

// A zone plays no part in the test: fe80::1%eth0 is checked as fe80::1.
bool IPCIDR::MatchIp(const IpAddr& ip) const {
  if (!ip.IsValid()) return false;
  // Containment stays within one family: an IPv4 prefix never holds a
  // mapped IPv6 address.
  return ip.Zone().empty() ? ipnet_.Contains(ip) : ipnet_.Contains(ip.WithZone({}));
}

RuleMatch IPCIDR::Match(Metadata& metadata, const RuleMatchHelper& helper) {
  const IpAddr& ip = RuleAddress(metadata, helper, isSourceIP_, noResolveIP_);
  // MatchIp turns an invalid address into a plain miss, so none is filtered out here.
  return {MatchIp(ip), adapter_};
}

IPCIDROption WithIPCIDRSourceIP(bool b) {
  return [b](IPCIDR& r) { r.isSourceIP_ = b; };
}

IPCIDROption WithIPCIDRNoResolve(bool noResolve) {
  return [noResolve](IPCIDR& r) { r.noResolveIP_ = noResolve; };
}

Result<RulePtr> NewIPCIDR(std::string_view payload, std::string adapter,
                          std::initializer_list<IPCIDROption> options) {
  auto prefix = IpPrefix::Parse(payload);
  if (!prefix) return ErrPayload();
  auto rule = std::make_shared<IPCIDR>(std::move(*prefix), std::move(adapter));
  // Applied in list order, so of two options for the same flag the later one wins.
  for (const auto& opt : options) opt(*rule);
  return RulePtr(std::move(rule));
}

}  // namespace krav::rules::common
