#include "net/conn/websocket.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

namespace krav::net {
namespace {

TEST(WebSocketSecAccept, KnownValuesAndTheKeyCountsAs24Bytes) {
  const std::string sample = "dGhlIHNhbXBsZSBub25jZQ==";  // the sample key of RFC 6455
  struct Case {
    std::string key;
    std::string accept;
  };
  const Case cases[] = {
      {sample, "s3pPLMBiTxaQ9kYGzzhZRbK+xOo="},
      {"dGhlIHNhbXBsZSBub25jZQ==trailing bytes are cut", "s3pPLMBiTxaQ9kYGzzhZRbK+xOo="},
      {"abc", "Fx+LgnXkDIeWtCbT9b0IEVk8KUw="},
      {"", "X7sdFi1aZDLMcFz+yURsFmFjwvU="},
  };
  for (const auto& c : cases) EXPECT_EQ(GetWebSocketSecAccept(c.key), c.accept) << c.key;
  // A short key is padded with zero bytes.
  std::string padded(24, '\0');
  padded.replace(0, 3, "abc");
  EXPECT_EQ(GetWebSocketSecAccept("abc"), GetWebSocketSecAccept(padded));
}

// Byte i is XORed with byte i mod 4 of the key, the least significant first.
std::vector<uint8_t> MaskedBytewise(uint32_t key, std::vector<uint8_t> data) {
  for (size_t i = 0; i < data.size(); ++i) data[i] ^= static_cast<uint8_t>(key >> (8 * (i % 4)));
  return data;
}

std::vector<uint8_t> Pattern(size_t n) {
  std::vector<uint8_t> v(n);
  for (size_t i = 0; i < n; ++i) v[i] = static_cast<uint8_t>(i * 37 + 11);
  return v;
}

TEST(MaskWebSocket, EmptyAndSevenBytes) {
  const uint32_t key = 0x04030201;
  std::vector<uint8_t> none;
  EXPECT_EQ(MaskWebSocket(key, none), key);

  std::vector<uint8_t> seven(7, 0);
  uint32_t next = MaskWebSocket(key, seven);
  EXPECT_EQ(seven, (std::vector<uint8_t>{1, 2, 3, 4, 1, 2, 3}));
  EXPECT_EQ(next, 0x03020104u);  // the next byte is masked with key byte 3
}

TEST(MaskWebSocket, MatchesBytewiseMaskRestoresAndContinues) {
  const uint32_t key = 0xA1B2C3D4;
  // Lengths through every block size and remainder.
  for (size_t n = 0; n <= 300; ++n) {
    auto data = Pattern(n);
    auto masked = data;
    MaskWebSocket(key, masked);
    ASSERT_EQ(masked, MaskedBytewise(key, data)) << n;
    MaskWebSocket(key, masked);
    ASSERT_EQ(masked, data) << n;
  }
  // The returned key continues the mask on the bytes that follow.
  auto whole = Pattern(261);
  auto expected = MaskedBytewise(key, whole);
  for (size_t split : {0, 1, 2, 3, 5, 130, 261}) {
    auto data = whole;
    uint32_t next = MaskWebSocket(key, std::span<uint8_t>(data).first(split));
    MaskWebSocket(next, std::span<uint8_t>(data).subspan(split));
    EXPECT_EQ(data, expected) << split;
  }
}

}  // namespace
}  // namespace krav::net
