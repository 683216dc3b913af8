/*
 * Tests texts such as 80,443/8000-8100 being parsed into lists of inclusive integer ranges, and
 * what the lists can then do: check a value, print, visit and merge. Parsing returns a Result, so
 * the tables compare either the ranges or the exact error text. An empty list means no
 * restriction, which is why "*" and blank texts parse to it.
 */
#include "common/utils/ranges.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace krav::utils {
namespace {

using R16 = Range<uint16_t>;

// Joins n copies with n - 1 slashes: Pieces(3, "1") is 1/1/1. With an empty piece only the slashes
// remain.
std::string Pieces(int n, const std::string& piece) {
  std::string s;
  for (int i = 0; i < n; ++i) s += (i ? "/" : "") + piece;
  return s;
}

// Comma and slash both separate entries, brackets and blanks around numbers are ignored, and
// reversed ends are swapped, so 10-5 becomes 5-10. A blank piece between separators counts as 0-0,
// although an empty piece is skipped and a wholly blank text gives no ranges.
TEST(IntRanges, ParsesTexts) {
  struct Case {
    std::string text;
    std::vector<R16> want;
  } cases[] = {
      {"", {}},
      {"*", {}},
      {"  *  ", {}},
      {" \t ", {}},
      {"80,443/8000-8100", {{80, 80}, {443, 443}, {8000, 8100}}},
      {"443,80", {{443, 443}, {80, 80}}},  // order kept
      {"[1000-2000]", {{1000, 2000}}},
      {"[80]", {{80, 80}}},
      {" 9 - 3 ", {{3, 9}}},
      {"10-5", {{5, 10}}},
      {"80//443", {{80, 80}, {443, 443}}},  // empty pieces skipped
      {"80/  /443", {{80, 80}, {0, 0}, {443, 443}}},  // blanks only give 0-0
      {"/", {}},
      {"65535", {{65535, 65535}}},
      {"0-65535", {{0, 65535}}},
  };
  for (const auto& c : cases) {
    auto r = NewUnsignedRanges<uint16_t>(c.text);
    ASSERT_TRUE(r.ok()) << c.text << ": " << r.error().Message();
    EXPECT_EQ(r->Ranges(), c.want) << c.text;
  }
}

// One bad entry refuses the whole text, and the message names just that entry without its blanks:
// "80, 1x ,90" reports 1x. There are no negative numbers, so in -5 the start is missing.
// 18446744073709551616 is 2^64, one more than 64 bits can hold.
TEST(IntRanges, RefusesBadEntries) {
  struct Case {
    std::string text;
    std::string err;
  } cases[] = {
      {"1-2-3", "invalid range: 1-2-3"},
      {"80/-5", "invalid range: -5"},
      {"5-", "invalid range: 5-"},
      {"abc", "invalid range: abc"},
      {"80, 1x ,90", "invalid range: 1x"},
      {"+5", "invalid range: +5"},
      {"1 2", "invalid range: 1 2"},
      {"70000", "invalid range: 70000"},  // refused, not narrowed to 4464
      {"1-65536", "invalid range: 1-65536"},
      {"18446744073709551616", "invalid range: 18446744073709551616"},
      {"99999999999999999999999", "invalid range: 99999999999999999999999"},
  };
  for (const auto& c : cases) {
    auto r = NewUnsignedRanges<uint16_t>(c.text);
    ASSERT_FALSE(r.ok()) << c.text;
    EXPECT_EQ(r.error().Message(), c.err);
    // The error for a bad entry stays distinguishable from the one for too many ranges.
    EXPECT_FALSE(r.error().Is(ErrIntRanges()));
  }
}

// Pieces are counted across both separators and before empty ones are dropped. The last row has 14
// + 15 = 29 and fails, although neither half is over the limit.
TEST(IntRanges, LimitsThePieceCount) {
  const std::string too_many = "intRanges error, too many ranges to use, maximum support 28 ranges";
  struct Case {
    std::string text;
    bool ok;
  } cases[] = {
      {Pieces(28, "1"), true},
      {Pieces(29, "1"), false},
      {Pieces(28, ""), true},   // 27 separators, all pieces empty
      {Pieces(29, ""), false},  // empty pieces count too
      {Pieces(14, "1") + "," + Pieces(15, "2"), false},
  };
  for (const auto& c : cases) {
    auto r = NewUnsignedRanges<uint16_t>(c.text);
    EXPECT_EQ(r.ok(), c.ok) << c.text;
    if (!r.ok()) {
      EXPECT_EQ(r.error().Message(), too_many);
      EXPECT_TRUE(r.error().Is(ErrIntRanges()));
    }
  }
}

// The integer type sets the upper bound: 70000 is over 65535 but fits in 32 bits. Both ends have
// to fit, so 0-256 is refused for 8 bits.
TEST(IntRanges, WidthDecidesWhatFits) {
  EXPECT_FALSE(NewUnsignedRanges<uint16_t>("70000").ok());
  auto wide = NewUnsignedRanges<uint32_t>("70000");
  ASSERT_TRUE(wide.ok());
  EXPECT_TRUE(wide->Check(70000));
  EXPECT_EQ(wide->String(), "70000");

  auto dscp = NewUnsignedRanges<uint8_t>("255");
  ASSERT_TRUE(dscp.ok());
  EXPECT_EQ(dscp->String(), "255");
  auto bad = NewUnsignedRanges<uint8_t>("0-256");
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error().Message(), "invalid range: 0-256");

