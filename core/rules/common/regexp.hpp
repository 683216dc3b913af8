// Rule expressions (DOMAIN-REGEX and the process kinds) are the shared ones,
// compiled caselessly; a limit hit is logged under "[Rule]".
#pragma once

#include "common/regexp.hpp"

#include <string_view>

namespace krav::rules::common {

using ::krav::regexp::Regexp;
using ::krav::regexp::RegexpPtr;

// Caseless; the error is the engine's message.
inline Result<RegexpPtr> CompileRuleRegexp(std::string_view source) {
  return Regexp::Compile(source, {.caseless = true, .owner = "Rule"});
}
// An anchored, caseless literal: Unicode-aware equality ignoring case.
inline Result<RegexpPtr> CompileRuleLiteral(std::string_view text) {
  return Regexp::Compile(text, {.caseless = true, .literal = true, .owner = "Rule"});
}

}  // namespace krav::rules::common
