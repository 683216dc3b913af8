// BLAKE3 checked against @noble/hashes (run by Node) over the lengths of the
// published test vectors, and against published values directly.
#include "component/blake3/blake3.hpp"
#include "oracles/oracle.hpp"

#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <vector>

namespace krav::component::blake3 {
namespace {

namespace oracle = testsupport::oracle;

constexpr std::string_view kKey = "whats the Elvish word for friend";
constexpr std::string_view kContext = "BLAKE3 2019-12-27 16:29:52 test vectors context";

std::vector<uint8_t> Pattern(size_t n) {
  std::vector<uint8_t> v(n);
  for (size_t i = 0; i < n; ++i) v[i] = static_cast<uint8_t>(i % 251);
  return v;
}

std::span<const uint8_t, kKeySize> KeyBytes() {
  return std::span<const uint8_t, kKeySize>(reinterpret_cast<const uint8_t*>(kKey.data()), kKeySize);
}

std::string HashHex(std::span<const uint8_t> in, size_t out_len) {
  std::vector<uint8_t> out(out_len);
  Hasher h;
  h.Update(in);
  h.Finalize(out);
  return oracle::Hex(out);
}

std::string KeyedHex(std::span<const uint8_t> in, size_t out_len) {
  std::vector<uint8_t> out(out_len);
  Hasher h(KeyBytes());
  h.Update(in);
  h.Finalize(out);
  return oracle::Hex(out);
}

std::string DeriveHex(std::span<const uint8_t> in, size_t out_len) {
  std::vector<uint8_t> out(out_len);
  DeriveKey(std::span(reinterpret_cast<const uint8_t*>(kContext.data()), kContext.size()), in, out);
  return oracle::Hex(out);
}

// The published vectors' lengths: chunk and block edges, several tree depths.
constexpr size_t kLengths[] = {0,    1,    63,   64,   65,   1023, 1024, 1025,  2048,  2049,  3072,
                               3073, 4096, 4097, 5120, 5121, 6144, 6145, 7168,  7169,  8192,  8193,
                               16384, 31744, 102400};

TEST(Blake3, MatchesNobleForEveryModeAndLength) {
  if (auto why = oracle::Missing("@noble/hashes"); !why.empty()) GTEST_SKIP() << "BLAKE3 oracle: " << why;
  // 32 bytes (the digest), 131 bytes (the vectors' extended output: three
  // output blocks, the last one partial).
  std::vector<std::string> args;
  for (size_t n : kLengths) {
    args.push_back(std::to_string(n) + ":32");
    args.push_back(std::to_string(n) + ":131");
  }
  auto out = oracle::Run("blake3.mjs", args);
  ASSERT_TRUE(out) << "node failed";
  std::istringstream lines(*out);
  std::string line;
  for (size_t n : kLengths) {
    auto input = Pattern(n);
    for (size_t out_len : {size_t(32), size_t(131)}) {
      SCOPED_TRACE(std::to_string(n) + " bytes in, " + std::to_string(out_len) + " out");
      ASSERT_TRUE(std::getline(lines, line));
      EXPECT_EQ(HashHex(input, out_len), oracle::Field(line, "hash"));
      EXPECT_EQ(KeyedHex(input, out_len), oracle::Field(line, "keyed"));
      EXPECT_EQ(DeriveHex(input, out_len), oracle::Field(line, "derive"));
    }
  }
}

TEST(Blake3, PublishedValues) {
  struct Case {
    std::string_view input;
    std::string_view hash;
  };
  const Case cases[] = {
      {"", "af1349b9f5f9a1a6a0404dea36dcc9499bcb25c9adc112b7cc9a93cae41f3262"},
      {"abc", "6437b3ac38465133ffb63b75273a8db548c558465d79db03fd359c6cd5bd9d85"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.input);
    auto d = Hash(std::span(reinterpret_cast<const uint8_t*>(c.input.data()), c.input.size()));
    EXPECT_EQ(oracle::Hex(d), c.hash);
  }
  // The published vectors for the empty input in all three modes, extended
  // output included.
  EXPECT_EQ(HashHex({}, 131),
            "af1349b9f5f9a1a6a0404dea36dcc9499bcb25c9adc112b7cc9a93cae41f3262e00f03e7b69af26b7faaf09fcd333050338ddf"
            "e085b8cc869ca98b206c08243a26f5487789e8f660afe6c99ef9e0c52b92e7393024a80459cf91f476f9ffdbda7001c22e159b"
            "402631f277ca96f2defdf1078282314e763699a31c5363165421cce14d");
  EXPECT_EQ(KeyedHex({}, 131),
            "92b2b75604ed3c761f9d6f62392c8a9227ad0ea3f09573e783f1498a4ed60d26b18171a2f22a4b94822c701f107153dba24918"
            "c4bae4d2945c20ece13387627d3b73cbf97b797d5e59948c7ef788f54372df45e45e4293c7dc18c1d41144a9758be58960856b"
            "e1eabbe22c2653190de560ca3b2ac4aa692a9210694254c371e851bc8f");
  EXPECT_EQ(DeriveHex({}, 131),
            "2cc39783c223154fea8dfb7c1b1660f2ac2dcbd1c1de8277b0b0dd39b7e50d7d905630c8be290dfcf3e6842f13bddd573c098c"
            "3f17361f1f206b8cad9d088aa4a3f746752c6b0ce6a83b0da81d59649257cdf8eb3e9f7d4998e41021fac119deefb896224ac9"
            "9f860011f73609e6e0e4540f93b273e56547dfd3aa1a035ba6689d89a0");
}

TEST(Blake3, IncrementalInputAndRepeatedFinalizeAgree) {
  auto input = Pattern(5121);
  Digest whole = Hash(input);
  // Fed in uneven pieces that straddle block and chunk edges.
  for (size_t step : {size_t(1), size_t(63), size_t(64), size_t(1000), size_t(1024), size_t(4097)}) {
    SCOPED_TRACE(step);
    Hasher h;
    for (size_t at = 0; at < input.size(); at += step)
      h.Update(std::span(input).subspan(at, std::min(step, input.size() - at)));
    EXPECT_EQ(h.Finalize(), whole);
    EXPECT_EQ(h.Finalize(), whole);  // the state is left as it was
  }
  // The 32-byte output is the prefix of any longer output.
  std::vector<uint8_t> longer(200);
  Hasher h;
  h.Update(input);
  h.Finalize(longer);
  EXPECT_TRUE(std::equal(whole.begin(), whole.end(), longer.begin()));
}

TEST(Blake3, KeyedAndDeriveHelpersMatchTheHasher) {
  auto input = Pattern(2049);
  Hasher keyed(KeyBytes());
  keyed.Update(input);
  EXPECT_EQ(KeyedHash(KeyBytes(), input), keyed.Finalize());
  Hasher derive = Hasher::DeriveKey(kContext);
  derive.Update(input);
  std::array<uint8_t, 32> out;
  DeriveKey(std::span(reinterpret_cast<const uint8_t*>(kContext.data()), kContext.size()), input, out);
  EXPECT_EQ(out, derive.Finalize());
  // The modes are distinct functions of the same input.
  EXPECT_NE(out, Hash(input));
  EXPECT_NE(KeyedHash(KeyBytes(), input), Hash(input));
}

}  // namespace
}  // namespace krav::component::blake3
