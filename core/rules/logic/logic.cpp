/*
 * Parses parenthesised conditions into rules and combines their verdicts. ParsePayload finds the
 * top-level pairs of parentheses and hands the text of each to the parse callback, which can come
 * back into this code for nested logic rules. Logic keeps the resulting rules and evaluates them
 * by its type. AND, OR and NOT return their own adapter, while a SUB-RULE uses its adapter as the
 * name of the set to search and returns the target found there.
 */
#include "rules/logic/logic.hpp"

#include <algorithm>

namespace krav::rules::logic {

namespace {

// Counts the ParsePayload calls active on this thread. Nested rules re-enter through the parse
// callback, which has no argument to carry the depth.
thread_local int t_depth = 0;

struct DepthGuard {
  DepthGuard() { ++t_depth; }
  ~DepthGuard() { --t_depth; }
};

Result<std::vector<Range>> Format(std::string_view payload) {
  std::vector<size_t> open;
  std::vector<Range> ranges;
  for (size_t i = 0; i < payload.size(); ++i) {
    if (payload[i] == '(') {
      open.push_back(i);
    } else if (payload[i] == ')') {
      if (open.empty()) return errorf("missing '('");
      // A closing parenthesis pairs with the last open one, so inner pairs are recorded first:
      // "((A,1),(B,2))" gives 1-5, 7-11 and then 0-12.
      ranges.push_back({open.back(), i});
      open.pop_back();
    }
  }
  if (!open.empty()) return errorf("format error is missing )");
  // Sorting by start puts an outer pair before those inside it, here 0-12, 1-5, 7-11. ParsePayload
  // relies on this order.
  std::sort(ranges.begin(), ranges.end(), [](const Range& a, const Range& b) { return a.start < b.start; });
  return ranges;
}

Result<RulePtr> PayloadToRule(std::string_view text, const ParseRuleFunc& parse) {
  const auto line = common::ParseRulePayload(text, false);
  if (line.type.empty()) return errorf("[{}] format is error", text);
  if (line.type == "MATCH" || line.type == "SUB-RULE")
    return errorf("unsupported rule type [{}] on logic rule", line.type);
  // A condition gets an empty target and no sub-rule sets, since Logic uses only its verdict. That
  // is also why a SUB-RULE could not work in this place.
  return parse(line.type, line.payload, "", line.params, nullptr);
}

Result<std::vector<RulePtr>> ParsePayload(std::string_view payload, const ParseRuleFunc& parse) {
  if (payload.size() < 2 || payload.front() != '(' || payload.back() != ')')
    return errorf("payload format error");
  // The outermost call sees 0, so 32 levels pass and the 33rd is refused.
  if (t_depth >= kMaxLogicDepth) return errorf("logic rule nested too deeply");
  DepthGuard guard;
  auto ranges = Format(payload);
  if (!ranges) return ranges.error();
  std::vector<Range> selected;
  for (const Range& r : *ranges) {
    // The pair around the whole payload is only a wrapper, so "(A,1)" alone yields no condition.
    if (r.start == 0 && r.end == payload.size() - 1) continue;
    // Pairs either nest or lie apart, so comparing with the last selected one is enough to find
    // those inside a condition. They stay part of that condition's text.
    if (!selected.empty() && r.start > selected.back().start && r.end < selected.back().end) continue;
    selected.push_back(r);
  }
  std::vector<RulePtr> rules;
  rules.reserve(selected.size());
  for (const Range& r : selected) {
    // For the pair 1-5 this is substr(2, 3), which is "A,1".
    auto rule = PayloadToRule(payload.substr(r.start + 1, r.end - r.start - 1), parse);
    if (!rule) return rule.error();
    rules.push_back(std::move(*rule));
  }
  return rules;
}

Result<std::shared_ptr<Logic>> Build(std::string_view payload, std::string adapter, ::krav::RuleType type,
                                     const ParseRuleFunc& parse) {
  auto rules = ParsePayload(payload, parse);
  if (!rules) return rules.error();
  return std::make_shared<Logic>(std::string(payload), std::move(adapter), type, std::move(*rules), nullptr);
}

}  // namespace

Logic::Logic(std::string payload, std::string adapter, ::krav::RuleType ruleType,
             std::vector<RulePtr> rules, SubRulesPtr subRules)
    : payload_(std::move(payload)),
      adapter_(std::move(adapter)),
      ruleType_(ruleType),
      rules_(std::move(rules)),
      subRules_(std::move(subRules)) {}

RuleMatch Logic::Match(Metadata& metadata, const RuleMatchHelper& helper) {
  // AND and OR stop at the first condition that settles the result, so later ones, with any
  // process search or lookup they would start, do not run.
  switch (ruleType_) {
    case ::krav::RuleType::AND:
      for (const auto& r : rules_)
        if (!r->Match(metadata, helper).first) return {false, ""};
      return {true, adapter_};
    case ::krav::RuleType::OR:
      for (const auto& r : rules_)
        if (r->Match(metadata, helper).first) return {true, adapter_};
      return {false, ""};
    case ::krav::RuleType::NOT:
      if (!rules_.empty() && !rules_[0]->Match(metadata, helper).first) return {true, adapter_};
      return {false, ""};
    case ::krav::RuleType::SubRules:
      if (!rules_.empty() && rules_[0]->Match(metadata, helper).first)
        return MatchSubRules(metadata, helper, adapter_);
      return {false, ""};
    default:
      return {false, ""};
  }
}

RuleMatch Logic::MatchSubRules(Metadata& metadata, const RuleMatchHelper& helper,
                               std::string_view name) const {
  // This pointer keeps the sets alive for the whole search. If they are gone, or the name is
  // unknown, the rule does not match.
  const auto sets = subRules_.lock();
  if (!sets) return {false, ""};
  auto set = sets->find(name);
  if (set == sets->end()) return {false, ""};
  for (const auto& rule : set->second) {
    RuleMatch candidate;
    const auto* sub = rule->RuleType() == ::krav::RuleType::SubRules ? dynamic_cast<const Logic*>(rule.get())
                                                                      : nullptr;
    if (sub) {
      // Only the nested rule's condition decides whether its set is asked;
      // that set's answer, match or not, ends this search.
      if (sub->rules_.empty() || !sub->rules_[0]->Match(metadata, helper).first) continue;
      // The nested name is looked up in this rule's own sets, not through the pointer sub holds.
      candidate = MatchSubRules(metadata, helper, sub->adapter_);
    } else {
      candidate = rule->Match(metadata, helper);
      if (!candidate.first) continue;
      // The target is the rule's Adapter, whatever name its match returned.
      if (rule->RuleType() != ::krav::RuleType::SubRules) candidate.second = rule->Adapter();
    }
    // A target that is to be passed over does not end the search; the next rule of the set gets
    // its turn.
    if (candidate.first &&
        (candidate.second == "PASS-RULE" || (helper.CheckPassRule && helper.CheckPassRule(candidate.second))))
      continue;
    return candidate;
  }
  return {false, ""};
}

std::string Logic::Payload() const {
  // call_once lets one thread write payload_ while others wait, and nothing writes it afterwards.
  // A SUB-RULE keeps the text it was built with.
  std::call_once(payloadOnce_, [this] {
    auto cond = [](const RulePtr& r) { return fmt::format("({},{})", String(r->RuleType()), r->Payload()); };
    if (ruleType_ == ::krav::RuleType::AND || ruleType_ == ::krav::RuleType::OR) {
      const std::string_view sep = ruleType_ == ::krav::RuleType::AND ? " && " : " || ";
      std::string out = "(";
      for (size_t i = 0; i < rules_.size(); ++i) {
        if (i) out += sep;
        out += cond(rules_[i]);
      }
      // Two conditions under AND give "((T,p) && (U,q))".
      payload_ = out + ")";
    } else if (ruleType_ == ::krav::RuleType::NOT && !rules_.empty()) {
      payload_ = fmt::format("(!{})", cond(rules_[0]));
    }
  });
  return payload_;
}

// Nested logic rules answer with the names of their own conditions, and a name used twice appears
// twice.
std::vector<std::string> Logic::ProviderNames() const {
  std::vector<std::string> out;
  for (const auto& r : rules_) {
    auto names = r->ProviderNames();
    out.insert(out.end(), names.begin(), names.end());
  }
  return out;
}

Result<std::shared_ptr<Logic>> NewAND(std::string_view payload, std::string adapter, const ParseRuleFunc& parse) {
  return Build(payload, std::move(adapter), ::krav::RuleType::AND, parse);
}

Result<std::shared_ptr<Logic>> NewOR(std::string_view payload, std::string adapter, const ParseRuleFunc& parse) {
  return Build(payload, std::move(adapter), ::krav::RuleType::OR, parse);
}

Result<std::shared_ptr<Logic>> NewNOT(std::string_view payload, std::string adapter, const ParseRuleFunc& parse) {
  auto rule = Build(payload, std::move(adapter), ::krav::RuleType::NOT, parse);
  // Match reads only rules_[0], so a second condition would go unnoticed. A parse error skips this
  // test and is returned as it is.
  if (rule && (*rule)->Rules().size() != 1) return errorf("not rule must contain one rule");
  return rule;
}

Result<std::shared_ptr<Logic>> NewSubRule(std::string_view payload, std::string adapter, SubRulesPtr subRules,
                                          const ParseRuleFunc& parse) {
  // ParsePayload drops the pair around the whole text, so the condition is wrapped once more:
  // "(A,1)" becomes "((A,1))" and its pair 1-5 survives.
  auto rules = ParsePayload(fmt::format("({})", payload), parse);
  if (!rules) return rules.error();
  if (rules->size() != 1) return errorf("Sub-Rule rule must contain one rule");
  return std::make_shared<Logic>(std::string(payload), std::move(adapter), ::krav::RuleType::SubRules,
                                 std::move(*rules), std::move(subRules));
}

}  // namespace krav::rules::logic
