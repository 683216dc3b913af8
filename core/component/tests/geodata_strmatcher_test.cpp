/*
 * Checks the string matchers behind the domain rules, from single patterns up to a whole group.
 * New makes one matcher for one pattern, while MphMatcherGroup and ACAutomaton take many patterns
 * and need Build after the last one is added and before the first Match. The tables also fix how
 * each of them treats letter case and unusual bytes, which differs between them. The last test
 * pins the hash functions.
 */
#include "component/geodata/strmatcher/strmatcher.hpp"

#include <gtest/gtest.h>

namespace krav::component::geodata::strmatcher {
namespace {

TEST(StrMatcher, SingleMatchersTable) {
  // A domain pattern matches itself and names below it, but only at a dot: "a.b.c" matches "b.c"
  // and "ab.c" does not. Single matchers compare case as it stands, an empty keyword matches any
  // text, and a regular expression may match in the middle.
  struct Case {
    Type type;
    const char* pattern;
    const char* text;
    bool want;
  } cases[] = {
      {Type::Domain, "b.c", "b.c", true},    {Type::Domain, "b.c", "a.b.c", true},
      {Type::Domain, "b.c", "ab.c", false},  {Type::Domain, "b.c", "c", false},
      {Type::Full, "b.c", "b.c", true},      {Type::Full, "b.c", "a.b.c", false},
      {Type::Full, "b.c", "B.c", false},     {Type::Substr, "oo", "google", true},
      {Type::Substr, "", "x", true},         {Type::Substr, "OO", "google", false},
      {Type::Regex, "^a+\\.c$", "aa.c", true}, {Type::Regex, "b\\.c", "xb.cx", true},
      {Type::Regex, "^b$", "ab", false},
  };
  for (const auto& c : cases) {
    auto m = New(c.type, c.pattern);
    ASSERT_TRUE(m.ok()) << c.pattern;
    EXPECT_EQ((*m)->Match(c.text), c.want) << (*m)->String() << " on " << c.text;
  }
  EXPECT_EQ((*New(Type::Full, "x"))->String(), "full:x");
  EXPECT_EQ((*New(Type::Substr, "x"))->String(), "keyword:x");
  EXPECT_EQ((*New(Type::Domain, "x"))->String(), "domain:x");
  EXPECT_EQ((*New(Type::Regex, "x+"))->String(), "regexp:x+");
  EXPECT_FALSE(New(Type::Regex, "(").ok());
  MphMatcherGroup g(1);
  EXPECT_FALSE(g.AddPattern("(", Type::Regex).ok());
}

std::unique_ptr<MphMatcherGroup> Group(std::vector<std::pair<std::string, Type>> patterns) {
  auto g = std::make_unique<MphMatcherGroup>(1);
  // Each pattern is added with the result 1, the same value that Match returns later for a hit.
  for (auto& [p, t] : patterns) EXPECT_EQ(*g->AddPattern(p, t), 1u);
  g->Build();
  return g;
}

TEST(StrMatcher, MphGroupTable) {
  auto g = Group({{"b.c", Type::Domain}, {"full.example", Type::Full}, {"kw", Type::Substr},
                  {"^re[0-9]+\\.x$", Type::Regex}, {"Upper.Example", Type::Full}});
  // Patterns are lowered when added but the text is not: "Upper.Example" is found as
  // "upper.example", while "B.c" does not match "b.c". Callers have to lower the text first.
  struct Case {
    const char* text;
    bool want;
  } cases[] = {{"b.c", true},           {"a.b.c", true},       {"x.a.b.c", true},  {"ab.c", false},
               {"c", false},            {"full.example", true}, {"a.full.example", false},
               {"B.c", false},          {"upper.example", true}, {"xkwx", true},     {"re12.x", true},
               {"re.x", false}};
  for (const auto& c : cases) EXPECT_EQ(!g->Match(c.text).empty(), c.want) << c.text;
  EXPECT_EQ(g->Match("b.c"), std::vector<uint32_t>{1});
}

TEST(StrMatcher, MphPlaceholderAndSizes) {
  // A group without full or domain patterns gets the placeholder rule "empty___", so its table is
  // not empty. The placeholder then matches like a real rule.
  auto empty = Group({{"kw", Type::Substr}});
  EXPECT_EQ(empty->Rules(), std::vector<std::string>{"empty___"});
  EXPECT_FALSE(empty->Match("empty___").empty());
  // Slots are a power of two above the key count, so 4 keys get 8 and 8 keys get 16; a single key
  // gets one slot.
  struct Case {
    int keys;
    size_t seeds, slots;
  } cases[] = {{1, 1, 1}, {4, 1, 8}, {8, 4, 16}};
  for (const auto& c : cases) {
    std::vector<std::pair<std::string, Type>> p;
    for (int i = 0; i < c.keys; ++i) p.push_back({"k" + std::to_string(i) + ".example", Type::Full});
    auto g = Group(p);
    EXPECT_EQ(g->Seeds(), c.seeds) << c.keys;
    EXPECT_EQ(g->Slots(), c.slots) << c.keys;
    for (int i = 0; i < c.keys; ++i) EXPECT_FALSE(g->Match("k" + std::to_string(i) + ".example").empty());
    // With one key there is only one slot, so an unknown name can miss only because the stored
    // text is compared as well.
    EXPECT_TRUE(g->Match("k99.example").empty());
  }
  EXPECT_EQ(nextPow2(0), 1u);
  // A number that is already a power of two moves up to the next one.
  EXPECT_EQ(nextPow2(4), 8u);
  EXPECT_EQ(nextPow2(5), 8u);
  EXPECT_EQ(nextPow2(8), 16u);
}

// The automaton folds many bytes into one symbol, so it can report a keyword that is not literally
// in the text. A hit means the symbols agree, not the bytes.
TEST(StrMatcher, KeywordAutomaton) {
  struct Case {
    std::vector<std::string> keywords;
    const char* text;
    bool want;
  } cases[] = {
      {{"a"}, "x#y", true},            // unlisted bytes count as "a"
      {{"GoO"}, "google", true},       // letters without case
      {{"b", "zbx"}, "ybx", true},     // "b" ends on the failure chain of "bx"
      {{"zbx"}, "ybx", false},
      {{"a"}, "\xff\x80", true},       // bytes 127..255 stay inside the table
      {{"\xe4\xb8\xad"}, "aaa", true},  // such bytes in a keyword count as "a" too
      {{"abc"}, "ab", false},
      {{""}, "", true},
      {{"x"}, "", false},
  };
  for (const auto& c : cases) {
    ACAutomaton ac;
    for (const auto& k : c.keywords) ac.Add(k);
    // Build sets up the failure links across the keywords, so it has to follow the last Add.
    ac.Build();
    EXPECT_EQ(ac.Match(c.text), c.want) << c.text;
  }
  EXPECT_EQ(charSymbol(0x7f), charSymbol('a'));
  EXPECT_EQ(charSymbol(0xff), 0);
  EXPECT_EQ(charSymbol('9'), 52);
  EXPECT_EQ(charSymbol('~'), 42);
}

TEST(StrMatcher, HashesAreStable) {
  EXPECT_EQ(RollingHash(""), 0u);
  EXPECT_EQ(RollingHash("a"), 97u);
  // The hash runs from the last byte to the first: 'a' gives 97, then the dot gives 97 * kPrimeRK
  // + 46. A suffix can thus be extended to the left without hashing it again.
  EXPECT_EQ(RollingHash(".a"), 97u * kPrimeRK + '.');
  // The same bytes and seed always give the same slot; different seeds differ.
  const std::string long_(100, 'x');
  EXPECT_EQ(memhashFallback(long_, 7), memhashFallback(long_, 7));
  EXPECT_NE(memhashFallback("abc", 1), memhashFallback("abc", 2));
  // The results are dropped; the loop only runs lengths 0 to 69, so that short, long and uneven
  // inputs are all read once.
  for (size_t n = 0; n < 70; ++n) (void)memhashFallback(std::string(n, 'q'), 3);
}

}  // namespace
}  // namespace krav::component::geodata::strmatcher
