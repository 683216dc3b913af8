/*
 * Looks up the address's autonomous system at each match and compares its number with the payload
 * as text, without converting either.
 */
#include "rules/common/ipasn.hpp"

#include "common/log/log.hpp"
#include "component/geodata/geodata.hpp"

namespace krav::rules::common {

ASN::ASN(std::string asn, std::string adapter, bool noResolveIP, bool isSourceIP)
    : asn_(std::move(asn)), adapter_(std::move(adapter)), noResolveIP_(noResolveIP), isSourceIP_(isSourceIP) {}

RuleMatch ASN::Match(Metadata& metadata, const RuleMatchHelper& helper) {
  const IpAddr& ip = RuleAddress(metadata, helper, isSourceIP_, noResolveIP_);
  // Without an address the flow's ASN field is left as it was.
  if (!ip.IsValid()) return {false, adapter_};
  // The result fills the flow's field before the comparison, so it stays there even when this rule
  // does not match.
  auto [number, org] = component::geodata::ASNInstance()->LookupASN({ip.data(), ip.size()});
  (isSourceIP_ ? metadata.SrcIPASN : metadata.DstIPASN) = number + " " + org;
  return {number == asn_, adapter_};
}

Result<RulePtr> NewIPASN(std::string_view asn, std::string adapter, bool isSrc, bool noResolveIP) {
  // Must succeed before a rule exists, because Match uses the ASN instance without a check.
  if (auto err = component::geodata::InitASN()) {
    log::Errorln("can't initial ASN: {}", err);
    return err;
  }
  return RulePtr(std::make_shared<ASN>(std::string(asn), std::move(adapter), noResolveIP, isSrc));
}

}  // namespace krav::rules::common
