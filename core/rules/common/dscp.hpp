// DSCP: the flow's DSCP value lies in one of the ranges ("*": any value).
#pragma once

#include "common/utils/ranges.hpp"
#include "rules/common/base.hpp"

namespace krav::rules::common {

class DSCP final : public Base {
 public:
  DSCP(utils::IntRanges<uint8_t> ranges, std::string payload, std::string adapter);

  std::string Adapter() const override { return adapter_; }
  RuleMatch Match(Metadata& metadata, const RuleMatchHelper& helper) override;
  std::string Payload() const override { return payload_; }
  ::krav::RuleType RuleType() const override { return ::krav::RuleType::DSCP; }

 private:
  utils::IntRanges<uint8_t> ranges_;
  std::string payload_;
  std::string adapter_;
};

// Values above 63 fail with "DSCP couldn't be negative or exceed 63".
Result<RulePtr> NewDSCP(std::string_view payload, std::string adapter);

}  // namespace krav::rules::common
