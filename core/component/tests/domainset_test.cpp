#include "component/trie/domain.hpp"
#include "component/trie/domain_set.hpp"

#include <gtest/gtest.h>

#include <random>
#include <span>
#include <sstream>
#include <string>
#include <unordered_set>
#include <vector>

namespace krav::component::trie {
namespace {

std::unique_ptr<DomainSet> SetOf(std::initializer_list<std::string_view> patterns) {
  DomainTrie<NoValue> t;
  for (auto p : patterns) EXPECT_TRUE(t.Insert(p).ok()) << p;
  return t.NewDomainSet();
}

TEST(DomainSetTest, MembershipTable) {
  struct Case {
    std::vector<std::string_view> patterns;
    std::vector<std::string_view> in;
    std::vector<std::string_view> out;
  };
  const Case cases[] = {
      {{"example.com", "+.example.com"},
       {"example.com", "a.example.com", "a.b.example.com", "EXAMPLE.Com"},
       {"aexample.com", "example.org", "com", ""}},
      {{"*.example.com"}, {"a.example.com", "A.EXAMPLE.COM"}, {"example.com", "a.b.example.com"}},
      {{"a.*.example.com"}, {"a.b.example.com"}, {"a.example.com", "a.b.c.example.com", "b.a.example.com"}},
      {{".example.com"}, {"a.example.com", "x.y.example.com"}, {"example.com"}},
      {{"*"}, {"localhost"}, {"a.b"}},
      {{"a.com", "ab.com", "b.com"}, {"a.com", "ab.com", "b.com"}, {"c.com", "aa.com", "a.co", "com"}},
      // A stored name sharing the query's path must not hide a wildcard.
      {{"*.example.com", "a.b.example.com"}, {"b.example.com", "a.b.example.com"}, {"c.b.example.com"}},
      {{"*.b.com", "x.y.*.com"}, {"x.y.b.com", "q.b.com", "x.y.c.com"}, {"x.z.b.com", "b.com"}},
      // Multi-byte characters keep their bytes in order when reversed.
      {{"b\xc3\xbc\x63her.de", "*.\xe4\xbe\x8b\xe5\xad\x90.cn"},
       {"b\xc3\xbc\x63her.de", "a.\xe4\xbe\x8b\xe5\xad\x90.cn"},
       {"bucher.de", "\xe4\xbe\x8b\xe5\xad\x90.cn"}},
  };
  for (const Case& c : cases) {
    DomainTrie<NoValue> t;
    for (auto p : c.patterns) ASSERT_TRUE(t.Insert(p).ok()) << p;
    auto set = t.NewDomainSet();
    ASSERT_NE(set, nullptr);
    std::ostringstream name;
    for (auto p : c.patterns) name << p << " ";
    for (auto q : c.in) {
      EXPECT_TRUE(set->Has(q)) << name.str() << "should have " << q;
      EXPECT_TRUE(set->MatchDomain(q));
      // The trie agrees.
      EXPECT_NE(t.Search(q), nullptr) << q;
    }
    for (auto q : c.out) EXPECT_FALSE(set->Has(q)) << name.str() << "should not have " << q;
  }
}

TEST(DomainSetTest, AbsentSetHasNothing) {
  DomainSet absent;
  EXPECT_FALSE(absent.Has("example.com"));
  EXPECT_FALSE(absent.Has(""));
  EXPECT_EQ(BuildDomainSet({}), nullptr);
}

TEST(DomainSetTest, BuildsTheBreadthFirstLayout) {
  // Reversed names "ba" and "ca": root -> 'b','c'; each -> 'a'.
  auto set = SetOf({"ab", "ac"});
  ASSERT_NE(set, nullptr);
  EXPECT_EQ(set->Labels(), (std::vector<uint8_t>{'b', 'c', 'a', 'a'}));
  // Bits: root 0 0 1 | b 0 1 | c 0 1 | two leaves 1 1.
  ASSERT_EQ(set->LabelBitmap().size(), 1u);
  EXPECT_EQ(set->LabelBitmap()[0], 0b111010100u);
  ASSERT_EQ(set->Leaves().size(), 1u);
  EXPECT_EQ(set->Leaves()[0], 0b11000u);
}

std::string Bin(const DomainSet& s) {
  std::ostringstream out;
  EXPECT_TRUE(s.WriteBin(out).ok());
  return out.str();
}

Result<std::unique_ptr<DomainSet>> Read(const std::string& bytes) {
  return ReadDomainSetBin(std::span(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size()));
}

TEST(DomainSetTest, BinaryRoundTrip) {
  auto set = SetOf({"+.example.com", "*.example.org", "a.*.b.net", "plain.io"});
  ASSERT_NE(set, nullptr);
  std::string bytes = Bin(*set);
  ASSERT_EQ(bytes[0], 1);
  // Big-endian word count of leaves first.
  EXPECT_EQ(bytes.substr(1, 8), std::string("\0\0\0\0\0\0\0\x01", 8));
  auto back = Read(bytes);
  ASSERT_TRUE(back.ok()) << back.error().Message();
  EXPECT_EQ((*back)->Leaves(), set->Leaves());
  EXPECT_EQ((*back)->LabelBitmap(), set->LabelBitmap());
  EXPECT_EQ((*back)->Labels(), set->Labels());
  for (auto q : {"example.com", "x.example.com", "y.example.org", "a.q.b.net", "plain.io"}) {
    EXPECT_TRUE((*back)->Has(q)) << q;
  }
  EXPECT_FALSE((*back)->Has("example.org"));
  // Through an istream too.
  std::istringstream in(bytes);
  auto viaStream = ReadDomainSetBin(in);
  ASSERT_TRUE(viaStream.ok());
  EXPECT_TRUE((*viaStream)->Has("plain.io"));
}

TEST(DomainSetTest, BinaryErrors) {
  std::string good = Bin(*SetOf({"example.com"}));
  auto zeroCountAt = [&good](size_t at) {
    std::string b = good;
    for (size_t k = 0; k < 8; ++k) b[at + k] = 0;
    return b;
  };
  // Offsets: version, leaves count, 1 leaves word, bitmap count, ...
  const size_t bitmapCountAt = 1 + 8 + 8;
  const size_t bitmapWords = static_cast<size_t>(static_cast<uint8_t>(good[bitmapCountAt + 7]));
  const size_t labelCountAt = bitmapCountAt + 8 + 8 * bitmapWords;
  std::string negative = good;
  negative[1] = static_cast<char>(0x80);
  const std::pair<std::string, std::string> cases[] = {
      {std::string("\x02") + good.substr(1), "version is invalid"},
      {zeroCountAt(1), "length is invalid"},
      {zeroCountAt(bitmapCountAt), "length is invalid"},
      {zeroCountAt(labelCountAt), "length is invalid"},
      {negative, "length is invalid"},
      {"", "EOF"},
      {good.substr(0, 1), "EOF"},
      {good.substr(0, 5), "unexpected EOF"},
      {good.substr(0, good.size() - 1), "unexpected EOF"},
  };
  for (const auto& [bytes, want] : cases) {
    auto r = Read(bytes);
    ASSERT_FALSE(r.ok()) << want;
    EXPECT_EQ(r.error().Message(), want);
  }
}

TEST(DomainSetTest, HugeCountsDoNotAllocateAhead) {
  // A claimed count of 2^62 words with a few bytes behind it.
  std::string b("\x01\x40\0\0\0\0\0\0\0", 9);
  b += std::string(16, '\x01');
  auto r = Read(b);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().Message(), "unexpected EOF");
}

// What a set answers for each query.
std::vector<bool> Answers(const DomainSet& s, std::span<const char* const> queries) {
  std::vector<bool> out;
  for (const char* q : queries) out.push_back(s.Has(q));
  return out;
}

// Damaged payloads are either refused or give a set that answers every
// query the same way each time it is asked, and again after being written
// and read back: reading never trusts an index it did not check.
TEST(DomainSetTest, DamagedPayloadsStayInBounds) {
  std::mt19937_64 rng(7);
  std::string good = Bin(*SetOf({"+.example.com", "*.a.org", "b.*.net", "x.y.z"}));
  static const char* const queries[] = {"example.com", "q.example.com", "w.a.org", "b.c.net", "x.y.z", "", "..", "a.b.c.d.e"};
  auto original = Read(good);
  ASSERT_TRUE(original.ok());
  EXPECT_EQ(Answers(**original, queries), (std::vector<bool>{true, true, true, true, true, false, false, false}));
  // A set read from bytes writes bytes that read back to the same answers;
  // hand-made vectors need not be readable at all.
  const auto stable = [](const DomainSet& s, bool readBack) {
    const auto first = Answers(s, queries);
    EXPECT_EQ(Answers(s, queries), first);
    auto again = Read(Bin(s));
    if (!readBack && !again.ok()) return;
    ASSERT_TRUE(again.ok()) << again.error().Message();
    EXPECT_EQ(Answers(**again, queries), first);
  };
  int readable = 0;
  for (int round = 0; round < 2000; ++round) {
    std::string b = good;
    // Keep the header so that most damage reaches the vectors.
    for (int k = 0; k < 4; ++k) {
      size_t at = 9 + rng() % (b.size() - 9);
      b[at] = static_cast<char>(rng());
    }
    auto r = Read(b);
    if (!r.ok()) continue;
    ++readable;
    stable(**r, true);
  }
  EXPECT_GT(readable, 0);
  // Hand-made vectors: bits without labels, labels without leaves, a child
  // that points back at its parent.
  DomainSet a({0}, {~uint64_t{0}}, {'a'});
  DomainSet b({~uint64_t{0}}, {0}, {'*'});
  DomainSet c({~uint64_t{0}}, {0b0110}, {'a', 'a'});
  for (const DomainSet* s : {&a, &b, &c}) stable(*s, false);
}

// Random names over a small alphabet so that paths share prefixes.
std::string RandomName(std::mt19937_64& rng, int labels) {
  static const char alphabet[] = "abcde-0";
  std::string out;
  for (int l = 0; l < labels; ++l) {
    if (l) out.push_back('.');
    int len = 1 + static_cast<int>(rng() % 3);
    for (int k = 0; k < len; ++k) out.push_back(alphabet[rng() % 7]);
  }
  return out;
}

TEST(DomainSetTest, RandomExactNamesMatchUnorderedSet) {
  std::mt19937_64 rng(20240601);
  DomainTrie<NoValue> t;
  std::unordered_set<std::string> names;
  while (names.size() < 10000) {
    std::string n = RandomName(rng, 1 + static_cast<int>(rng() % 4));
    ASSERT_TRUE(t.Insert(n).ok());
    names.insert(n);
  }
  auto set = t.NewDomainSet();
  ASSERT_NE(set, nullptr);
  for (const std::string& n : names) ASSERT_TRUE(set->Has(n)) << n;
  int misses = 0;
  for (int k = 0; k < 20000; ++k) {
    std::string q = RandomName(rng, 1 + static_cast<int>(rng() % 4));
    bool want = names.count(q) > 0;
    ASSERT_EQ(set->Has(q), want) << q;
    misses += !want;
  }
  EXPECT_GT(misses, 1000);
}

TEST(DomainSetTest, RandomWildcardPatternsMatchTrie) {
  std::mt19937_64 rng(99);
  DomainTrie<NoValue> t;
  for (int k = 0; k < 10000; ++k) {
    std::string p = RandomName(rng, 1 + static_cast<int>(rng() % 4));
    switch (rng() % 6) {
      case 0: p = "+." + p; break;
      case 1: p = "." + p; break;
      case 2: p = "*." + p; break;
      case 3: {
        // A "*" label inside the pattern.
        size_t dot = p.find('.');
        if (dot != std::string::npos) p = p.substr(0, dot) + ".*" + p.substr(dot);
        break;
      }
      default: break;
    }
    ASSERT_TRUE(t.Insert(p).ok()) << p;
  }
  auto set = t.NewDomainSet();
  ASSERT_NE(set, nullptr);
  int hits = 0;
  for (int k = 0; k < 20000; ++k) {
    std::string q = RandomName(rng, 1 + static_cast<int>(rng() % 5));
    if (rng() % 4 == 0) q[0] = static_cast<char>(q[0] - 32 * (q[0] >= 'a' && q[0] <= 'z'));
    bool want = t.Search(q) != nullptr;
    ASSERT_EQ(set->Has(q), want) << q;
    hits += want;
  }
  EXPECT_GT(hits, 1000);
  EXPECT_LT(hits, 19000);
}

}  // namespace
}  // namespace krav::component::trie
