/*
 * Compares the name or path of the process behind a flow with a pattern, by regular expression, by
 * wildcard or by equality ignoring case. NewProcess compiles what the kind needs, the constructor
 * prepares the lowered pattern and the ASCII flag, and Match picks the field and leaves the
 * comparison to MatchValue.
 */
#include "rules/common/process.hpp"

#include "common/strings.hpp"
#include "rules/common/domain_wildcard.hpp"

#include <algorithm>

namespace krav::rules::common {

namespace {

bool IsAscii(std::string_view s) {
  return std::all_of(s.begin(), s.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; });
}

bool IsPathKind(::krav::RuleType t) {
  return t == ::krav::RuleType::ProcessPath || t == ::krav::RuleType::ProcessPathRegex ||
         t == ::krav::RuleType::ProcessPathWildcard;
}

}  // namespace

Process::Process(std::string pattern, std::string adapter, ::krav::RuleType ruleType, RegexpPtr regexp)
    : pattern_(std::move(pattern)),
      adapter_(std::move(adapter)),
      ruleType_(ruleType),
      regexp_(std::move(regexp)),
      lowerPattern_(ToLower(pattern_)),
      asciiPattern_(IsAscii(pattern_)) {}

bool Process::MatchValue(std::string_view value) const {
  switch (ruleType_) {
    case ::krav::RuleType::ProcessNameRegex:
    case ::krav::RuleType::ProcessPathRegex:
      return regexp_ && regexp_->MatchString(value);
    case ::krav::RuleType::ProcessNameWildcard:
    case ::krav::RuleType::ProcessPathWildcard:
      // Both sides are lowered, so case plays no part in the wildcard test.
      return WildcardMatch(lowerPattern_, ToLower(value));
    default:
      // Folding ASCII letters is enough only when both sides are ASCII. The Kelvin sign folds to k
      // in Unicode, so even a plain pattern needs the caseless literal when the value is not
      // ASCII.
      if (asciiPattern_ && IsAscii(value)) return EqualFoldASCII(pattern_, value);
      return regexp_ && regexp_->MatchString(value);
  }
}

RuleMatch Process::Match(Metadata& metadata, const RuleMatchHelper& helper) {
  // This comes first because the callback may fill the two fields read below; without it they are
  // tested as they stand.
  if (helper.FindProcess) helper.FindProcess();
  const std::string& value = IsPathKind(ruleType_) ? metadata.ProcessPath : metadata.Process;
  return {MatchValue(value), adapter_};
}

Result<RulePtr> NewProcess(std::string_view pattern, std::string adapter, ::krav::RuleType ruleType) {
  RegexpPtr re;
  if (ruleType == ::krav::RuleType::ProcessNameRegex || ruleType == ::krav::RuleType::ProcessPathRegex) {
    auto compiled = CompileRuleRegexp(pattern);
    if (!compiled) return compiled.error();
    re = std::move(*compiled);
  } else if (ruleType == ::krav::RuleType::ProcessName || ruleType == ::krav::RuleType::ProcessPath) {
    // A literal cannot fail to compile; should it, the ASCII test still runs.
    if (auto lit = CompileRuleLiteral(pattern)) re = std::move(*lit);
  }
  return RulePtr(std::make_shared<Process>(std::string(pattern), std::move(adapter), ruleType, std::move(re)));
}

}  // namespace krav::rules::common
