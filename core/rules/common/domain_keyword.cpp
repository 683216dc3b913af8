/*
 * Tests whether the rule host contains the keyword as a plain, case-sensitive substring, at any
 * position and across label borders: "goo" is found in "a.goo.com" and in "igoogle.net".
 */
#include "rules/common/domain_keyword.hpp"

namespace krav::rules::common {

DomainKeyword::DomainKeyword(std::string keyword, std::string adapter)
    : keyword_(std::move(keyword)), adapter_(std::move(adapter)) {}

RuleMatch DomainKeyword::Match(Metadata& metadata, const RuleMatchHelper&) {
  return {metadata.RuleHost().find(keyword_) != std::string::npos, adapter_};
}

std::shared_ptr<DomainKeyword> NewDomainKeyword(std::string keyword, std::string adapter) {
  return std::make_shared<DomainKeyword>(std::move(keyword), std::move(adapter));
}

}  // namespace krav::rules::common
