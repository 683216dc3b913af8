/*
 * Builds the lookup data for rank and select queries: a compile-time table of set-bit positions
 * per byte, and, in one pass over the words, the running counts and samples that the inline
 * queries start from.
 */
#include "component/trie/rank_select.hpp"

#include <array>

namespace krav::component::trie {
namespace detail {
namespace {

// For b = 18 (bits 1 and 4) the row starts 1, 4; unused places stay 0.
constexpr std::array<std::array<uint8_t, 8>, 256> makeSelectTable() {
  std::array<std::array<uint8_t, 8>, 256> t{};
  for (unsigned b = 0; b < 256; ++b) {
    unsigned k = 0;
    for (unsigned bit = 0; bit < 8; ++bit) {
      if (b & (1u << bit)) t[b][k++] = static_cast<uint8_t>(bit);
    }
  }
  return t;
}

constexpr auto kTable = makeSelectTable();

}  // namespace

// Position of the (k+1)-th set bit within a byte.
alignas(64) const uint8_t kSelectInByte[256][8] = {
#define ROW(b) {kTable[b][0], kTable[b][1], kTable[b][2], kTable[b][3], kTable[b][4], kTable[b][5], kTable[b][6], kTable[b][7]}
#define R4(b) ROW(b), ROW(b + 1), ROW(b + 2), ROW(b + 3)
#define R16(b) R4(b), R4(b + 4), R4(b + 8), R4(b + 12)
#define R64(b) R16(b), R16(b + 16), R16(b + 32), R16(b + 48)
    R64(0), R64(64), R64(128), R64(192)
#undef R64
#undef R16
#undef R4
#undef ROW
};

}  // namespace detail

RankSelect::RankSelect(std::span<const uint64_t> words) : words_(words) {
  blocks_.reserve(words.size() / 4 + 1);
  samples_.reserve(words.size() / 2 + 1);
  uint64_t ones = 0;
  for (size_t w = 0; w < words.size(); ++w) {
    if (w % 4 == 0) blocks_.push_back(ones);
    uint64_t word = words[w];
    // Sample every 64th one bit by its position.
    while (word) {
      // Tested before ones is raised, so samples_[0] is the first 1 bit and samples_[1] the 65th.
      if (ones % 64 == 0) samples_.push_back(w * 64 + static_cast<uint64_t>(std::countr_zero(word)));
      word &= word - 1;
      ++ones;
    }
  }
  blocks_.push_back(ones);
  ones_ = ones;
  blocks_.shrink_to_fit();
  samples_.shrink_to_fit();
}

}  // namespace krav::component::trie
