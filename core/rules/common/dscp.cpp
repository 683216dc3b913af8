/*
 * Parses ranges of 8-bit values and tests the flow's DSCP value against them; the payload text is
 * kept only to be reported.
 */
#include "rules/common/dscp.hpp"

namespace krav::rules::common {

DSCP::DSCP(utils::IntRanges<uint8_t> ranges, std::string payload, std::string adapter)
    : ranges_(std::move(ranges)), payload_(std::move(payload)), adapter_(std::move(adapter)) {}

RuleMatch DSCP::Match(Metadata& metadata, const RuleMatchHelper&) {
  return {ranges_.Check(metadata.DSCP), adapter_};
}

Result<RulePtr> NewDSCP(std::string_view payload, std::string adapter) {
  auto ranges = utils::NewUnsignedRanges<uint8_t>(payload);
  if (!ranges) return wrapf(ranges.error(), "parse DSCP rule fail: {}", ranges.error());
  // The element type reaches 255 but a DSCP value has six bits. "46-70" therefore parses and is
  // refused here, because its end is 70.
  for (const auto& r : *ranges)
    if (r.End() > 63) return errorf("DSCP couldn't be negative or exceed 63");
  return RulePtr(std::make_shared<DSCP>(std::move(*ranges), std::string(payload), std::move(adapter)));
}

}  // namespace krav::rules::common
