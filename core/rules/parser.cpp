/*
 * Maps the type name of a rule line to the constructor of its rule. ParseRule first settles what
 * the types share, namely the payload check, the source and no-resolve flags and the target, and
 * then compares the name with a fixed list. RuleFactory binds ParseRule to a provider lookup and
 * supplies the callback with which logic rules build their conditions, so nested rules come back
 * through ParseRule.
 */
#include "rules/parser.hpp"

#include "component/geodata/geodata.hpp"
#include "rules/common/domain.hpp"
#include "rules/common/domain_keyword.hpp"
#include "rules/common/domain_regex.hpp"
#include "rules/common/domain_suffix.hpp"
#include "rules/common/domain_wildcard.hpp"
#include "rules/common/dscp.hpp"
#include "rules/common/geoip.hpp"
#include "rules/common/geosite.hpp"
#include "rules/common/inbound.hpp"
#include "rules/common/ipasn.hpp"
#include "rules/common/ipcidr.hpp"
#include "rules/common/ipsuffix.hpp"
#include "rules/common/match.hpp"
#include "rules/common/network_type.hpp"
#include "rules/common/port.hpp"
#include "rules/common/process.hpp"
#include "rules/logic/logic.hpp"

#include <algorithm>

namespace krav::rules {

namespace {

// Turns a result holding a concrete rule pointer into one holding the base pointer; an error
// passes through unchanged.
template <class T>
Result<RulePtr> Up(Result<std::shared_ptr<T>> r) {
  if (!r) return r.error();
  return RulePtr(std::move(*r));
}

}  // namespace

RuleSettings SettingsInForce() { return RuleSettings{component::geodata::GeodataMode()}; }

common::ParseRuleFunc RuleFactory(common::RuleProviderLookupPtr providers) {
  // The settings are read inside the lambda, at each call, so a factory that is kept follows later
  // changes. The captured pointer keeps the lookup alive.
  return [providers = std::move(providers)](std::string_view tp, std::string_view payload,
                                            std::string_view target, const std::vector<std::string>& params,
                                            const common::SubRulesPtr& subRules) {
    return ParseRule(tp, payload, target, params, subRules, providers, SettingsInForce());
  };
}

common::ParseRuleFunc RuleFactory(common::RuleProviderLookupPtr providers, RuleSettings settings) {
  // Here the settings are copied when the factory is made, so later changes do not reach it.
  return [providers = std::move(providers), settings](std::string_view tp, std::string_view payload,
                                                      std::string_view target, const std::vector<std::string>& params,
                                                      const common::SubRulesPtr& subRules) {
    return ParseRule(tp, payload, target, params, subRules, providers, settings);
  };
}

Result<RulePtr> ParseRule(std::string_view tp, std::string_view payload, std::string_view target,
                          const std::vector<std::string>& params, const common::SubRulesPtr& subRules,
                          const common::RuleProviderLookupPtr& providers) {
  return ParseRule(tp, payload, target, params, subRules, providers, SettingsInForce());
}

Result<RulePtr> ParseRule(std::string_view tp, std::string_view payload, std::string_view target,
                          const std::vector<std::string>& params, const common::SubRulesPtr& subRules,
                          const common::RuleProviderLookupPtr& providers, const RuleSettings& settings) {
  using ::krav::RuleType;
  if (tp != "MATCH" && payload.empty()) return errorf("missing subsequent parameters: {}", tp);
  // Parameters are compared exactly, case included, and unknown ones are ignored.
  const auto has = [&params](std::string_view p) { return std::find(params.begin(), params.end(), p) != params.end(); };
  bool isSrc = has("src");
  // A source test implies no-resolve, while no-resolve alone leaves the test on the destination.
  bool noResolve = isSrc || has("no-resolve");
  // These names are shorthand: SRC-IP-CIDR sets both flags and so builds the same rule as IP-CIDR
  // with src. SRC-PORT is absent because its rule type already selects the port.
  if (tp == "SRC-GEOIP" || tp == "SRC-IP-ASN" || tp == "SRC-IP-CIDR" || tp == "SRC-IP-SUFFIX")
    isSrc = noResolve = true;
  std::string adapter(target);

  if (tp == "DOMAIN") return RulePtr(common::NewDomain(common::ToLower(payload), adapter));
  if (tp == "DOMAIN-SUFFIX") return RulePtr(common::NewDomainSuffix(common::ToLower(payload), adapter));
  if (tp == "DOMAIN-KEYWORD") return RulePtr(common::NewDomainKeyword(common::ToLower(payload), adapter));
  if (tp == "DOMAIN-WILDCARD") return RulePtr(common::NewDomainWildcard(common::ToLower(payload), adapter));
  // The expression goes in as written, because lowering it would turn \D into \d and reverse its
  // meaning. Case is ignored through the compile options instead.
  if (tp == "DOMAIN-REGEX") return common::NewDomainRegex(payload, adapter);
  if (tp == "GEOSITE") return common::NewGEOSITE(payload, adapter);
  // GEOIP is the one type that uses GeodataMode itself; logic rules only hand the settings on to
  // their conditions.
  if (tp == "GEOIP" || tp == "SRC-GEOIP") return Up(common::NewGEOIP(payload, adapter, isSrc, noResolve, settings.GeodataMode));
  if (tp == "IP-ASN" || tp == "SRC-IP-ASN") return common::NewIPASN(payload, adapter, isSrc, noResolve);
  if (tp == "IP-CIDR" || tp == "IP-CIDR6" || tp == "SRC-IP-CIDR")
    return common::NewIPCIDR(payload, adapter,
                             {common::WithIPCIDRSourceIP(isSrc), common::WithIPCIDRNoResolve(noResolve)});
  if (tp == "IP-SUFFIX" || tp == "SRC-IP-SUFFIX") return common::NewIPSuffix(payload, adapter, isSrc, noResolve);
  // The port kinds take no notice of src: DST-PORT with src still tests the destination port.
  if (tp == "SRC-PORT") return common::NewPort(payload, adapter, RuleType::SrcPort);
  if (tp == "DST-PORT") return common::NewPort(payload, adapter, RuleType::DstPort);
  if (tp == "IN-PORT") return common::NewPort(payload, adapter, RuleType::InPort);
  if (tp == "DSCP") return common::NewDSCP(payload, adapter);
  if (tp == "PROCESS-NAME") return common::NewProcess(payload, adapter, RuleType::ProcessName);
  if (tp == "PROCESS-PATH") return common::NewProcess(payload, adapter, RuleType::ProcessPath);
  if (tp == "PROCESS-NAME-REGEX") return common::NewProcess(payload, adapter, RuleType::ProcessNameRegex);
  if (tp == "PROCESS-PATH-REGEX") return common::NewProcess(payload, adapter, RuleType::ProcessPathRegex);
  if (tp == "PROCESS-NAME-WILDCARD") return common::NewProcess(payload, adapter, RuleType::ProcessNameWildcard);
  if (tp == "PROCESS-PATH-WILDCARD") return common::NewProcess(payload, adapter, RuleType::ProcessPathWildcard);
  if (tp == "NETWORK") return common::NewNetworkType(payload, adapter);
  if (tp == "IN-TYPE") return common::NewInType(payload, adapter);
  if (tp == "IN-USER") return common::NewInUser(payload, adapter);
  if (tp == "IN-NAME") return common::NewInName(payload, adapter);
  if (tp == "UID") return errorf("uid rule not support this platform");
  // The provider name is not looked up here, so a rule naming an absent provider still parses, and
  // it can match once the lookup knows the name.
  if (tp == "RULE-SET") return common::NewRuleSet(payload, adapter, isSrc, noResolve, providers);
  // A payload given to MATCH is dropped.
  if (tp == "MATCH") return common::NewMatch(adapter);
  if (tp == "SUB-RULE" || tp == "AND" || tp == "OR" || tp == "NOT") {
    // Conditions are built with the providers and settings of the rule around them, so one logic
    // rule does not mix two geodata modes when the settings in force change.
    const auto parse = RuleFactory(providers, settings);
    // The target is passed as the name of the sub-rule set, not as an outbound for the flow.
    if (tp == "SUB-RULE") return Up(logic::NewSubRule(payload, adapter, subRules, parse));
    if (tp == "AND") return Up(logic::NewAND(payload, adapter, parse));
    if (tp == "OR") return Up(logic::NewOR(payload, adapter, parse));
    return Up(logic::NewNOT(payload, adapter, parse));
  }
  // Names must match in case as well, so "domain" ends here too.
  return errorf("unsupported rule type: {}", tp);
}

}  // namespace krav::rules
