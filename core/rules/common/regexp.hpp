// Case-insensitive regular expressions of rules (DOMAIN-REGEX and the
// process expression kinds), compiled once and searched anywhere in a text.
//
// Expressions come from configurations and rule sets, so every search runs
// with match and depth limits: a pattern that backtracks without end gives
// up as "no match" (logged once per expression) instead of stalling the
// connection's task.
#pragma once

#include "common/result.hpp"

#include <atomic>
#include <memory>
#include <string>
#include <string_view>

namespace krav::rules::common {

class Regexp {
 public:
  // Compiles source caselessly; the error is the engine's message.
  static Result<std::shared_ptr<const Regexp>> Compile(std::string_view source);
  // An anchored, caseless literal: Unicode-aware equality ignoring case.
  static Result<std::shared_ptr<const Regexp>> CompileLiteral(std::string_view text);

  ~Regexp();
  Regexp(const Regexp&) = delete;
  Regexp& operator=(const Regexp&) = delete;

  // Whether the expression matches somewhere in text; engine errors and
  // limit hits are no match.
  bool MatchString(std::string_view text) const;
  const std::string& String() const noexcept { return source_; }

 private:
  Regexp() = default;
  static Result<std::shared_ptr<const Regexp>> Build(std::string_view source, uint32_t options);

  std::string source_;
  void* code_ = nullptr;     // pcre2_code_8
  void* context_ = nullptr;  // pcre2_match_context_8
  mutable std::atomic<bool> warned_{false};
};
using RegexpPtr = std::shared_ptr<const Regexp>;

}  // namespace krav::rules::common
