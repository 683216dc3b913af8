/*
 * Matches domain names against patterns, one at a time or as a group. New makes a matcher for one
 * pattern. MphMatcherGroup takes many: its Build must run once, after the last AddPattern and
 * before the first Match. Full and domain patterns end up in a two-level hash table that is probed
 * while the text is scanned from its end; keywords share one automaton that also reads backwards;
 * regular expressions are tried last, one by one. RollingHash and the scan in
 * MphMatcherGroup::Match must agree, since that hash picks the bucket.
 */
#include "component/geodata/strmatcher/strmatcher.hpp"

#include "common/strings.hpp"

#include <algorithm>
#include <cstring>
#include <deque>

namespace krav::component::geodata::strmatcher {

namespace {

class fullMatcher final : public Matcher {
 public:
  explicit fullMatcher(std::string p) : p_(std::move(p)) {}
  bool Match(std::string_view s) const override { return s == p_; }
  std::string String() const override { return "full:" + p_; }

 private:
  std::string p_;
};

class substrMatcher final : public Matcher {
 public:
  explicit substrMatcher(std::string p) : p_(std::move(p)) {}
  bool Match(std::string_view s) const override { return s.find(p_) != std::string_view::npos; }
  std::string String() const override { return "keyword:" + p_; }

 private:
  std::string p_;
};

class domainMatcher final : public Matcher {
 public:
  explicit domainMatcher(std::string p) : p_(std::move(p)) {}
  bool Match(std::string_view s) const override {
    if (!s.ends_with(p_)) return false;
    // The byte before the suffix must be a dot: for "b.c", "a.b.c" matches and "ab.c" does not.
    // Equal sizes are tested first because the index would otherwise wrap below zero.
    return s.size() == p_.size() || s[s.size() - p_.size() - 1] == '.';
  }
  std::string String() const override { return "domain:" + p_; }

 private:
  std::string p_;
};

class regexMatcher final : public Matcher {
 public:
  explicit regexMatcher(regexp::RegexpPtr re) : re_(std::move(re)) {}
  bool Match(std::string_view s) const override { return re_->MatchString(s); }
  std::string String() const override { return "regexp:" + re_->String(); }

