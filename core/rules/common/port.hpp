// SRC-PORT, DST-PORT and IN-PORT: the port lies in one of the ranges.
#pragma once

#include "common/utils/ranges.hpp"
#include "rules/common/base.hpp"

namespace krav::rules::common {

class Port final : public Base {
 public:
  Port(std::string adapter, std::string port, ::krav::RuleType ruleType,
       utils::IntRanges<uint16_t> portRanges);

  std::string Adapter() const override { return adapter_; }
  RuleMatch Match(Metadata& metadata, const RuleMatchHelper& helper) override;
  std::string Payload() const override { return port_; }
  ::krav::RuleType RuleType() const override { return ruleType_; }

 private:
  std::string adapter_;
  std::string port_;
  ::krav::RuleType ruleType_;
  utils::IntRanges<uint16_t> portRanges_;
};

// ruleType is SrcPort, DstPort or InPort. Numbers above 65535 are refused.
Result<RulePtr> NewPort(std::string_view port, std::string adapter, ::krav::RuleType ruleType);

}  // namespace krav::rules::common