  auto big = NewUnsignedRange<uint64_t>("18446744073709551615");
  ASSERT_TRUE(big.ok());
  EXPECT_EQ(big->End(), UINT64_MAX);
}

// The single-entry parser turns blank text into 0-0 and swaps reversed ends, but knows no
// separators, so "1,2" is a bad number to it.
TEST(IntRanges, SingleEntryAndList) {
  auto empty = NewUnsignedRange<uint64_t>("  ");
  ASSERT_TRUE(empty.ok());
  EXPECT_EQ(*empty, (Range<uint64_t>(0, 0)));
  auto hop = NewUnsignedRange<uint64_t>("30-5");
  ASSERT_TRUE(hop.ok());
  EXPECT_EQ(hop->Start(), 5u);
  EXPECT_EQ(hop->End(), 30u);
  EXPECT_EQ(NewUnsignedRange<uint64_t>("1,2").error().Message(), "invalid range: 1,2");

  // No "*" or separators in a list, and no count limit.
  std::vector<std::string> list(40, "443");
  list[1] = "";
  list[2] = "8000 - 8080";
  auto r = NewUnsignedRangesFromList<uint16_t>(list);
  ASSERT_TRUE(r.ok());
  // 40 entries pass although a text may have only 28. The empty one is skipped, which leaves 39
  // and moves 8000-8080 from index 2 to index 1.
  EXPECT_EQ(r->size(), 39u);
  EXPECT_EQ((*r)[1], R16(8000, 8080));
  EXPECT_EQ(NewUnsignedRangesFromList<uint16_t>(std::vector<std::string>{"80", "*"}).error().Message(),
            "invalid range: *");
}

// The empty list accepts the tested values from 0 to 65535 and prints as "*". Other lists print
// with slashes whatever separator was parsed, so the text need not match the input.
TEST(IntRanges, CheckAndString) {
  IntRanges<uint16_t> any;
  for (uint16_t v : {0, 80, 65535}) EXPECT_TRUE(any.Check(v));
  EXPECT_EQ(any.String(), "*");

  auto r = NewUnsignedRanges<uint16_t>("80,443/8000-8100");
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r->String(), "80/443/8000-8100");
  for (uint16_t v : {80, 443, 8000, 8050, 8100}) EXPECT_TRUE(r->Check(v)) << v;
  for (uint16_t v : {0, 79, 81, 7999, 8101, 65535}) EXPECT_FALSE(r->Check(v)) << v;
}

TEST(IntRanges, RangeVisitsInOrderAndStops) {
  // The range ends at the largest 16-bit value. A loop that counts v up while v <= end would wrap
  // from 65535 to 0 and never finish.
  IntRanges<uint16_t> top{R16(65530, 65535)};
  std::vector<uint16_t> seen;
  top.Range([&](uint16_t v) { seen.push_back(v); return true; });
  EXPECT_EQ(seen, (std::vector<uint16_t>{65530, 65531, 65532, 65533, 65534, 65535}));

  seen.clear();
  top.Range([&](uint16_t v) { seen.push_back(v); return false; });
  EXPECT_EQ(seen, (std::vector<uint16_t>{65530}));

  // The second range is given backwards and is stored as 254-255. Returning false at 254 ends the
  // whole visit, so 255 is not seen.
  IntRanges<uint8_t> two{Range<uint8_t>(9, 10), Range<uint8_t>(255, 254)};
  std::vector<int> bytes;
  two.Range([&](uint8_t v) { bytes.push_back(v); return v != 254; });
  EXPECT_EQ(bytes, (std::vector<int>{9, 10, 254}));
}

// Merging sorts the ranges and joins those that overlap or touch: 10-20 and 21-30 become 10-30,
// while 1-3 and 5-6 stay apart because 4 is missing. In the kMax rows, end + 1 would overflow to
// 0, so testing for neighbours that way would go wrong there.
TEST(IntRanges, Merge) {
  using R64 = Range<uint64_t>;
  constexpr uint64_t kMax = UINT64_MAX;
  struct Case {
    std::vector<R64> in, want;
  } cases[] = {
      {{}, {}},
      {{{10, 20}, {21, 30}}, {{10, 30}}},
      {{{5, 5}, {1, 2}, {3, 4}}, {{1, 5}}},
      {{{1, 3}, {4, 6}, {5, 9}}, {{1, 9}}},
      {{{1, 3}, {5, 6}}, {{1, 3}, {5, 6}}},
      {{{1, 10}, {2, 3}}, {{1, 10}}},
      {{{kMax, kMax}, {0, kMax - 1}}, {{0, kMax}}},
      {{{kMax - 1, kMax}, {kMax, kMax}, {3, 3}}, {{3, 3}, {kMax - 1, kMax}}},
  };
  for (const auto& c : cases) {
    IntRanges<uint64_t> list(c.in);
    auto merged = list.Merge();
    // Merge changed list itself, so the message prints a fresh list made from the input.
    EXPECT_EQ(merged.Ranges(), c.want) << IntRanges<uint64_t>(c.in).String();
    EXPECT_EQ(list, merged);  // merged in place
  }
}

}  // namespace
}  // namespace krav::utils
