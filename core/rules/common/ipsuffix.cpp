/*
 * Compares addresses from the last byte backwards: whole bytes first, then the low bits of the
 * byte before them. The number after the slash therefore counts bits from the right end, unlike in
 * a prefix rule.
 */
#include "rules/common/ipsuffix.hpp"

#include <cstring>

namespace krav::rules::common {

IPSuffix::IPSuffix(IpAddr addr, int bits, std::string payload, std::string adapter,
                   bool isSourceIP, bool noResolveIP)
    : ipLen_(addr.size()),
      bits_(bits),
      payload_(std::move(payload)),
      adapter_(std::move(adapter)),
      isSourceIP_(isSourceIP),
      noResolveIP_(noResolveIP) {
  std::memcpy(ipBytes_.data(), addr.data(), ipLen_);
}

bool IPSuffix::MatchIp(const IpAddr& ip) const {
  // Families never mix: a 4-byte payload matches no 16-byte address. With 0 bits, every address of
  // the same length matches.
  if (!ip.IsValid() || ip.size() != ipLen_) return false;
  const uint8_t* b = ip.data();
  const size_t whole = static_cast<size_t>(bits_) / 8;
  for (size_t i = 0; i < whole; ++i)
    if (b[ipLen_ - 1 - i] != ipBytes_[ipLen_ - 1 - i]) return false;
  const int rest = bits_ % 8;
  // Must come before the index below: with 32 bits on IPv4, whole is 4 and the subtraction would
  // wrap.
  if (rest == 0) return true;
  const size_t at = ipLen_ - 1 - whole;
  const uint8_t mask = static_cast<uint8_t>((1u << rest) - 1);
  return (b[at] & mask) == (ipBytes_[at] & mask);
}

RuleMatch IPSuffix::Match(Metadata& metadata, const RuleMatchHelper& helper) {
  const IpAddr& ip = RuleAddress(metadata, helper, isSourceIP_, noResolveIP_);
  return {MatchIp(ip), adapter_};
}

Result<RulePtr> NewIPSuffix(std::string_view payload, std::string adapter, bool isSrc,
                            bool noResolve) {
  auto prefix = IpPrefix::Parse(payload);
  if (!prefix) return ErrPayload();
  return RulePtr(std::make_shared<IPSuffix>(prefix->Addr(), prefix->Bits(), std::string(payload),
                                            std::move(adapter), isSrc, noResolve));
}

}  // namespace krav::rules::common
