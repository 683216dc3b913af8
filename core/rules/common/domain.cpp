/*
 * Compares the flow's rule host with one stored domain, byte for byte. No case is folded here, so
 * upper case in either would prevent a match.
 */
#include "rules/common/domain.hpp"

namespace krav::rules::common {

Domain::Domain(std::string domain, std::string adapter)
    : domain_(std::move(domain)), adapter_(std::move(adapter)) {}

RuleMatch Domain::Match(Metadata& metadata, const RuleMatchHelper&) {
  return {metadata.RuleHost() == domain_, adapter_};
}

std::shared_ptr<Domain> NewDomain(std::string domain, std::string adapter) {
  return std::make_shared<Domain>(std::move(domain), std::move(adapter));
}

}  // namespace krav::rules::common
