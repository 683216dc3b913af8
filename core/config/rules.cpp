#include "config/rules.hpp"

#include "rules/parser.hpp"
#include "rules/provider/bundle.hpp"
#include "rules/provider/wrapper.hpp"

#include <fmt/format.h>

#include <unordered_set>
#include <utility>

namespace krav::config {

namespace {

// RULE-SET rules look their provider up in the tunnel's table on every
// match, so the providers an apply installs take effect at once. Providers
// build their rules when they load, with the settings in force then.
const rules::common::ParseRuleFunc& RuleParser() {
  static const auto& parse = *new rules::common::ParseRuleFunc(
      rules::RuleFactory(rules::provider::TunnelRuleProviders()));
  return parse;
}

std::string JoinPath(const std::vector<std::string_view>& path, std::string_view last) {
  std::string out;
  for (auto name : path) {
    out.append(name);
    out.append("->");
  }
  out.append(last);
  return out;
}

// Walks the SUB-RULE references from start, depth first, with an explicit
// stack so that long chains cannot exhaust the call stack. Names already
// walked without a failure (clean) are not walked again: nothing reachable
// from them can close a circle through the current path.
::krav::Status CheckCircular(const std::string& start, const rules::common::SubRules& subRules,
                             std::unordered_set<std::string_view>& clean) {
  if (clean.contains(start)) return {};
  struct Frame {
    std::string_view name;
    const std::vector<RulePtr>* rules;
    size_t next = 0;
  };
  std::vector<Frame> frames;
  std::vector<std::string_view> path;
  std::unordered_set<std::string_view> onPath;
  const auto push = [&](std::string_view name, const std::vector<RulePtr>& rules) {
    frames.push_back(Frame{name, &rules, 0});
    path.push_back(name);
    onPath.insert(name);
  };
  push(subRules.find(start)->first, subRules.find(start)->second);
  while (!frames.empty()) {
    Frame& f = frames.back();
    while (f.next < f.rules->size() && (*f.rules)[f.next]->RuleType() != ::krav::RuleType::SubRules) ++f.next;
    if (f.next == f.rules->size()) {
      clean.insert(f.name);
      onPath.erase(f.name);
      path.pop_back();
      frames.pop_back();
      continue;
    }
    const size_t i = f.next++;
    const std::string target = (*f.rules)[i]->Adapter();
    auto it = subRules.find(target);
    if (it == subRules.end()) return errorf("sub-rule[{}:{}] error: [{}] not found", i, f.name, target);
    if (onPath.contains(it->first)) return errorf("sub-rule error: circular references [{}]", JoinPath(path, target));
    if (clean.contains(it->first)) continue;
    push(it->first, it->second);
  }
  return {};
}

}  // namespace

Result<RuleProviders> parseRuleProviders(const RawConfig& raw) {
  // Providers reach the tunnel through its process-wide table and its
  // rule-update list, which need no installing here.
  RuleProviders out;
  out.reserve(raw.RuleProvider.size());
  for (const auto& [name, settings] : raw.RuleProvider) {
    auto p = rules::provider::ParseRuleProvider(name, settings, RuleParser(), rules::provider::MakeBundleFile);
    if (!p) return p.error();
    out[name] = std::move(*p);
  }
  return out;
}

rules::RuleSettings ruleSettingsOf(const RawConfig& raw) { return rules::RuleSettings{raw.GeodataMode}; }

Result<std::vector<RulePtr>> parseRules(const std::vector<std::string>& lines, const ProxyTable& proxies,
                                        const RuleProviders& providers, const SubRulesPtr& subRules,
                                        std::string_view listName, const rules::RuleSettings& settings) {
  const auto parse = rules::RuleFactory(rules::provider::TunnelRuleProviders(), settings);
  const bool wrap = listName == kMainRuleList;
  const rules::common::SubRulesPtr sets = subRules;
  std::vector<RulePtr> out;
  out.reserve(lines.size());
  for (size_t i = 0; i < lines.size(); ++i) {
    const std::string& line = lines[i];
    auto parts = rules::common::ParseRulePayload(line, true);
    if (parts.target.empty()) return errorf("{}[{}] [{}] error: format invalid", listName, i, line);
    if (!proxies.contains(parts.target)) {
      if (parts.type == "SUB-RULE") {
        if (!subRules || !subRules->contains(parts.target))
          return errorf("{}[{}] [{}] error: sub-rule [{}] not found", listName, i, line, parts.target);
      } else {
        return errorf("{}[{}] [{}] error: proxy [{}] not found", listName, i, line, parts.target);
      }
    }
    auto rule = parse(parts.type, parts.payload, parts.target, parts.params, sets);
    if (!rule) return errorf("{}[{}] [{}] error: {}", listName, i, line, rule.error());
    for (const auto& name : (*rule)->ProviderNames()) {
      if (!providers.contains(name))
        return errorf("{}[{}] [{}] error: rule set [{}] not found", listName, i, line, name);
    }
    if (wrap) {
      out.push_back(rules::provider::NewRuleWrapper(std::move(*rule)));
    } else {
      out.push_back(std::move(*rule));
    }
  }
  return out;
}

Result<SubRulesPtr> parseSubRules(const RawConfig& raw, const ProxyTable& proxies,
                                  const RuleProviders& providers) {
  auto subRules = std::make_shared<rules::common::SubRules>();
  // Every name first, so that a rule may name a list written after it.
  for (const auto& entry : raw.SubRules) (*subRules)[entry.first];
  for (const auto& [name, lines] : raw.SubRules) {
    if (name.empty()) return errorf("sub-rule name is empty");
    auto list = parseRules(lines, proxies, providers, subRules, fmt::format("sub-rules[{}]", name), ruleSettingsOf(raw));
    if (!list) return list.error();
    (*subRules)[name] = std::move(*list);
  }
  std::unordered_set<std::string_view> clean;
  for (const auto& entry : *subRules) {
    if (auto st = CheckCircular(entry.first, *subRules, clean); !st) return st.error();
  }
  return subRules;
}

tunnel::SubRuleTable ToSubRuleTable(const rules::common::SubRules& subRules) {
  tunnel::SubRuleTable out;
  out.reserve(subRules.size());
  for (const auto& [name, list] : subRules) out.emplace(name, list);
  return out;
}

tunnel::RuleProviderTable ToRuleProviderTable(const RuleProviders& providers) {
  tunnel::RuleProviderTable out;
  out.reserve(providers.size());
  for (const auto& [name, p] : providers) out.emplace(name, p);
  return out;
}

}  // namespace krav::config
