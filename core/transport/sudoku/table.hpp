// Sudoku grids and the per-key tables of one direction.
//
// Every byte value owns one of the 288 4x4 Sudoku grids (which one the key
// decides); four cells of a grid that identify it, each written as one hint
// byte of the layout, carry the byte in any order. A layout decides what hint
// bytes look like: printable ASCII, high-entropy bytes or a custom bit
// pattern. Tables are immutable once built and shared by every connection.
#pragma once

#include "common/result.hpp"

#include <array>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace krav::transport::sudoku {

// 16 cells in row-major order, each 1 to 4.
using Grid = std::array<uint8_t, 16>;

// The 288 grids in the fixed order of a depth-first fill (values 1..4 tried
// in order, cells in index order).
const std::vector<Grid>& GenerateAllGrids();

// Which four-cell sets identify which grid. It does not depend on the key,
// so it is worked out once per process (CellSets); a key only shuffles the
// grids and maps the cells to hint bytes.
struct cellSets {
  std::array<std::array<uint8_t, 4>, 1820> cells{};     // lexicographic order
  std::array<std::vector<uint16_t>, 288> identifying;  // per grid: set indexes, ascending
};
cellSets computeCellSets();
const cellSets& CellSets();

// The table shuffle's generator: the additive lagged Fibonacci generator of
// Mitchell and Reeds (607 words, tap 273) seeded through Park-Miller. Both
// ends must reproduce it bit for bit.
class tableRand {
 public:
  explicit tableRand(int64_t seed);
  uint64_t Int63();
  uint32_t Uint32() { return uint32_t(Int63() >> 31); }
  // Uniform in [0, n) for 0 < n < 2^31.
  uint32_t Int31n(uint32_t n);

 private:
  int tap_ = 0, feed_ = 0;
  std::array<int64_t, 607> vec_{};
};

// What hint bytes look like in one direction.
struct byteLayout {
  std::string name;  // "ascii", "entropy" or "custom(<pattern>)"
  uint8_t hintMask = 0;
  uint8_t hintValue = 0;
  uint8_t padMarker = 0;
  std::vector<uint8_t> paddingPool;
  std::array<bool, 256> hintTable{};
  std::array<std::array<uint8_t, 16>, 4> encodeHint{};  // [value - 1][cell]
  std::array<uint8_t, 64> encodeGroup{};
  std::array<uint16_t, 4096> encodePair{};  // two groups (12 bits), the first in the low byte
  std::array<uint64_t, 256> cellKey{};      // (value + 1) << 3 * cell of a canonical hint, else 0
  std::array<uint8_t, 256> decodeGroup{};
  std::array<bool, 256> groupValid{};
};

byteLayout newASCIILayout();
byteLayout newEntropyLayout();
Result<byteLayout> newCustomLayout(std::string_view pattern);
// mode "ascii"/"prefer_ascii" (pattern ignored), "entropy"/"prefer_entropy"/""
// (custom when the pattern is not blank).
Result<byteLayout> resolveLayout(std::string_view mode, std::string_view pattern);

// The key of four hint bytes in any order: the sum of their cellKey
// values (3 bits per cell holding value + 1). Four hints of distinct cells
// give exactly their cell-to-value assignment, four nonzero digits of 1 to
// 4; hints sharing a cell, or a byte that is no canonical hint (key 0),
// leave at most three nonzero digits even where a digit carries, so they
// never meet an entry's key.
inline uint64_t hintKey(const uint64_t* cellKey, uint8_t a, uint8_t b, uint8_t c, uint8_t d) {
  return cellKey[a] + cellKey[b] + cellKey[c] + cellKey[d];
}

