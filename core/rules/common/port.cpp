/*
 * Parses port text into ranges once, when the rule is built, so that a match only compares
 * numbers. One class serves three rule kinds, and the rule type picks which port of the flow is
 * tested.
 */
#include "rules/common/port.hpp"

namespace krav::rules::common {

Port::Port(std::string adapter, std::string port, ::krav::RuleType ruleType,
           utils::IntRanges<uint16_t> portRanges)
    : adapter_(std::move(adapter)),
      port_(std::move(port)),
      ruleType_(ruleType),
      portRanges_(std::move(portRanges)) {}

RuleMatch Port::Match(Metadata& metadata, const RuleMatchHelper&) {
  // The destination port is the default for any type but SrcPort and InPort.
  uint16_t port = metadata.DstPort;
  if (ruleType_ == ::krav::RuleType::SrcPort) port = metadata.SrcPort;
  else if (ruleType_ == ::krav::RuleType::InPort) port = metadata.InPort;
  // The list is never empty here: NewPort refuses "*".
  for (const auto& r : portRanges_)
    if (r.Contains(port)) return {true, adapter_};
  return {false, adapter_};
}

Result<RulePtr> NewPort(std::string_view port, std::string adapter, ::krav::RuleType ruleType) {
  auto ranges = utils::NewUnsignedRanges<uint16_t>(port);
  if (!ranges) return wrapf(ranges.error(), "{}, {}", ErrPayload(), ranges.error());
  // With an empty list the rule could match no port.
  if (ranges->empty()) return ErrPayload();
  return RulePtr(std::make_shared<Port>(std::move(adapter), std::string(port), ruleType,
                                        std::move(*ranges)));
}

}  // namespace krav::rules::common
