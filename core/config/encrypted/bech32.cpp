/*
 * Turns bytes into checksummed text behind a readable prefix, and back. Encode regroups the bytes
 * into 5-bit values, derives six checksum values from prefix and data, and spells them with
 * kCharset. Decode reverses this and verifies the checksum before regrouping to bytes, so text
 * that fails it yields no data. No state is kept between calls.
 */
#include "config/encrypted/bech32.hpp"

#include <array>

namespace krav::config::bech32 {
namespace {

constexpr std::string_view kCharset = "qpzry9x8gf2tvdw0s3jn54khce6mua7l";

// Keeps a 30-bit remainder: each step shifts out the top five bits, mixes in v and folds back one
// gen word for each shifted-out bit that is set.
uint32_t Polymod(const std::vector<uint8_t>& values) {
  constexpr std::array<uint32_t, 5> gen = {0x3b6a57b2, 0x26508e6d, 0x1ea119fa, 0x3d4233dd,
                                           0x2a1462b3};
  uint32_t chk = 1;
  for (uint8_t v : values) {
    uint32_t top = chk >> 25;
    chk = (chk & 0x1ffffff) << 5 ^ v;
    for (int i = 0; i < 5; ++i)
      if ((top >> i) & 1) chk ^= gen[i];
  }
  return chk;
}

// High bits, a zero, then low bits, so the prefix is covered by the checksum: "age" gives 3 3 3 0
// 1 7 5.
std::vector<uint8_t> HrpExpand(std::string_view hrp) {
  std::vector<uint8_t> out;
  out.reserve(hrp.size() * 2 + 1);
  for (char c : hrp) out.push_back(static_cast<uint8_t>(c) >> 5);
  out.push_back(0);
  for (char c : hrp) out.push_back(static_cast<uint8_t>(c) & 31);
  return out;
}

// Regroups bits; without padding, leftover bits must be fewer than from and
// all zero.
Result<std::vector<uint8_t>> ConvertBits(std::span<const uint8_t> in, int from, int to,
                                         bool pad) {
  std::vector<uint8_t> out;
  uint32_t acc = 0;
  int bits = 0;
  const uint32_t maxv = (1u << to) - 1;
  for (uint8_t v : in) {
    if (v >> from) return errorf("invalid data range");
    acc = (acc << from) | v;
    bits += from;
    while (bits >= to) {
      bits -= to;
      out.push_back(static_cast<uint8_t>((acc >> bits) & maxv));
    }
  }
  // 32 bytes are 256 bits: padding makes 52 values with 4 filler bits, and the way back finds
  // those 4 bits left over, fewer than 5 and zero.
  if (pad) {
    if (bits > 0) out.push_back(static_cast<uint8_t>((acc << (to - bits)) & maxv));
  } else if (bits >= from) {
    return errorf("illegal zero padding");
  } else if ((acc << (to - bits)) & maxv) {
    return errorf("non-zero padding");
  }
  return out;
}

char Lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c; }

}  // namespace

std::string Encode(std::string_view hrp, std::span<const uint8_t> data) {
  // 8 to 5 bits with padding cannot fail.
  std::vector<uint8_t> values = *ConvertBits(data, 8, 5, true);
  std::vector<uint8_t> chk = HrpExpand(hrp);
  chk.insert(chk.end(), values.begin(), values.end());
  chk.insert(chk.end(), 6, 0);
  // The XOR makes Polymod over the finished text come out as 1, which is what Decode tests.
  uint32_t mod = Polymod(chk) ^ 1;
  std::string out(hrp);
  out.push_back('1');
  for (uint8_t v : values) out.push_back(kCharset[v]);
  for (int i = 0; i < 6; ++i) out.push_back(kCharset[(mod >> (5 * (5 - i))) & 31]);
  return out;
}

Result<Decoded> Decode(std::string_view text) {
  bool lower = false, upper = false;
  for (char c : text) {
    if (c < 33 || c > 126) return errorf("invalid character");
    lower = lower || (c >= 'a' && c <= 'z');
    upper = upper || (c >= 'A' && c <= 'Z');
  }
  if (lower && upper) return errorf("mixed case");
  // '1' is not in kCharset, so the last one is the separator even when the prefix contains others.
  size_t pos = text.rfind('1');
  if (pos == std::string_view::npos || pos < 1 || pos + 7 > text.size())
    return errorf("separator '1' at invalid position");
  std::string hrp;
  for (char c : text.substr(0, pos)) hrp.push_back(Lower(c));
  std::vector<uint8_t> values;
  for (char c : text.substr(pos + 1)) {
    size_t v = kCharset.find(Lower(c));
    if (v == std::string_view::npos) return errorf("invalid character data part");
    values.push_back(static_cast<uint8_t>(v));
  }
  std::vector<uint8_t> chk = HrpExpand(hrp);
  chk.insert(chk.end(), values.begin(), values.end());
  if (Polymod(chk) != 1) return errorf("invalid checksum");
  // Cannot underflow, as the separator check demands at least six values after it.
  values.resize(values.size() - 6);
  auto data = ConvertBits(values, 5, 8, false);
  if (!data.ok()) return data.error();
  return Decoded{std::move(hrp), std::move(*data)};
}

}  // namespace krav::config::bech32
