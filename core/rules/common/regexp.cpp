/*
 * Compiles patterns with PCRE2 and tests text against them under fixed limits. Compile and
 * CompileLiteral differ only in the options they give Build, which makes the object that owns the
 * compiled code and its match context. Threads can share one expression in MatchString, which only
 * reads the code and context and keeps its match data per thread.
 */
#include "rules/common/regexp.hpp"

#include "common/log/log.hpp"

#define PCRE2_CODE_UNIT_WIDTH 8
#include <pcre2.h>

namespace krav::rules::common {

namespace {

// Enough for any sane rule; a catastrophic pattern hits them in
// milliseconds.
constexpr uint32_t kMatchLimit = 1'000'000;
constexpr uint32_t kDepthLimit = 10'000;
// PCRE2 counts this limit in KiB, so the value is 16 MiB.
constexpr uint32_t kHeapLimitKiB = 16 * 1024;

struct MatchData {
  pcre2_match_data* data = pcre2_match_data_create(1, nullptr);
  ~MatchData() { pcre2_match_data_free(data); }
};

std::string ErrorText(int code) {
  PCRE2_UCHAR buf[256];
  const int n = pcre2_get_error_message(code, buf, sizeof buf);
  if (n < 0) return "regular expression error";
  return std::string(reinterpret_cast<const char*>(buf), static_cast<size_t>(n));
}

}  // namespace

Result<RegexpPtr> Regexp::Build(std::string_view source, uint32_t options) {
  int err = 0;
  PCRE2_SIZE offset = 0;
  pcre2_code* code = pcre2_compile(reinterpret_cast<PCRE2_SPTR>(source.data()), source.size(),
                                   options | PCRE2_CASELESS | PCRE2_UTF | PCRE2_MATCH_INVALID_UTF,
                                   &err, &offset, nullptr);
  if (code == nullptr)
    return errorf("error parsing regexp: {} at offset {}: `{}`", ErrorText(err), offset, source);
  // JIT is optional: where it is missing the interpreter runs the same
  // pattern under the same limits.
  pcre2_jit_compile(code, PCRE2_JIT_COMPLETE);
  pcre2_match_context* ctx = pcre2_match_context_create(nullptr);
  pcre2_set_match_limit(ctx, kMatchLimit);
  pcre2_set_depth_limit(ctx, kDepthLimit);
  pcre2_set_heap_limit(ctx, kHeapLimitKiB);
  std::shared_ptr<Regexp> re(new Regexp());
  re->source_ = std::string(source);
  re->code_ = code;
  re->context_ = ctx;
  return RegexpPtr(std::move(re));
}

Result<RegexpPtr> Regexp::Compile(std::string_view source) { return Build(source, 0); }

Result<RegexpPtr> Regexp::CompileLiteral(std::string_view text) {
  // Anchoring both ends turns the search into equality: "curl" accepts "CURL" but not "curl.exe".
  // PCRE2_LITERAL makes a dot or bracket an ordinary character.
  return Build(text, PCRE2_LITERAL | PCRE2_ANCHORED | PCRE2_ENDANCHORED);
}

Regexp::~Regexp() {
  pcre2_match_context_free(static_cast<pcre2_match_context*>(context_));
  pcre2_code_free(static_cast<pcre2_code*>(code_));
}

bool Regexp::MatchString(std::string_view text) const {
  thread_local MatchData md;
  const int rc = pcre2_match(static_cast<const pcre2_code*>(code_),
                             reinterpret_cast<PCRE2_SPTR>(text.data()), text.size(), 0, 0, md.data,
                             static_cast<pcre2_match_context*>(context_));
  // The match data has room for one pair of offsets, so a pattern with capture groups can return 0
  // on success; hence zero counts as a match.
  if (rc >= 0) return true;
  if (rc == PCRE2_ERROR_NOMATCH) return false;
  // exchange returns the old value, so an expression warns once, however often and on however many
  // threads it gives up.
  if (!warned_.exchange(true, std::memory_order_relaxed))
    log::Warnln("[Rule] regular expression `{}` gave up: {}", source_, ErrorText(rc));
  return false;
}

}  // namespace krav::rules::common
