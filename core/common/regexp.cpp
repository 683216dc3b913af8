/*
 * Compiles patterns with PCRE2 and runs searches and replacements under fixed resource limits.
 * Compile builds the compiled code and a match context that carries the limits; the Regexp owns
 * both until its destructor. MatchString and ReplaceAllString pass the two to every engine call.
 * They differ on failure: the first answers false and logs once, the second returns an Error.
 */
#include "common/regexp.hpp"

#include "common/log/log.hpp"

// Must come before pcre2.h, which uses it to map the unsuffixed names to the 8-bit library.
#define PCRE2_CODE_UNIT_WIDTH 8
#include <pcre2.h>

#include <vector>

namespace krav::regexp {

namespace {

// Far above what a rule or a name filter needs; a catastrophic pattern hits
// them in milliseconds.
constexpr uint32_t kMatchLimit = 1'000'000;
constexpr uint32_t kDepthLimit = 10'000;
// The engine counts this in KiB, so the value is 16 MiB.
constexpr uint32_t kHeapLimitKiB = 16 * 1024;
// A rename never needs to grow a text beyond this.
constexpr size_t kMaxReplaced = 64 * 1024;

// One offset pair is enough, since MatchString needs only yes or no and never reads group
// positions.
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

Result<RegexpPtr> Regexp::Compile(std::string_view source, const Options& options) {
  // Invalid UTF-8 in a searched text is no error, but the pattern itself must be valid.
  uint32_t flags = PCRE2_UTF | PCRE2_MATCH_INVALID_UTF;
  if (options.caseless) flags |= PCRE2_CASELESS;
  // Anchoring both ends turns a search into equality: "a.b" matches neither "xa.b" nor "axb".
  if (options.literal) flags |= PCRE2_LITERAL | PCRE2_ANCHORED | PCRE2_ENDANCHORED;
  int err = 0;
  PCRE2_SIZE offset = 0;
  pcre2_code* code =
      pcre2_compile(reinterpret_cast<PCRE2_SPTR>(source.data()), source.size(), flags, &err, &offset, nullptr);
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
  re->owner_ = std::string(options.owner);
  re->code_ = code;
  re->context_ = ctx;
  return RegexpPtr(std::move(re));
}

Regexp::~Regexp() {
  pcre2_match_context_free(static_cast<pcre2_match_context*>(context_));
  pcre2_code_free(static_cast<pcre2_code*>(code_));
}

bool Regexp::MatchString(std::string_view text) const {
  // The engine writes to this block during a match, so each thread keeps its own.
  thread_local MatchData md;
  const int rc = pcre2_match(static_cast<const pcre2_code*>(code_), reinterpret_cast<PCRE2_SPTR>(text.data()),
                             text.size(), 0, 0, md.data, static_cast<pcre2_match_context*>(context_));
  // Zero is also a match: the pattern has more groups than the single pair can hold.
  if (rc >= 0) return true;
  if (rc == PCRE2_ERROR_NOMATCH) return false;
  if (!warned_.exchange(true, std::memory_order_relaxed))
    log::Warnln("[{}] regular expression `{}` gave up: {}", owner_, source_, ErrorText(rc));
  return false;
}

Result<std::string> Regexp::ReplaceAllString(std::string_view text, std::string_view target) const {
  const uint32_t options = PCRE2_SUBSTITUTE_GLOBAL | PCRE2_SUBSTITUTE_OVERFLOW_LENGTH |
                           PCRE2_SUBSTITUTE_UNKNOWN_UNSET | PCRE2_SUBSTITUTE_UNSET_EMPTY;
  // A first guess: a text of 10 and a target of 5 bytes get 79.
  std::vector<PCRE2_UCHAR> out(text.size() + target.size() + 64);
  for (int attempt = 0; attempt < 2; ++attempt) {
    PCRE2_SIZE len = out.size();
    const int rc = pcre2_substitute(static_cast<const pcre2_code*>(code_), reinterpret_cast<PCRE2_SPTR>(text.data()),
                                    text.size(), 0, options, nullptr, static_cast<pcre2_match_context*>(context_),
                                    reinterpret_cast<PCRE2_SPTR>(target.data()), target.size(), out.data(), &len);
    if (rc >= 0) return std::string(reinterpret_cast<const char*>(out.data()), len);
    // On overflow len holds the needed size including the final zero, so needing 200 retries with
    // 201.
    if (rc != PCRE2_ERROR_NOMEMORY || len > kMaxReplaced) return errorf("{}", ErrorText(rc));
    out.resize(len + 1);
  }
  return errorf("{}", ErrorText(PCRE2_ERROR_NOMEMORY));
}

}  // namespace krav::regexp
