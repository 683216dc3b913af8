// IP-SUFFIX and SRC-IP-SUFFIX: the low bits of the address equal those of
// the payload's address.
#pragma once

#include "rules/common/base.hpp"

#include <array>

namespace krav::rules::common {

class IPSuffix final : public Base {
 public:
  IPSuffix(IpAddr addr, int bits, std::string payload, std::string adapter, bool isSourceIP,
           bool noResolveIP);

  std::string Adapter() const override { return adapter_; }
  RuleMatch Match(Metadata& metadata, const RuleMatchHelper& helper) override;
  std::string Payload() const override { return payload_; }
  ::krav::RuleType RuleType() const override {
    return isSourceIP_ ? ::krav::RuleType::SrcIPSuffix : ::krav::RuleType::IPSuffix;
  }
  bool MatchIp(const IpAddr& ip) const;

 private:
  std::array<uint8_t, 16> ipBytes_{};
  size_t ipLen_ = 0;  // 4 or 16
  int bits_ = 0;
  std::string payload_;
  std::string adapter_;
  bool isSourceIP_;
  bool noResolveIP_;
};

// Fails with "payloadRule error" when the payload is not address/bits.
Result<RulePtr> NewIPSuffix(std::string_view payload, std::string adapter, bool isSrc,
                            bool noResolve);

}  // namespace krav::rules::common
