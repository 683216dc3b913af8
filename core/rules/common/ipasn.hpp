// IP-ASN and SRC-IP-ASN: the address belongs to an autonomous system. The
// match writes "number organisation" into the flow's ASN field.
#pragma once

#include "rules/common/base.hpp"

namespace krav::rules::common {

class ASN final : public Base {
 public:
  ASN(std::string asn, std::string adapter, bool noResolveIP, bool isSourceIP);

  std::string Adapter() const override { return adapter_; }
  RuleMatch Match(Metadata& metadata, const RuleMatchHelper& helper) override;
  std::string Payload() const override { return asn_; }
  ::krav::RuleType RuleType() const override {
    return isSourceIP_ ? ::krav::RuleType::SrcIPASN : ::krav::RuleType::IPASN;
  }

 private:
  std::string asn_;
  std::string adapter_;
  bool noResolveIP_;
  bool isSourceIP_;
};

// Fails when the ASN database is not ready.
Result<RulePtr> NewIPASN(std::string_view asn, std::string adapter, bool isSrc, bool noResolveIP);

}  // namespace krav::rules::common
