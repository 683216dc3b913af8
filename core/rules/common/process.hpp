// PROCESS-NAME, PROCESS-PATH and their -REGEX and -WILDCARD kinds: the
// program that owns the flow. The tunnel's FindProcess callback fills the
// process fields on first need.
#pragma once

#include "rules/common/base.hpp"
#include "rules/common/regexp.hpp"

namespace krav::rules::common {

class Process final : public Base {
 public:
  Process(std::string pattern, std::string adapter, ::krav::RuleType ruleType, RegexpPtr regexp);

  std::string Adapter() const override { return adapter_; }
  RuleMatch Match(Metadata& metadata, const RuleMatchHelper& helper) override;
  std::string Payload() const override { return pattern_; }
  ::krav::RuleType RuleType() const override { return ruleType_; }

 private:
  bool MatchValue(std::string_view value) const;

  std::string pattern_;
  std::string adapter_;
  ::krav::RuleType ruleType_;
  // Regular-expression kinds: the expression; plain kinds: a caseless
  // literal, for Unicode case folding when a side is not ASCII.
  RegexpPtr regexp_;
  std::string lowerPattern_;  // wildcard kinds
  bool asciiPattern_ = true;
};

// ruleType is one of the six process kinds; only the expression kinds can
// fail (the engine's compile error).
Result<RulePtr> NewProcess(std::string_view pattern, std::string adapter, ::krav::RuleType ruleType);

}  // namespace krav::rules::common
