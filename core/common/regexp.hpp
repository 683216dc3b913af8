// Regular expressions of rules and providers (PCRE2, UTF-8), compiled once
// and searched anywhere in a text.
//
// Patterns come from configurations, rule sets and downloaded content, so
// every search runs under match, depth and heap limits: a pattern that
// backtracks without end gives up as "no match" (logged once per
// expression) instead of stalling the task.
#pragma once

#include "common/result.hpp"

#include <atomic>
#include <memory>
#include <string>
#include <string_view>

namespace krav::regexp {

class Regexp;
using RegexpPtr = std::shared_ptr<const Regexp>;

struct Options {
  bool caseless = false;
  // source is plain text the whole subject must equal.
  bool literal = false;
  // Names the user in the log line of a limit hit, e.g. "Rule".
  std::string_view owner = "Regexp";
};

class Regexp {
 public:
  // The error reads "error parsing regexp: <engine message> at offset N: `source`".
  static Result<RegexpPtr> Compile(std::string_view source, const Options& options = {});

  ~Regexp();
  Regexp(const Regexp&) = delete;
  Regexp& operator=(const Regexp&) = delete;

  // Whether the expression matches somewhere in text; engine errors and
  // limit hits are no match.
  bool MatchString(std::string_view text) const;
  // Every match in text replaced by target, where $1, ${1} and ${name} stand
  // for groups and $$ for "$"; unknown or unset groups are empty.
  Result<std::string> ReplaceAllString(std::string_view text, std::string_view target) const;
  const std::string& String() const noexcept { return source_; }

 private:
  Regexp() = default;

  std::string source_;
  std::string owner_;
  void* code_ = nullptr;     // pcre2_code_8
  void* context_ = nullptr;  // pcre2_match_context_8
  mutable std::atomic<bool> warned_{false};
};

}  // namespace krav::regexp
