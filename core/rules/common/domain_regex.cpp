/*
 * Compiles the expression once, when the rule is built, so that a match only runs the compiled
 * form on the rule host.
 */
#include "rules/common/domain_regex.hpp"

namespace krav::rules::common {

DomainRegex::DomainRegex(RegexpPtr regex, std::string adapter)
    : regex_(std::move(regex)), adapter_(std::move(adapter)) {}

RuleMatch DomainRegex::Match(Metadata& metadata, const RuleMatchHelper&) {
  return {regex_->MatchString(metadata.RuleHost()), adapter_};
}

Result<RulePtr> NewDomainRegex(std::string_view regex, std::string adapter) {
  auto re = CompileRuleRegexp(regex);
  // Returning here keeps a rule from being built without an expression; Match and Payload
  // dereference regex_ unchecked.
  if (!re) return re.error();
  return RulePtr(std::make_shared<DomainRegex>(std::move(*re), std::move(adapter)));
}

}  // namespace krav::rules::common
