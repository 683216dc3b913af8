// Regular expressions of proxy providers: name filters, exclude filters and
// renames. Patterns come from configurations and downloaded content, so every
// search runs under PCRE2 match, depth and heap limits: a pattern that
// backtracks without end gives up instead of stalling the task.
#pragma once

#include "common/result.hpp"

#include <atomic>
#include <memory>
#include <string>
#include <string_view>

namespace krav::adapter::provider {

class Regexp {
 public:
  // Case-sensitive, UTF-8. The error is the engine's message.
  static Result<std::shared_ptr<const Regexp>> Compile(std::string_view source);

  ~Regexp();
  Regexp(const Regexp&) = delete;
  Regexp& operator=(const Regexp&) = delete;

  // Whether the expression matches somewhere in text; a limit hit is no
  // match (logged once per expression).
  bool MatchString(std::string_view text) const;
  // Every match in text replaced by target, where $1, ${1} and ${name} stand
  // for groups and $$ for "$"; unknown or unset groups are empty.
  Result<std::string> ReplaceAllString(std::string_view text, std::string_view target) const;
  const std::string& String() const noexcept { return source_; }

 private:
  Regexp() = default;

  std::string source_;
  void* code_ = nullptr;     // pcre2_code_8
  void* context_ = nullptr;  // pcre2_match_context_8
  mutable std::atomic<bool> warned_{false};
};
using RegexpPtr = std::shared_ptr<const Regexp>;

}  // namespace krav::adapter::provider
