/*
 * Matches a glob pattern against metadata.Host and settles the simple cases before the glob
 * matcher is called.
 */
#include "rules/common/domain_wildcard.hpp"

#include "component/wildcard/wildcard.hpp"

namespace krav::rules::common {

bool WildcardMatch(std::string_view pattern, std::string_view value) noexcept {
  if (pattern.empty()) return value.empty();
  // "*" accepts an empty value too. Equality also lets a pattern that contains wildcard characters
  // match the same text literally.
  if (pattern == "*" || pattern == value) return true;
  return component::wildcard::Match(pattern, value);
}

DomainWildcard::DomainWildcard(std::string pattern, std::string adapter)
    : pattern_(std::move(pattern)), adapter_(std::move(adapter)) {}

RuleMatch DomainWildcard::Match(Metadata& metadata, const RuleMatchHelper&) {
  return {WildcardMatch(pattern_, metadata.Host), adapter_};
}

std::shared_ptr<DomainWildcard> NewDomainWildcard(std::string pattern, std::string adapter) {
  return std::make_shared<DomainWildcard>(std::move(pattern), std::move(adapter));
}

}  // namespace krav::rules::common
