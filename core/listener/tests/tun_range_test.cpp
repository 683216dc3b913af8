// Range texts of the TUN settings: the error texts, the base notations and
// the refusal of numbers that do not fit.
#include "listener/tun/range.hpp"

#include <gtest/gtest.h>

namespace krav::listener::tun {
namespace {

TEST(TunRange, Table) {
  struct Case {
    std::string text;
    uint32_t start, end;
    std::string error;  // empty: parses
  };
  // Prefixes choose the base, and a bare leading zero means octal: 010 is 8, and 09 is a syntax
  // error because 9 is no octal digit. A start above its end, as in 20:10, is kept as given,
  // neither swapped nor refused.
  const Case cases[] = {
      {"1000:2000", 1000, 2000, ""},
      {"0x10:0o17", 16, 15, ""},
      {"0b101:010", 5, 8, ""},
      {"0:4294967295", 0, 4294967295u, ""},
      {"20:10", 20, 10, ""},
      {"1000-2000", 0, 0, "missing ':' in range: 1000-2000"},
      {":5", 0, 0, "missing range start: :5"},
      {"5:", 0, 0, "missing range end: 5:"},
      {"a:5", 0, 0, "parse range start: parsing \"a\": invalid syntax"},
      {"5:0x", 0, 0, "parse range end: parsing \"0x\": invalid syntax"},
      {"1:4294967296", 0, 0, "parse range end: parsing \"4294967296\": value out of range"},
      {"-1:2", 0, 0, "parse range start: parsing \"-1\": invalid syntax"},
      {"09:1", 0, 0, "parse range start: parsing \"09\": invalid syntax"},
  };
  for (const auto& c : cases) {
    // The list passed in already holds 7:7, so a success must return that entry first and the
    // parsed range behind it.
    auto r = parseRange(std::vector<Range<uint32_t>>{{7, 7}}, {c.text});
    if (c.error.empty()) {
      ASSERT_TRUE(r.ok()) << c.text << ": " << r.error().Message();
      ASSERT_EQ(r->size(), 2u);
      EXPECT_EQ((*r)[0], (Range<uint32_t>{7, 7}));
      EXPECT_EQ((*r)[1], (Range<uint32_t>{c.start, c.end})) << c.text;
    } else {
      ASSERT_FALSE(r.ok()) << c.text;
      EXPECT_EQ(r.error().Message(), c.error);
    }
  }
}

// Ports above 65535 are refused instead of wrapping to their low 16 bits.
TEST(TunRange, PortsAbove16BitsAreRefused) {
  auto ok = parseRange(std::vector<Range<uint16_t>>{}, {"0:65535", "53:53"});
  ASSERT_TRUE(ok.ok());
  EXPECT_EQ(*ok, (std::vector<Range<uint16_t>>{{0, 65535}, {53, 53}}));
  // Neither number fits, and the error names the start, so the start is reported first. Cut to 16
  // bits the two would have become the valid-looking range 0:1.
  auto big = parseRange(std::vector<Range<uint16_t>>{}, {"65536:65537"});
  ASSERT_FALSE(big.ok());
  EXPECT_EQ(big.error().Message(), "parse range start: parsing \"65536\": value out of range");
  // 0x10035 is 65589, whose low 16 bits are 0x35 = 53; wrapping would have turned the end into
  // port 53.
  auto hex = parseRange(std::vector<Range<uint16_t>>{}, {"1:0x10035"});
  ASSERT_FALSE(hex.ok());
  EXPECT_EQ(hex.error().Message(), "parse range end: parsing \"0x10035\": value out of range");
}

}  // namespace
}  // namespace krav::listener::tun
