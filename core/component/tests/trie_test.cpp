/*
 * Checks that domain patterns are validated, stored, searched and listed as the trie promises.
 * Search tests insert patterns with nonzero values and read them back through Find, which turns a
 * miss into 0, so a wrong match shows up as a wrong number. Listing tests collect what Foreach
 * reports through Patterns, which also fails on a repeat. Several tests call Optimize between
 * inserting and checking, because it may change the storage but must leave the answers as they
 * were.
 */
#include "component/trie/domain.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <set>
#include <string>
#include <vector>

namespace krav::component::trie {
namespace {

// An empty label is accepted only in first place: ".example.com" passes, while "a..b", "..a" and a
// trailing dot do not. Blanks at either end are refused too, including the non-ASCII ones U+3000
// and U+00A0.
TEST(DomainTrieTest, ValidAndSplitDomain) {
  struct Case {
    std::string_view domain;
    bool valid;
    std::vector<std::string> labels;
  };
  const Case cases[] = {
      {"Example.COM", true, {"example", "com"}},
      {"localhost", true, {"localhost"}},
      {".example.com", true, {"", "example", "com"}},
      {"+.example.com", true, {"+", "example", "com"}},
      {"*", true, {"*"}},
      {"", false, {}},
      {"example.com.", false, {}},
      {"a..b", false, {}},
      {" example.com", false, {}},
      {"example.com\t", false, {}},
      {"\u3000example.com", false, {}},
      {"example.com\u00a0", false, {}},
      {".", false, {}},
      {"..a", false, {}},
  };
  for (const Case& c : cases) {
    auto [labels, ok] = ValidAndSplitDomain(c.domain);
    EXPECT_EQ(ok, c.valid) << c.domain;
    // Labels are compared for accepted input alone; what comes back beside a refusal is left open.
    if (c.valid) {
      EXPECT_EQ(labels, c.labels) << c.domain;
    }
  }
}

TEST(DomainTrieTest, InsertRefusesInvalidPatterns) {
  DomainTrie<int> t;
  for (std::string_view bad : {"", "example.com.", "a..b", " example.com"}) {
    Status s = t.Insert(bad, 1);
    ASSERT_FALSE(s.ok()) << bad;
    EXPECT_EQ(s.error().Message(), "invalid domain");
    EXPECT_TRUE(s.error().Is(ErrInvalidDomain()));
  }
  // A refused pattern must leave no trace, so the trie still counts as empty after four failed
  // inserts.
  EXPECT_TRUE(t.IsEmpty());
  EXPECT_TRUE(t.Insert(".example.com", 1).ok());
  EXPECT_FALSE(t.IsEmpty());
}

// Search result value for a query, or 0 when nothing matches.
int Find(const DomainTrie<int>& t, std::string_view q) {
  // Since 0 stands for no match, values stored by the tests that use this must not be 0.
  const Node<int>* n = t.Search(q);
  return n ? n->data : 0;
}

TEST(DomainTrieTest, PriorityOfExactStarAndDot) {
  for (bool optimize : {false, true}) {
    DomainTrie<int> t;
    ASSERT_TRUE(t.Insert("a.example.com", 1).ok());
    ASSERT_TRUE(t.Insert("*.example.com", 2).ok());
    ASSERT_TRUE(t.Insert("+.example.com", 3).ok());
    if (optimize) t.Optimize();
    // "x.a.example.com" gives 3: the exact node for "a" has no child "x" and "*" covers a single
    // label, which leaves "+". A query with an empty label finds nothing, even where "+" covers
    // its suffix.
    const std::pair<std::string_view, int> cases[] = {
        {"a.example.com", 1}, {"b.example.com", 2}, {"example.com", 3}, {"x.b.example.com", 3},
        {"x.a.example.com", 3}, {"A.Example.Com", 1}, {"example.org", 0}, {".a.example.com", 0},
        {"a..example.com", 0}, {"com", 0}, {"", 0},
    };
    for (auto [q, want] : cases) EXPECT_EQ(Find(t, q), want) << q << " optimize=" << optimize;
  }
}

TEST(DomainTrieTest, WildcardForms) {
  struct Case {
    std::string_view pattern;
    std::vector<std::string_view> match;
    std::vector<std::string_view> miss;
  };
  // "." takes one or more labels in front of the suffix, "+." does the same and also takes the
  // bare suffix, and "*" stands for exactly one label wherever it is placed.
  const Case cases[] = {
      {"*.example.com", {"a.example.com", "Z.EXAMPLE.com"}, {"example.com", "a.b.example.com", "example.org"}},
      {".example.com", {"a.example.com", "a.b.example.com"}, {"example.com", "aexample.com"}},
      {"+.example.com", {"example.com", "a.example.com", "a.b.example.com"}, {"aexample.com", "com"}},
      {"*", {"localhost", "LOCALHOST"}, {"a.b", "example.com"}},
      {"a.*.example.com", {"a.b.example.com"}, {"a.example.com", "b.a.example.com", "a.b.c.example.com"}},
      {"Example.COM", {"example.com", "EXAMPLE.COM"}, {"a.example.com"}},
      {"*.*.com", {"a.b.com"}, {"a.com", "a.b.c.com"}},
  };
  for (const Case& c : cases) {
    DomainTrie<int> t;
    ASSERT_TRUE(t.Insert(c.pattern, 7).ok()) << c.pattern;
    t.Optimize();
    for (auto q : c.match) EXPECT_EQ(Find(t, q), 7) << c.pattern << " should match " << q;
    for (auto q : c.miss) EXPECT_EQ(Find(t, q), 0) << c.pattern << " should not match " << q;
  }
}

TEST(DomainTrieTest, ExactBranchFallsBackToWildcard) {
  DomainTrie<int> t;
  ASSERT_TRUE(t.Insert("x.y.b.com", 1).ok());
  ASSERT_TRUE(t.Insert("*.b.com", 2).ok());
  ASSERT_TRUE(t.Insert("x.y.*.com", 3).ok());
  // Labels are matched from the right. Below "b.com" an exact "y" exists but holds no value of its
  // own, so the search must step back to "*" and give 2.
  EXPECT_EQ(Find(t, "y.b.com"), 2);
  EXPECT_EQ(Find(t, "x.y.b.com"), 1);
  EXPECT_EQ(Find(t, "x.y.c.com"), 3);
  // No branch fits: "*.b.com" is one label too short, and "x.y.*.com" needs "y" where the query
  // has "z".
  EXPECT_EQ(Find(t, "x.z.b.com"), 0);
}

TEST(DomainTrieTest, InsertAgainReplacesValue) {
  DomainTrie<std::string> t;
  ASSERT_TRUE(t.Insert("example.com", "first").ok());
  ASSERT_TRUE(t.Insert("EXAMPLE.com", "second").ok());
  const Node<std::string>* n = t.Search("example.com");
  ASSERT_NE(n, nullptr);
  EXPECT_EQ(n->data, "second");
}

std::set<std::string> Patterns(const DomainTrie<NoValue>& t) {
  std::set<std::string> out;
  t.Foreach([&out](std::string_view d, const NoValue&) {
    EXPECT_TRUE(out.emplace(d).second) << "twice: " << d;
    return true;
  });
  return out;
}

TEST(DomainTrieTest, ForeachGivesEachPatternOnce) {
  DomainTrie<NoValue> t;
  for (auto p : {"+.example.com", ".example.org", "a.b.c", "*.d.e", "Upper.Case"}) ASSERT_TRUE(t.Insert(p).ok());
  // Five inserts give six patterns, because "+.example.com" is also listed as the bare
  // "example.com". A leading "." comes back written as "+.".
  std::set<std::string> want = {"example.com", "+.example.com", "+.example.org", "a.b.c", "*.d.e", "upper.case"};
  EXPECT_EQ(Patterns(t), want);
  t.Optimize();
  EXPECT_EQ(Patterns(t), want);

  int calls = 0;
  // Returning false stops the walk: the first call gives 1 < 2 and goes on, the second gives 2 < 2
  // and ends it.
  t.Foreach([&calls](std::string_view, const NoValue&) { return ++calls < 2; });
  EXPECT_EQ(calls, 2);

  DomainTrie<NoValue> empty;
  EXPECT_TRUE(Patterns(empty).empty());
  EXPECT_EQ(empty.NewDomainSet(), nullptr);
}

// A node keeps a single child inline and several in a map, never both at once. Code that reads the
// children relies on one of the two forms being unset.
TEST(DomainTrieTest, OptimizeKeepsChildrenInvariant) {
  DomainTrie<int> t;
  ASSERT_TRUE(t.Insert("a.com", 1).ok());
  ASSERT_TRUE(t.Insert("b.com", 2).ok());
  const Node<int>* com = t.root->getChild("com");
  ASSERT_NE(com, nullptr);
  // A second child moves both into the map.
  EXPECT_NE(com->childMap, nullptr);
  EXPECT_EQ(com->childNode, nullptr);
  EXPECT_TRUE(com->childStr.empty());
  // The root has one child, held inline.
  EXPECT_EQ(t.root->childMap, nullptr);
  EXPECT_EQ(t.root->childStr, "com");
  t.Optimize();
  EXPECT_EQ(Find(t, "a.com"), 1);
  EXPECT_EQ(Find(t, "b.com"), 2);
}

TEST(DomainTrieTest, DeepPatternsNeedNoRecursion) {
  // Enumeration and teardown walk with their own stack.
  std::string deep = "a";
  // This makes 200,001 labels, one node deep for each, enough that a call per level could exhaust
  // the thread's stack.
  for (int i = 0; i < 200000; ++i) deep += ".a";
  DomainTrie<NoValue> t;
  ASSERT_TRUE(t.Insert(deep).ok());
  t.Optimize();
  size_t n = 0;
  t.Foreach([&n, &deep](std::string_view d, const NoValue&) {
    EXPECT_EQ(d, deep);
    ++n;
    return true;
  });
  EXPECT_EQ(n, 1u);
}

}  // namespace
}  // namespace krav::component::trie