// Hint keys to byte values: open addressing over 2^17 slots (a table holds
// at most 25,344 keys: short probes). Key 0 is no entry's.
class DecodeMap {
 public:
  DecodeMap();
  void Set(uint64_t key, uint8_t value);
  // The byte value, or -1.
  int Find(uint64_t key) const { return Find(keys_.get(), values_.get(), key); }
  size_t size() const { return size_; }
  // The lookup on the map's arrays held by the caller: hot loops keep them
  // in registers.
  static int Find(const uint64_t* keys, const uint8_t* values, uint64_t key) {
    for (uint32_t i = slot(key);; i = (i + 1) & kMask) {
      uint64_t k = keys[i];
      if (k == key) return values[i];
      if (k == 0) return -1;
    }
  }
  const uint64_t* keys() const { return keys_.get(); }
  const uint8_t* values() const { return values_.get(); }

 private:
  static constexpr uint32_t kSlots = 1u << 17, kMask = kSlots - 1;
  static uint32_t slot(uint64_t key) { return uint32_t((key * 0x9E3779B97F4A7C15ULL) >> 47); }
  std::unique_ptr<uint64_t[]> keys_;
  std::unique_ptr<uint8_t[]> values_;
  size_t size_ = 0;
};

using Entry = std::array<uint8_t, 4>;

// One direction's table.
class Table {
 public:
  // For each byte value, every set of four hint bytes that identifies its
  // grid (cells ascending within an entry, sets in lexicographic order).
  std::array<std::vector<Entry>, 256> EncodeTable;
  sudoku::DecodeMap DecodeMap;
  std::vector<uint8_t> PaddingPool;
  bool IsASCII = false;

  const byteLayout& layout() const { return layout_; }
  // The other direction's table; this one when both use the same mode.
  const Table& opposite() const { return opposite_ ? *opposite_ : *this; }
  uint32_t hint() const { return hint_; }
  // The byte of four hint bytes in any order, or -1.
  int Lookup(uint8_t a, uint8_t b, uint8_t c, uint8_t d) const {
    return DecodeMap.Find(hintKey(layout_.cellKey.data(), a, b, c, d));
  }

 private:
  friend Result<Table> newSingleDirectionTable(std::string_view, std::string_view, std::string_view);
  friend Result<std::shared_ptr<const Table>> NewTableWithCustom(std::string_view, std::string_view,
                                                                 std::string_view);
  byteLayout layout_;
  const Table* opposite_ = nullptr;  // null: this table
  uint32_t hint_ = 0;
};

using TablePtr = std::shared_ptr<const Table>;

// The fingerprint of a table, or 0 without one.
inline uint32_t Hint(const Table* t) { return t ? t->hint() : 0; }
// The opposite table, kept alive by t's own ownership.
inline TablePtr Opposite(const TablePtr& t) { return t ? TablePtr(t, &t->opposite()) : nullptr; }

enum class Mode { ascii, entropy };

// Uplink and downlink modes of a mode text ("invalid ascii mode: %s").
Result<std::pair<Mode, Mode>> ParseASCIIMode(std::string_view mode);
// "prefer_ascii", "prefer_entropy", "up_ascii_down_entropy" or
// "up_entropy_down_ascii".
Result<std::string> NormalizeASCIIMode(std::string_view mode);

// One direction: layout mode "prefer_ascii"/"prefer_entropy" (also "ascii",
// "entropy", "").
Result<Table> newSingleDirectionTable(std::string_view key, std::string_view mode, std::string_view pattern);
// The uplink table of a key; its opposite() is the downlink table. The
// pattern applies to the directions whose mode is entropy.
Result<TablePtr> NewTableWithCustom(std::string_view key, std::string_view mode, std::string_view pattern);

uint32_t tableHintFingerprint(std::string_view key, std::string_view mode, std::string_view upPattern,
                              std::string_view downPattern);

// The seed of a key's shuffle: the first 8 bytes of SHA-256(key), big-endian.
int64_t tableSeed(std::string_view key);

// A byte as a quoted character literal: 'a', '\n', '\x01'.
std::string quoteChar(uint8_t c);

}  // namespace krav::transport::sudoku
