// Rank and select over a bit vector of 64-bit words (bit k is bit k % 64 of
// word k / 64, least significant first).
//
// Ranks are kept per 256-bit block and select samples every 64th one bit by
// position: about a quarter bit of index per bit of vector, a few popcounts
// per query. The queries are inline so that hot callers can inline them.
#pragma once

#include <bit>
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

namespace krav::component::trie {

namespace detail {
extern const uint8_t kSelectInByte[256][8];

// Position of the (k+1)-th set bit of w; k < popcount(w).
inline unsigned SelectInWord(uint64_t w, unsigned k) noexcept {
  constexpr uint64_t kOnes = 0x0101010101010101ull;
  uint64_t s = w - ((w >> 1) & 0x5555555555555555ull);
  s = (s & 0x3333333333333333ull) + ((s >> 2) & 0x3333333333333333ull);
  s = (s + (s >> 4)) & 0x0F0F0F0F0F0F0F0Full;
  const uint64_t prefix = s * kOnes;  // byte i: ones in bytes 0..i
  // Bytes whose running count is still <= k: their number is the target byte.
  const uint64_t le = ((k * kOnes) | 0x8080808080808080ull) - prefix;
  const unsigned byte = static_cast<unsigned>(std::popcount(le & 0x8080808080808080ull));
  const unsigned before = byte == 0 ? 0 : static_cast<unsigned>((prefix >> (8 * byte - 8)) & 0xff);
  return 8 * byte + kSelectInByte[(w >> (8 * byte)) & 0xff][k - before];
}
}  // namespace detail

class RankSelect {
 public:
  RankSelect() = default;
  // The words must outlive the index and stay unchanged.
  explicit RankSelect(std::span<const uint64_t> words);

  uint64_t bits() const noexcept { return words_.size() * 64; }
  uint64_t ones() const noexcept { return ones_; }

  // Number of 1 bits before position i (i up to bits()).
  uint64_t rank1(uint64_t i) const noexcept {
    if (i >= bits()) return ones_;
    const uint64_t w = i / 64;
    uint64_t r = blocks_[w / 4];
    for (uint64_t x = w & ~uint64_t{3}; x < w; ++x) r += static_cast<uint64_t>(std::popcount(words_[x]));
    const uint64_t bit = i % 64;
    if (bit) r += static_cast<uint64_t>(std::popcount(words_[w] & ((uint64_t{1} << bit) - 1)));
    return r;
  }
  // Number of 0 bits before position i.
  uint64_t countZeros(uint64_t i) const noexcept { return i - rank1(i); }
  // Position of the (k+1)-th 1 bit; bits() when there are not that many.
  uint64_t selectIthOne(uint64_t k) const noexcept {
    if (k >= ones_) return bits();
    const uint64_t pos = samples_[k / 64];
    uint64_t w = pos / 64;
    // The sampled one is number 0 from here.
    uint64_t left = k % 64;
    uint64_t word = words_[w] & (~uint64_t{0} << (pos % 64));
    for (;;) {
      const auto c = static_cast<uint64_t>(std::popcount(word));
      if (left < c) return w * 64 + detail::SelectInWord(word, static_cast<unsigned>(left));
      left -= c;
      word = words_[++w];
    }
  }

  size_t SizeBytes() const noexcept { return (blocks_.capacity() + samples_.capacity()) * sizeof(uint64_t); }

 private:
  std::span<const uint64_t> words_;
  std::vector<uint64_t> blocks_;   // ones before each 4-word block
  std::vector<uint64_t> samples_;  // position of the (64*j)-th one bit
  uint64_t ones_ = 0;
};

}  // namespace krav::component::trie
