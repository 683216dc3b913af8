/*
 * Takes rule lines apart and writes them back, decides whether a changed SetupState calls for a
 * new core set-up, and picks texts to show. parseRuleText and ParsedRule::format mirror each
 * other: the rule type selects which optional field holds the payload and which the target, so
 * both must change together.
 */
#include "foundation/profile.hpp"

#include "foundation/json.hpp"

#include "foundation/helpers.hpp"

namespace tarvix::foundation {

namespace {

bool isOption(std::string_view part) { return part == "src" || part == "no-resolve"; }

// The parts are views into text and must not outlive it. Empty parts are kept: "a,,b" gives three,
// and an empty text gives one.
std::vector<std::string_view> splitCommas(std::string_view text) {
  std::vector<std::string_view> parts;
  std::size_t start = 0;
  while (true) {
    std::size_t comma = text.find(',', start);
    if (comma == std::string_view::npos) {
      parts.push_back(text.substr(start));
      return parts;
    }
    parts.push_back(text.substr(start, comma - start));
    start = comma + 1;
  }
}

}  // namespace

std::string Profile::displayLabel() const {
  std::string trimmed = trimText(label);
  return trimmed.empty() ? std::to_string(id) : trimmed;
}

bool supportsNoResolve(RuleAction action) {
  switch (action) {
    case RuleAction::GEOIP:
    case RuleAction::IP_ASN:
    case RuleAction::SRC_IP_ASN:
    case RuleAction::IP_CIDR:
    case RuleAction::IP_CIDR6:
    case RuleAction::IP_SUFFIX:
    case RuleAction::RULE_SET: return true;
    default: return false;
  }
}

krav::Result<ParsedRule> parseRuleText(std::string_view line) {
  std::vector<std::string_view> parts = splitCommas(line);
  if (parts.size() < 2) return krav::errorf("invalid rule, no comma: {}", line);
  bool onlyOptions = true;
  for (auto p : parts) onlyOptions = onlyOptions && isOption(p);
  if (onlyOptions) return krav::errorf("invalid rule, only options: {}", line);

  ParsedRule r;
  // Options trail the target; the type and the target stay in front of them.
  while (parts.size() > 2 && isOption(parts.back())) {
    // "GEOIP,CN,DIRECT,src,no-resolve" loses no-resolve, then src, and the loop stops at DIRECT
    // with three parts left.
    if (parts.back() == "src") r.src = true;
    else r.noResolve = true;
    parts.pop_back();
  }
  // The text of an unknown type is not kept; the rule counts as DOMAIN from here on.
  r.ruleAction = enumFromWire<RuleAction>(parts.front()).value_or(RuleAction::DOMAIN);

  std::string target(parts.back());
  std::string payload;
  // A payload may itself hold commas, so "AND,((NETWORK,UDP),(DST-PORT,443)),REJECT" has its four
  // middle parts joined again. A line of two parts gets an empty payload.
  for (std::size_t i = 1; i + 1 < parts.size(); ++i) {
    if (i > 1) payload += ',';
    payload += parts[i];
  }
  if (r.ruleAction == RuleAction::SUB_RULE) r.subRule = std::move(target);
  else r.ruleTarget = std::move(target);
  if (r.ruleAction == RuleAction::RULE_SET) r.ruleProvider = std::move(payload);
  else r.content = std::move(payload);
  return r;
}

std::string ParsedRule::format() const {
  const auto& payload = ruleAction == RuleAction::RULE_SET ? ruleProvider : content;
  const auto& target = ruleAction == RuleAction::SUB_RULE ? subRule : ruleTarget;
  std::string line(ruleTypeText(ruleAction));
  line += ',';
  line += payload.value_or("");
  line += ',';
  line += target.value_or("");
  // Parsing sets the flags for any type, but they are written only for these types, and src comes
  // first whatever the order was in the line read.
  if (supportsNoResolve(ruleAction)) {
    if (src) line += ",src";
    if (noResolve) line += ",no-resolve";
  }
  return line;
}

bool SetupState::needsSetup(const std::optional<SetupState>& previous) const {
  // With no earlier state there is nothing to compare, so a caller cannot rely on this to start
  // the first set-up.
  if (!previous) return false;
  const SetupState& p = *previous;
  if (profileId != p.profileId || profileLastUpdateDate != p.profileLastUpdateDate) return true;
  const bool rulesDiffer = !deepEqual(addedRules, p.addedRules);
  const bool scriptDiffers = !deepEqual(script, p.script);
  // Under an unchanged type only one input counts: the script for OverwriteType::script, the added
  // rules otherwise. A changed type alone does not ask for a set-up; the rules or the script must
  // differ too.
  if (overwriteType == p.overwriteType) {
    if (overwriteType == OverwriteType::script ? scriptDiffers : rulesDiffer) return true;
  } else if (rulesDiffer || scriptDiffers) {
    return true;
  }
  if (overrideDns != p.overrideDns) return true;
  // The app's DNS block counts wherever the running configuration carries
  // it; the profile is the same here, so the last build tells whether its
  // own DNS is enabled.
  if (!overrideDns && !p.appDnsInUse) return false;
  return !(dns == p.dns);
}

std::string firstNonBlank(const std::optional<std::string>& preferred,
                          const std::vector<std::string>& candidates) {
  if (preferred) {
    std::string t = trimText(*preferred);
    if (!t.empty()) return t;
  }
  for (const auto& c : candidates) {
    std::string t = trimText(c);
    if (!t.empty()) return t;
  }
  return "";
}

// json.hpp has to be included above, because an explicit instantiation emits only members whose
// definitions are visible, and read and write are defined there. Each extern template line in the
// header needs its partner here, or users of that record fail to link.
template struct RecordImpl<Profile>;
template struct RecordImpl<Rule>;
template struct RecordImpl<Script>;
template struct RecordImpl<LandingProxy>;

}  // namespace tarvix::foundation
