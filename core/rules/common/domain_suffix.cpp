/*
 * Compares the end of the rule host with the suffix, at label borders only.
 */
#include "rules/common/domain_suffix.hpp"

namespace krav::rules::common {

DomainSuffix::DomainSuffix(std::string suffix, std::string adapter)
    : suffix_(std::move(suffix)), adapter_(std::move(adapter)) {}

RuleMatch DomainSuffix::Match(Metadata& metadata, const RuleMatchHelper&) {
  const std::string_view host = metadata.RuleHost();
  bool ok = host == suffix_;
  // Strictly longer, so the unsigned subtraction below cannot wrap.
  if (!ok && host.size() > suffix_.size()) {
    // For "a.example.com" (13) and "example.com" (11), dot is 1 and host[1] is '.'.
    // "myexample.com" has 'y' there and fails.
    const size_t dot = host.size() - suffix_.size() - 1;
    ok = host[dot] == '.' && host.substr(dot + 1) == suffix_;
  }
  return {ok, adapter_};
}

std::shared_ptr<DomainSuffix> NewDomainSuffix(std::string suffix, std::string adapter) {
  return std::make_shared<DomainSuffix>(std::move(suffix), std::move(adapter));
}

}  // namespace krav::rules::common
