/*
 * Checks the address-range set from text prefixes to its binary form. Prefixes are added, Merge
 * turns them into sorted ranges that neither overlap nor touch, and lookups and the written bytes
 * are then compared with those ranges. Tables cover the edges of merging, membership and bad
 * input, while a seeded random run compares lookups with a plain scan over the prefixes. Small
 * helpers parse, build and render, so that expected values can be written as address text. The
 * last test drives the separate range builder, which takes explicit ranges as well as prefixes.
 */
#include "component/cidr/ipcidr_set.hpp"

#include <gtest/gtest.h>

#include <random>
#include <sstream>
#include <string>
#include <vector>

namespace krav::component::cidr {
namespace {

// A failed parse is reported with its text and a default address is returned, so a typo in a table
// does not dereference an error.
IpAddr Ip(std::string_view text) {
  auto r = IpAddr::Parse(text);
  EXPECT_TRUE(r.ok()) << text;
  return r.ok() ? *r : IpAddr();
}

// Merges once after the last prefix, so the returned set is ready for lookups.
IpCidrSet Build(std::initializer_list<std::string_view> prefixes) {
  IpCidrSet s;
  for (auto p : prefixes) EXPECT_TRUE(s.AddIpCidrForString(p).ok()) << p;
  EXPECT_TRUE(s.Merge().ok());
  return s;
}

// Keeps the stored order, so comparing the result also checks sorting and the number of ranges,
// and a failure prints readable addresses.
std::vector<std::pair<std::string, std::string>> Texts(const IpCidrSet& s) {
  std::vector<std::pair<std::string, std::string>> out;
  for (const IpRange& r : s.Ranges()) out.emplace_back(r.From.String(), r.To.String());
  return out;
}

using Texts_t = std::vector<std::pair<std::string, std::string>>;

TEST(IpCidrSetTest, MergeTable) {
  struct Case {
    std::vector<std::string_view> prefixes;
    Texts_t ranges;
  };
  const Case cases[] = {
      {{"10.0.0.0/8", "10.0.0.0/24"}, {{"10.0.0.0", "10.255.255.255"}}},
      {{"10.0.0.1/8"}, {{"10.0.0.0", "10.255.255.255"}}},
      // Adjacent ranges join, a gap of one address keeps them apart.
      {{"192.168.1.0/24", "192.168.0.0/24"}, {{"192.168.0.0", "192.168.1.255"}}},
      {{"192.168.0.0/24", "192.168.2.0/24"}, {{"192.168.0.0", "192.168.0.255"}, {"192.168.2.0", "192.168.2.255"}}},
      // Overlap in the middle, out of order.
      {{"10.0.0.0/16", "9.0.0.0/8", "10.0.128.0/17", "7.0.0.0/8"}, {{"7.0.0.0", "7.255.255.255"}, {"9.0.0.0", "10.0.255.255"}}},
      // Families stay apart even where their numbers would touch; IPv4 first.
      {{"::/96", "0.0.0.0/0", "::ffff:0:0/96"},
       {{"0.0.0.0", "255.255.255.255"}, {"::", "::ffff:ffff"}, {"::ffff:0.0.0.0", "::ffff:255.255.255.255"}}},
      {{"255.255.255.255/32", "255.255.255.254/32"}, {{"255.255.255.254", "255.255.255.255"}}},
      {{"::/0", "2001:db8::/32"}, {{"::", "ffff:ffff:ffff:ffff:ffff:ffff:ffff:ffff"}}},
      {{"fdfe:dcba:9876::1/126"}, {{"fdfe:dcba:9876::", "fdfe:dcba:9876::3"}}},
  };
  for (const Case& c : cases) {
    IpCidrSet s;
    // Stops at a prefix that does not parse, since the expected ranges presume that each one went
    // in.
    for (auto p : c.prefixes) ASSERT_TRUE(s.AddIpCidrForString(p).ok()) << p;
    ASSERT_TRUE(s.Merge().ok());
    EXPECT_EQ(Texts(s), c.ranges) << c.prefixes.front();
  }
}

TEST(IpCidrSetTest, ContainsTable) {
  IpCidrSet s = Build({"10.0.0.0/8", "10.0.0.0/24", "192.168.0.0/16", "2001:db8::/32", "::ffff:1.2.3.0/120"});
  const std::pair<std::string_view, bool> cases[] = {
      {"10.1.2.3", true},          {"10.0.0.0", true},        {"10.255.255.255", true},
      {"11.0.0.0", false},         {"9.255.255.255", false},  {"::ffff:10.1.2.3", false},
      {"192.168.1.1", true},       {"2001:db8::1", true},     {"2001:db9::", false},
      {"fe80::1%eth0", false},     {"2001:db8::1%eth0", true}, {"1.2.3.4", false},
      {"::ffff:1.2.3.4", true},    {"0.0.0.0", false},
  };
  for (auto [ip, want] : cases) {
    EXPECT_EQ(s.IsContain(Ip(ip)), want) << ip;
    EXPECT_EQ(s.MatchIp(Ip(ip)), want) << ip;
  }
  EXPECT_FALSE(s.IsContain(IpAddr()));
}

TEST(IpCidrSetTest, EmptySetAndErrors) {
  IpCidrSet empty;
  EXPECT_TRUE(empty.IsEmpty());
  EXPECT_TRUE(empty.Merge().ok());
  EXPECT_FALSE(empty.MatchIp(Ip("1.2.3.4")));
  // This set was never merged; a lookup has to cope with that and miss.
  EXPECT_FALSE(NewIpCidrSet()->MatchIp(Ip("::1")));

  IpCidrSet s;
  // A bare address lacks its length, 33 exceeds the 32 bits of IPv4, and a zone is refused in a
  // prefix.
  for (auto bad : {"10.0.0.1", "10.0.0.0/33", "not-an-ip/8", "", "fe80::1%eth0/64"}) {
    EXPECT_FALSE(s.AddIpCidrForString(bad).ok()) << bad;
  }
  Status st = s.AddIpCidr(IpPrefix());
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.error().Message(), "not valid ipcidr range: invalid Prefix");
  // Failed additions must leave nothing behind in the set.
  EXPECT_TRUE(s.IsEmpty());
}

std::string Bin(const IpCidrSet& s) {
  std::ostringstream out;
  EXPECT_TRUE(s.WriteBin(out).ok());
  return out.str();
}

Result<std::unique_ptr<IpCidrSet>> Read(const std::string& b) {
  // The span borrows the bytes of b, so b has to live through the call.
  return ReadIpCidrSet(std::span(reinterpret_cast<const uint8_t*>(b.data()), b.size()));
}

std::string Addr16(std::string_view ip) {
  auto b = Ip(ip).As16();
  return std::string(reinterpret_cast<const char*>(b.data()), 16);
}

// The layout is a version byte of 1, an eight-byte count with the highest byte first, then 32
// bytes per range: sixteen for each end. The header literal is given its length of 9, because its
// zero bytes would otherwise end the string early.
TEST(IpCidrSetTest, BinaryForm) {
  // A range written by another writer, IPv4 in mapped form.
  std::string b("\x01\0\0\0\0\0\0\0\x01", 9);
  b += Addr16("::ffff:192.168.0.0") + Addr16("::ffff:192.168.255.255");
  auto r = Read(b);
  ASSERT_TRUE(r.ok()) << r.error().Message();
  EXPECT_TRUE((*r)->IsContain(Ip("192.168.1.1")));
  // The mapped ends were read back as plain IPv4, so the mapped spelling of the same address
  // misses.
  EXPECT_FALSE((*r)->IsContain(Ip("::ffff:192.168.1.1")));
  EXPECT_EQ(Texts(**r), (Texts_t{{"192.168.0.0", "192.168.255.255"}}));

  IpCidrSet s = Build({"10.0.0.0/8", "1.1.1.1/32", "2001:db8::/48", "::ffff:5.5.5.0/120"});
  std::string bytes = Bin(s);
  // These four prefixes neither overlap nor touch, so there are four ranges and 1 + 8 + 32 * 4 =
  // 137 bytes.
  EXPECT_EQ(bytes.size(), 1 + 8 + 32 * s.Ranges().size());
  EXPECT_EQ(bytes.substr(9, 16), Addr16("::ffff:1.1.1.1"));
  auto back = Read(bytes);
  ASSERT_TRUE(back.ok());
  // A mapped IPv6 range comes back as IPv4 (the form cannot tell them
  // apart) and is put in order, so lookups still find every range.
  EXPECT_EQ(Texts(**back), (Texts_t{{"1.1.1.1", "1.1.1.1"},
                                    {"5.5.5.0", "5.5.5.255"},
                                    {"10.0.0.0", "10.255.255.255"},
                                    {"2001:db8::", "2001:db8:0:ffff:ffff:ffff:ffff:ffff"}}));
  EXPECT_TRUE((*back)->IsContain(Ip("10.9.9.9")));
  EXPECT_TRUE((*back)->IsContain(Ip("5.5.5.5")));
  std::istringstream in(bytes);
  auto viaStream = ReadIpCidrSet(in);
  ASSERT_TRUE(viaStream.ok());
  EXPECT_TRUE((*viaStream)->IsContain(Ip("10.9.9.9")));
}

TEST(IpCidrSetTest, BinaryErrors) {
  // One range makes 9 + 32 = 41 bytes. A cut at 9 falls between two fields and gives "EOF"; cuts
  // at 4 and 20 fall inside the count and the first address and give "unexpected EOF".
  std::string good = Bin(Build({"10.0.0.0/8"}));
  // Claims 2^63 - 1 ranges but carries one, so the reader has to run into the end of the data
  // instead of relying on the count.
  std::string huge("\x01\x7f\xff\xff\xff\xff\xff\xff\xff", 9);
  huge += good.substr(9);
  const std::pair<std::string, std::string> cases[] = {
      {std::string("\x02") + good.substr(1), "version is invalid"},
      {std::string("\x01\0\0\0\0\0\0\0\0", 9), "length is invalid"},
      {std::string("\x01\xff\xff\xff\xff\xff\xff\xff\xff", 9), "length is invalid"},
      {"", "EOF"},
      {good.substr(0, 4), "unexpected EOF"},
      {good.substr(0, 9), "EOF"},
      {good.substr(0, 20), "unexpected EOF"},
      {huge, "unexpected EOF"},
  };
  for (const auto& [bytes, want] : cases) {
    auto r = Read(bytes);
    ASSERT_FALSE(r.ok()) << want;
    EXPECT_EQ(r.error().Message(), want);
  }
}

TEST(IpCidrSetTest, UnsortedPayloadStaysInBounds) {
  std::string b("\x01\0\0\0\0\0\0\0\x03", 9);
  b += Addr16("::ffff:9.0.0.0") + Addr16("::ffff:1.0.0.0");   // reversed ends
  b += Addr16("::ffff:1.0.0.0") + Addr16("2001:db8::");       // mixed families
  b += Addr16("::1") + Addr16("::");
  auto r = Read(b);
  // Reversed and mixed ends are accepted on reading, so lookups cannot presume well-formed ranges.
  ASSERT_TRUE(r.ok());
  // Whatever the ranges claim, each answer is the same every time it is
  // asked (a read past the ranges would not be).
  for (auto ip : {"5.0.0.0", "::1", "1.0.0.0", "2001:db8::"}) {
    const bool first = (*r)->IsContain(Ip(ip));
    EXPECT_EQ((*r)->IsContain(Ip(ip)), first) << ip;
  }
}

TEST(IpCidrSetTest, RandomAgainstPrefixScan) {
  // The fixed seed gives the same prefixes and queries on each run, so a failure can be repeated.
  std::mt19937 rng(1234);
  std::vector<IpPrefix> prefixes;
  IpCidrSet s;
  for (int k = 0; k < 300; ++k) {
    // The mask leaves first octets 0 to 15, which crowds prefixes and queries into the same part
    // of the address space.
    uint32_t v = rng() & 0x0fffffff;
    // The remainder is 0 to 24, so lengths run from 8 to 32. Host bits in v stay set, which tests
    // the masking too.
    int bits = 8 + static_cast<int>(rng() % 25);
    IpPrefix p(IpAddr::V4(static_cast<uint8_t>(v >> 24), static_cast<uint8_t>(v >> 16), static_cast<uint8_t>(v >> 8),
                          static_cast<uint8_t>(v)),
               bits);
    prefixes.push_back(p);
    ASSERT_TRUE(s.AddIpCidr(p).ok());
  }
  ASSERT_TRUE(s.Merge().ok());
  auto ranges = s.Ranges();
  // Adding one to an end cannot wrap, since no prefix here reaches past 15.255.255.255.
  for (size_t k = 1; k < ranges.size(); ++k) {
    // Sorted, disjoint and not adjacent.
    ASSERT_LT(ToU32(ranges[k - 1].To) + 1, ToU32(ranges[k].From));
  }
  for (int k = 0; k < 20000; ++k) {
    uint32_t v = rng() & 0x0fffffff;
    IpAddr ip = FromU32(v);
    bool want = false;
    // The reference answer uses no merging: an address belongs to the set exactly when one of the
    // added prefixes contains it.
    for (const IpPrefix& p : prefixes) want = want || p.Contains(ip);
    ASSERT_EQ(s.IsContain(ip), want) << ip.String();
  }
}

TEST(IpRangeBuilderTest, SortsAndMerges) {
  IpRangeBuilder b;
  b.AddRange({Ip("10.0.0.5"), Ip("10.0.0.9")});
  b.AddRange({Ip("10.0.0.0"), Ip("10.0.0.4")});
  b.AddRange({Ip("10.0.0.9"), Ip("10.0.0.1")});  // invalid: ignored
  b.AddRange({Ip("10.0.0.1"), Ip("::1")});       // invalid: ignored
  b.AddPrefix(*IpPrefix::Parse("::1/128"));
  IpRangeSet set = std::move(b).Build();
  EXPECT_EQ(set.V4().size(), 1u);
  EXPECT_EQ(set.V6().size(), 1u);
  EXPECT_TRUE(set.Contains(Ip("10.0.0.7")));
  EXPECT_TRUE(set.Contains(Ip("::1")));
  // The first address past the joined range.
  EXPECT_FALSE(set.Contains(Ip("10.0.0.10")));
}

}  // namespace
}  // namespace krav::component::cidr