 private:
  regexp::RegexpPtr re_;
};

Result<MatcherPtr> NewRegex(std::string_view pattern) {
  auto re = regexp::Regexp::Compile(pattern, {.owner = "GeoSite"});
  if (!re) return re.error();
  return MatcherPtr(std::make_unique<regexMatcher>(std::move(*re)));
}

// Letters take 0 to 25, the 17 punctuation marks 26 to 42 and the digits 43 to 52, so each value
// stays below kSymbols. Unlisted bytes keep 0, which makes '/' and 'a' the same symbol.
constexpr std::array<int8_t, 256> MakeSymbols() {
  std::array<int8_t, 256> t{};
  for (int c = 'a'; c <= 'z'; ++c) t[c] = static_cast<int8_t>(c - 'a');
  for (int c = 'A'; c <= 'Z'; ++c) t[c] = static_cast<int8_t>(c - 'A');
  const char punct[] = "!$&'()*+,;=:%-._~";
  for (int i = 0; punct[i]; ++i) t[static_cast<uint8_t>(punct[i])] = static_cast<int8_t>(26 + i);
  for (int c = '0'; c <= '9'; ++c) t[c] = static_cast<int8_t>(43 + c - '0');
  return t;
}
constexpr std::array<int8_t, 256> kSymbolOf = MakeSymbols();

uint64_t Read8(const uint8_t* p) noexcept {
  uint64_t v;
  std::memcpy(&v, p, 8);
  return v;  // little-endian hosts only, as the tables need no portability
}
// Returns 64 bits so that memhashFallback can shift the second word left by 32 without losing it.
uint64_t Read4(const uint8_t* p) noexcept {
  uint32_t v;
  std::memcpy(&v, p, 4);
  return v;
}

constexpr uint64_t M1 = 0xEA38EC9079F01541ull, M2 = 0x2723A30D96DA1399ull, M3 = 0x83CF8EADF876D2D7ull,
                   M4 = 0xDBCFC27B643DF693ull;
constexpr uint64_t rot(uint64_t x) noexcept { return (x << 31) | (x >> 33); }
constexpr uint64_t mix(uint64_t h, uint64_t w) noexcept { return rot((h ^ w) * M1) * M2; }

}  // namespace

int charSymbol(uint8_t c) noexcept { return kSymbolOf[c]; }

Result<MatcherPtr> New(Type type, std::string_view pattern) {
  switch (type) {
    case Type::Full: return MatcherPtr(std::make_unique<fullMatcher>(std::string(pattern)));
    case Type::Substr: return MatcherPtr(std::make_unique<substrMatcher>(std::string(pattern)));
    case Type::Domain: return MatcherPtr(std::make_unique<domainMatcher>(std::string(pattern)));
    case Type::Regex: return NewRegex(pattern);
  }
  return errorf("unknown matcher type {}", static_cast<int>(type));
}

// For "ab" this gives 98 * 16777619 + 97. Putting a byte in front of a text costs one more
// multiply and add, which AddPattern and Match both use.
uint32_t RollingHash(std::string_view s) noexcept {
  uint32_t h = 0;
  for (size_t i = s.size(); i-- > 0;) h = h * kPrimeRK + static_cast<uint8_t>(s[i]);
  return h;
}

uint64_t memhashFallback(std::string_view text, uint64_t seed) noexcept {
  const auto* p = reinterpret_cast<const uint8_t*>(text.data());
  size_t s = text.size();
  uint64_t h = seed + s;
  if (s > 32) {
    uint64_t a = h, b = seed, c = seed, d = seed;
    // Texts over 32 bytes go through four lanes, 8 bytes each per round. What is left is 0 to 31
    // bytes; a text of exactly 32 skips the lanes and is covered by the four reads below.
    while (s >= 32) {
      a = rot((a ^ Read8(p)) * M1) * M2;
      b = rot((b ^ Read8(p + 8)) * M2) * M3;
      c = rot((c ^ Read8(p + 16)) * M3) * M4;
      d = rot((d ^ Read8(p + 24)) * M4) * M1;
      p += 32;
      s -= 32;
    }
    h = a ^ b ^ c ^ d;
  }
  // The reads from the front and the back may overlap, so no length needs padding: 5 bytes are
  // read as bytes 0 to 3 and 1 to 4.
  if (s == 0) {
  } else if (s < 4) {
    h = mix(h, uint64_t(p[0]) ^ (uint64_t(p[s / 2]) << 8) ^ (uint64_t(p[s - 1]) << 16));
  } else if (s <= 8) {
    h = mix(h, Read4(p) ^ (Read4(p + s - 4) << 32));
  } else if (s <= 16) {
    h = mix(h, Read8(p));
    h = mix(h, Read8(p + s - 8));
  } else {
    h = mix(h, Read8(p));
    h = mix(h, Read8(p + 8));
    h = mix(h, Read8(p + s - 16));
    h = mix(h, Read8(p + s - 8));
  }
  // The callers keep only low bits of the result, so the high bits are folded down into them.
  h ^= h >> 29;
  h *= M3;
  h ^= h >> 32;
  return h;
}

// Counts the bits of v: 4 has three, giving 8, and 5 gives 8 too. v must be below 2^31, as the
// shift is undefined beyond that.
uint32_t nextPow2(uint32_t v) noexcept {
  if (v <= 1) return 1;
  int bits = 0;
  while (v) {
    ++bits;
    v >>= 1;
  }
  return uint32_t{1} << bits;
}

// Node 0 is the root. In next, 0 also stands for "no child", which works because Add never makes
// an edge back to the root.
ACAutomaton::ACAutomaton() : nodes_(1) {}

void ACAutomaton::Add(std::string_view keyword) {
  uint32_t node = 0;
  for (size_t i = keyword.size(); i-- > 0;) {
    const int sym = charSymbol(static_cast<uint8_t>(keyword[i]));
    if (nodes_[node].next[sym] == 0) {
      // This may move the nodes, so they are reached by index again afterwards and no reference is
      // held across it.
      nodes_.emplace_back();
      nodes_[node].next[sym] = static_cast<uint32_t>(nodes_.size() - 1);
    }
    node = nodes_[node].next[sym];
  }
  nodes_[node].match = true;
}

// Goes breadth first, so the failure node, whose string is shorter, is complete before it is used.
// With keywords "cab" and "a", the node for "ba" read backwards fails to the node for "a" and
// becomes a match. Run it once, after the last Add: a filled-in edge can no longer be told from a
// child.
void ACAutomaton::Build() {
  std::deque<uint32_t> queue;
  for (int a = 0; a < kSymbols; ++a)
    if (nodes_[0].next[a] != 0) queue.push_back(nodes_[0].next[a]);
  while (!queue.empty()) {
    const uint32_t u = queue.front();
    queue.pop_front();
    for (int a = 0; a < kSymbols; ++a) {
      const uint32_t v = nodes_[u].next[a];
      const uint32_t viaFail = nodes_[nodes_[u].fail].next[a];
      if (v != 0) {
        nodes_[v].fail = viaFail;
        // A keyword that is a suffix of this node's string ends here too.
        nodes_[v].match = nodes_[v].match || nodes_[viaFail].match;
        queue.push_back(v);
      } else {
        nodes_[u].next[a] = viaFail;
      }
    }
  }
}

bool ACAutomaton::Match(std::string_view text) const noexcept {
  // An empty keyword occurs in every text.
  if (nodes_[0].match) return true;
  uint32_t node = 0;
  for (size_t i = text.size(); i-- > 0;) {
    // Build has filled the missing edges, so one step per byte is enough and no failure links are
    // followed here.
    node = nodes_[node].next[charSymbol(static_cast<uint8_t>(text[i]))];
    if (nodes_[node].match) return true;
  }
  return false;
}

Result<uint32_t> MphMatcherGroup::AddPattern(std::string_view pattern, Type type) {
  switch (type) {
    case Type::Substr:
      if (!ac_) ac_ = std::make_unique<ACAutomaton>();
      ac_->Add(pattern);
      break;
    case Type::Full: {
      std::string p = ToLower(pattern);
      const uint32_t h = RollingHash(p);
      // Equal patterns collapse into one key. Build depends on that: two equal strings would
      // collide under every seed and its search would not end.
      ruleMap_[std::move(p)] = h;
      break;
    }
    case Type::Domain: {
      std::string p = ToLower(pattern);
      const uint32_t h = RollingHash(p);
      // A domain is stored twice, bare and with a leading dot, so that one lookup at a dot finds
      // its subdomains. The second hash extends the first by one byte.
      ruleMap_["." + p] = h * kPrimeRK + '.';
      ruleMap_[std::move(p)] = h;
      break;
    }
    case Type::Regex: {
      auto m = NewRegex(pattern);
      if (!m) return m.error();
      otherMatchers_.push_back({std::move(*m), count_});
      break;
    }
  }
  return count_;
}

void MphMatcherGroup::Build() {
  if (ac_) ac_->Build();
  // Lookup indexes rules_ without a check, so a group of keywords or expressions alone still needs
  // one rule.
  if (ruleMap_.empty()) ruleMap_.emplace("empty___", RollingHash("empty___"));
  const auto n = static_cast<uint32_t>(ruleMap_.size());
  // Sizes are powers of two so that a mask can replace a division: 10 rules give nextPow2(2) = 4
  // seeds and nextPow2(10) = 16 slots.
  level0_.assign(nextPow2(n / 4), 0);
  level0Mask_ = static_cast<uint32_t>(level0_.size() - 1);
  level1_.assign(nextPow2(n), 0);
  level1Mask_ = static_cast<uint32_t>(level1_.size() - 1);

  std::vector<std::vector<uint32_t>> buckets(level0_.size());
  rules_.reserve(n);
  for (auto& [key, h] : ruleMap_) {
    buckets[h & level0Mask_].push_back(static_cast<uint32_t>(rules_.size()));
    rules_.push_back(key);
  }
  ruleMap_.clear();
  ruleMap_.rehash(0);

  std::vector<uint32_t> order;
  for (uint32_t b = 0; b < buckets.size(); ++b)
    if (!buckets[b].empty()) order.push_back(b);
  // The largest buckets are placed first, while most slots are free; they are the hardest to fit.
  std::stable_sort(order.begin(), order.end(),
                   [&](uint32_t a, uint32_t b) { return buckets[a].size() > buckets[b].size(); });

  std::vector<bool> taken(level1_.size(), false);
  std::vector<uint32_t> mine;
  for (uint32_t b : order) {
    // Tries seeds until all rules of the bucket land on free, distinct slots. Entries of level1_
    // left by a failed try do no harm, as Lookup compares the string itself.
    for (uint32_t seed = 0;; ++seed) {
      mine.clear();
      bool ok = true;
      for (uint32_t i : buckets[b]) {
        const uint32_t slot = static_cast<uint32_t>(memhashFallback(rules_[i], seed)) & level1Mask_;
        if (taken[slot]) {
          ok = false;
          break;
        }
        taken[slot] = true;
        mine.push_back(slot);
        level1_[slot] = i;
      }
      if (ok) {
        level0_[b] = seed;
        break;
      }
      for (uint32_t slot : mine) taken[slot] = false;
    }
  }
}

// A text that is in no rule still lands on some slot, so the final comparison decides.
bool MphMatcherGroup::Lookup(uint32_t h, std::string_view text) const noexcept {
  const uint32_t seed = level0_[h & level0Mask_];
  const uint32_t slot = static_cast<uint32_t>(memhashFallback(text, seed)) & level1Mask_;
  return rules_[level1_[slot]] == text;
}

std::vector<uint32_t> MphMatcherGroup::Match(std::string_view text) const {
  uint32_t h = 0;
  for (size_t i = text.size(); i-- > 0;) {
    h = h * kPrimeRK + static_cast<uint8_t>(text[i]);
    // Here h covers the text from this dot on. For "a.b.c" the lookups are ".c", then ".b.c",
    // which a domain pattern "b.c" has stored.
    if (text[i] == '.' && Lookup(h, text.substr(i))) return {1};
  }
  if (Lookup(h, text)) return {1};
  if (ac_ && ac_->Match(text)) return {1};
  for (const auto& e : otherMatchers_)
    if (e.m->Match(text)) return {e.id};
  return {};
}

}  // namespace krav::component::geodata::strmatcher
