// Domain string matchers: one pattern of four kinds (full, keyword, domain,
// regular expression), and the MPH group that answers a whole GeoSite list
// with a few hash look-ups per query.
//
// Everything here is built on one task and then only read; any number of
// tasks may match at once.
#pragma once

#include "common/regexp.hpp"
#include "common/result.hpp"

#include <array>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace krav::component::geodata::strmatcher {

enum class Type : uint8_t { Full = 0, Substr = 1, Domain = 2, Regex = 3 };

class Matcher {
 public:
  virtual ~Matcher() = default;
  virtual bool Match(std::string_view text) const = 0;
  virtual std::string String() const = 0;
};
using MatcherPtr = std::unique_ptr<const Matcher>;

// The single matcher of a kind; a regular expression is compiled first and
// its error returned.
Result<MatcherPtr> New(Type type, std::string_view pattern);

class IndexMatcher {
 public:
  virtual ~IndexMatcher() = default;
  // The identifiers of the patterns that match; empty for none.
  virtual std::vector<uint32_t> Match(std::string_view text) const = 0;
};

// Hash of a text built from its last byte to its first, so the hash of each
// suffix falls out of one backward scan.
inline constexpr uint32_t kPrimeRK = 16777619;
uint32_t RollingHash(std::string_view s) noexcept;
// The seeded hash of the perfect-hash tables.
uint64_t memhashFallback(std::string_view p, uint64_t seed) noexcept;
// The smallest power of two strictly greater than v; 1 for v <= 1.
uint32_t nextPow2(uint32_t v) noexcept;

// The keyword automaton over a 53-symbol alphabet (letters without case,
// URL punctuation, digits; every other byte counts as "a"). Keywords and
// texts are walked from their last byte.
class ACAutomaton {
 public:
  static constexpr int kSymbols = 53;
  ACAutomaton();
  void Add(std::string_view keyword);
  void Build();
  bool Match(std::string_view text) const noexcept;

  size_t Nodes() const noexcept { return nodes_.size(); }

 private:
  struct Node {
    std::array<uint32_t, kSymbols> next{};
    uint32_t fail = 0;
    // A keyword ends here or on the failure chain (set by Build).
    bool match = false;
  };
  std::vector<Node> nodes_;
};

// Symbol of a byte; bytes 127..255 count like the unlisted ones.
int charSymbol(uint8_t c) noexcept;

class MphMatcherGroup final : public IndexMatcher {
 public:
  explicit MphMatcherGroup(uint32_t id) : count_(id) {}

  // Adds one pattern before Build; the identifier it will be matched with.
  Result<uint32_t> AddPattern(std::string_view pattern, Type type);
  void Build();
  bool Lookup(uint32_t h, std::string_view text) const noexcept;
  // text is expected in lower case.
  std::vector<uint32_t> Match(std::string_view text) const override;

  // Table sizes, for tests.
  size_t Seeds() const noexcept { return level0_.size(); }
  size_t Slots() const noexcept { return level1_.size(); }
  const std::vector<std::string>& Rules() const noexcept { return rules_; }

 private:
  struct matcherEntry {
    MatcherPtr m;
    uint32_t id;
  };
  std::unique_ptr<ACAutomaton> ac_;
  std::vector<matcherEntry> otherMatchers_;
  std::vector<std::string> rules_;
  std::vector<uint32_t> level0_;
  uint32_t level0Mask_ = 0;
  std::vector<uint32_t> level1_;
  uint32_t level1Mask_ = 0;
  uint32_t count_;
  std::unordered_map<std::string, uint32_t> ruleMap_;
};

}  // namespace krav::component::geodata::strmatcher
