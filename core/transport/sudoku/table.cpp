/*
 * Turns a key, a mode text and an optional bit pattern into tables that map a byte to groups of
 * four hint bytes and back. NewTableWithCustom splits the mode into two directions; for each
 * distinct one newSingleDirectionTable picks a layout, shuffles the 288 grids with a generator
 * seeded from the key, and writes each identifying cell set into both the encode lists and the
 * decode map. Grids and cell sets do not depend on the key and live in function-local statics
 * built on first use. Grid order, seeding and the sequence of draws all decide which grid a byte
 * gets, so changing one of them changes the tables of existing keys.
 */
#include "transport/sudoku/table.hpp"

#include "common/strings.hpp"
#include "transport/sudoku/seed_table.hpp"
#include "transport/sudoku/text.hpp"

#include <openssl/sha.h>

#include <algorithm>
#include <bit>

namespace krav::transport::sudoku {

namespace {

// Depth-first search over cell i, with 0 for a cell not filled yet. The clash test reads whole
// rows, columns and boxes without asking which cells are filled, which works because 0 never
// equals a candidate of 1 to 4.
void fill(std::vector<Grid>& out, Grid& g, int i) {
  if (i == 16) {
    out.push_back(g);
    return;
  }
  int row = i / 4, col = i % 4;
  // The top left cell of the 2x2 box: cell 13 is row 3, column 1, so its box starts at row 2,
  // column 0.
  int boxRow = 2 * (i / 8), boxCol = 2 * (col / 2);
  for (uint8_t v = 1; v <= 4; ++v) {
    bool clash = false;
    for (int k = 0; k < 4 && !clash; ++k) clash = g[row * 4 + k] == v || g[k * 4 + col] == v;
    for (int r = boxRow; r < boxRow + 2 && !clash; ++r)
      for (int c = boxCol; c < boxCol + 2 && !clash; ++c) clash = g[r * 4 + c] == v;
    if (clash) continue;
    g[i] = v;
    fill(out, g, i + 1);
    // Back to empty before the caller tries its next value; a value left here would count as a
    // clash for cells filled earlier in the order.
    g[i] = 0;
  }
}

// One step x * 48271 mod 2^31 - 1 by Schrage's split, M being A * Q + R, which keeps the
// intermediate values small. For x = 44488, hi is 1 and lo is 0, giving -3399, and adding M gives
// 2147480248. Zero maps to itself, so the seed must not be zero.
int64_t seedRand(int64_t x) {
  constexpr int64_t A = 48271, Q = 44488, R = 3399, M = (1LL << 31) - 1;
  int64_t hi = x / Q, lo = x % Q;
  x = A * lo - R * hi;
  if (x < 0) x += M;
  return x;
}

// The packed writer's pairs: 12 bits as two symbols, the first in the low
// byte.
// and the hint keys of the canonical hint bytes.
void fillPairs(byteLayout& l) {
  for (unsigned x = 0; x < 4096; ++x) l.encodePair[x] = uint16_t(l.encodeGroup[x >> 6] | l.encodeGroup[x & 63] << 8);
  for (unsigned v = 0; v < 4; ++v)
    for (unsigned c = 0; c < 16; ++c) l.cellKey[l.encodeHint[v][c]] = uint64_t(v + 1) << (3 * c);
}

void markHint(byteLayout& l, uint8_t b) {
  l.hintTable[b] = true;
  l.groupValid[b] = true;
}

}  // namespace

// Works out the sets on 12 representatives and copies each result to the whole class of grids.
cellSets computeCellSets() {
  cellSets s;
  const auto& grids = GenerateAllGrids();
  // Relabelling the values of a grid gives a grid: the 288 are 12 grids
  // whose first row is 1234, each under the 24 relabellings. A cell set
  // gives grid sigma(r) the values sigma(q), q being r's values there, so
  // every grid of r's class has the same number of grids sharing its
  // values: the number of representatives r' whose values q' relabel to
  // q, each counted (4 - k)! times (k distinct values in q). A set thus
  // identifies the grids of r's class exactly when no other representative
  // matches r up to relabelling and q holds at least three distinct
  // values. 1820 x 12 small steps instead of 1820 x 288 counts.
  std::array<std::array<uint8_t, 16>, 12> reps{};
  std::array<std::vector<uint16_t>, 12> classOf;
  size_t nreps = 0;
  for (size_t g = 0; g < grids.size(); ++g) {
    // With a first row of 3142 the value 3 becomes 0, 1 becomes 1, 4 becomes 2 and 2 becomes 3, so
    // grids that differ only by relabelling end up identical.
    std::array<uint8_t, 4> inv{};  // value -> its column in row 0
    for (uint8_t c = 0; c < 4; ++c) inv[grids[g][c] - 1u] = c;
    std::array<uint8_t, 16> r{};
    for (size_t c = 0; c < 16; ++c) r[c] = inv[grids[g][c] - 1u];  // values 0-3, row 0 = 0123
    size_t k = 0;
    while (k < nreps && reps[k] != r) ++k;
    if (k == nreps) reps[nreps++] = r;
    classOf[k].push_back(uint16_t(g));
  }
  for (auto& list : s.identifying) list.reserve(128);
  // Four values (2 bits each, first cell on top) relabelled in order of
  // first appearance, and whether three or four of them differ.
  std::array<uint8_t, 256> canonical{};
  std::array<bool, 256> threeValues{};
  // Cell values 2,0,2,1 are raw 0x89; in order of first appearance they become 0,1,0,2, form 0x12,
  // with three distinct values.
  for (unsigned raw = 0; raw < 256; ++raw) {
    std::array<int, 4> map = {-1, -1, -1, -1};
    int next = 0;
    unsigned form = 0;
    for (int shift = 6; shift >= 0; shift -= 2) {
      unsigned v = raw >> shift & 3;
      if (map[v] < 0) map[v] = next++;
      form = form << 2 | unsigned(map[v]);
    }
    canonical[raw] = uint8_t(form);
    threeValues[raw] = next >= 3;
  }
  uint16_t si = 0;
  std::array<uint8_t, 256> seen{};
  std::array<uint8_t, 12> three{}, form{};
  for (uint8_t a = 0; a < 16; ++a)
    for (uint8_t b = a + 1; b < 16; ++b)
      for (uint8_t c = b + 1; c < 16; ++c) {
        for (size_t r = 0; r < nreps; ++r) three[r] = uint8_t(reps[r][a] << 6 | reps[r][b] << 4 | reps[r][c] << 2);
        // si advances with the innermost loop, so it numbers the sets in lexicographic order and
        // the lists in identifying come out ascending.
        for (uint8_t d = c + 1; d < 16; ++d, ++si) {
          s.cells[si] = {a, b, c, d};
          for (size_t r = 0; r < nreps; ++r) {
            form[r] = uint8_t(three[r] | reps[r][d]);
            ++seen[canonical[form[r]]];
          }
          // This needs a second pass: seen holds the final counts only once each representative
          // has been added. A count of 1 is the representative itself.
          for (size_t r = 0; r < nreps; ++r)
            if (threeValues[form[r]] && seen[canonical[form[r]]] == 1)
              for (uint16_t g : classOf[r]) s.identifying[g].push_back(si);
          // Clears just the entries this set touched, at most 12, instead of the whole array.
          for (size_t r = 0; r < nreps; ++r) seen[canonical[form[r]]] = 0;
        }
      }
  return s;
}

const cellSets& CellSets() {
  static const cellSets sets = computeCellSets();
  return sets;
}

const std::vector<Grid>& GenerateAllGrids() {
  static const std::vector<Grid> grids = [] {
    std::vector<Grid> out;
    Grid g{};
    fill(out, g, 0);
    return out;
  }();
  return grids;
}

// Fills the 607 state words from a single running Park-Miller sequence, so the order of the steps
// matters as much as the seed.
tableRand::tableRand(int64_t seed) {
  constexpr int64_t M = (1LL << 31) - 1;
  tap_ = 0;
  feed_ = 607 - 273;
  seed %= M;  // the remainder takes the sign of seed
  // Brings the seed into 0 to M - 1: a seed of -1 becomes 2147483646. Zero is replaced next
  // because seedRand would never leave it.
  if (seed < 0) seed += M;
  if (seed == 0) seed = 89482311;
  int64_t x = seed;
  // The first 20 rounds only advance x. After that each word takes three draws, shifted by 40, 20
  // and 0 bits, mixed with its seed table entry.
  for (int i = -20; i < 607; ++i) {
    x = seedRand(x);
    if (i >= 0) {
      uint64_t u = uint64_t(x) << 40;
      x = seedRand(x);
      u ^= uint64_t(x) << 20;
      x = seedRand(x);
      u ^= uint64_t(x);
      u ^= uint64_t(kSeedTable[i]);
      vec_[size_t(i)] = int64_t(u);
    }
  }
}

// Both indexes step down and wrap from 0 to 606, keeping their distance. The sum is unsigned
// because it may wrap, which signed arithmetic must not do. The full 64 bits go back into the
// state; only the returned copy loses its top bit.
uint64_t tableRand::Int63() {
  if (--tap_ < 0) tap_ += 607;
  if (--feed_ < 0) feed_ += 607;
  uint64_t x = uint64_t(vec_[size_t(feed_)]) + uint64_t(vec_[size_t(tap_)]);
  vec_[size_t(feed_)] = int64_t(x);
  return x & ~(uint64_t(1) << 63);
}

// Scales a 32-bit draw by n and takes the high half, drawing again where the low half would favour
// some results. The number of draws therefore varies, and later results depend on it.
uint32_t tableRand::Int31n(uint32_t n) {
  uint64_t prod = uint64_t(Uint32()) * n;
  uint32_t low = uint32_t(prod);
  if (low < n) {
    // This is 2^32 mod n, worked out only when low < n since the threshold is always below n. For
    // n = 288 it is 256, which leaves exactly 14,913,080 draws for each result.
    uint32_t thresh = uint32_t(-n) % n;
    while (low < thresh) {
      prod = uint64_t(Uint32()) * n;
      low = uint32_t(prod);
    }
  }
  return uint32_t(prod >> 32);
}

// The parentheses zero the arrays, which the probing relies on: key 0 marks a free slot.
DecodeMap::DecodeMap() : keys_(new uint64_t[kSlots]()), values_(new uint8_t[kSlots]()) {}

// Linear probing from the key's slot. A key already present gets the new value and size_ stays as
// it is. The loop ends only at a match or a free slot, so the map must never fill up, and keys
// must be nonzero.
void DecodeMap::Set(uint64_t key, uint8_t value) {
  for (uint32_t i = slot(key);; i = (i + 1) & kMask) {
    if (keys_[i] == key) {
      values_[i] = value;
      return;
    }
    if (keys_[i] == 0) {
      keys_[i] = key;
      values_[i] = value;
      ++size_;
      return;
    }
  }
}

// Hints have bit 0x40 set, with value - 1 in bits 4 and 5 and the cell in the low four: value 3 in
// cell 5 is 0x65. The one unprintable result, 0x7F, is written as a newline instead.
byteLayout newASCIILayout() {
  byteLayout l;
  l.name = "ascii";
  l.hintMask = 0x40;
  l.hintValue = 0x40;
  l.padMarker = 0x3F;
  for (int v = 0; v < 4; ++v)
    for (int p = 0; p < 16; ++p) {
      uint8_t b = uint8_t(0x40 | v << 4 | p);
      l.encodeHint[size_t(v)][size_t(p)] = b == 0x7F ? 0x0A : b;
    }
  for (int g = 0; g < 64; ++g) {
    uint8_t b = uint8_t(0x40 | g);
    l.encodeGroup[size_t(g)] = b == 0x7F ? 0x0A : b;
  }
  for (int b = 0; b < 256; ++b) {
    if (b & 0x40) markHint(l, uint8_t(b));
    l.decodeGroup[size_t(b)] = uint8_t(b & 0x3F);
  }
  // After the loop on purpose: the loop has set decodeGroup[0x0A] to 10, while the newline stands
  // for group 63.
  markHint(l, 0x0A);
  l.decodeGroup[0x0A] = 63;
  // Padding has bit 0x40 clear and excludes 0x0A, so it cannot be mistaken for a hint.
  for (uint8_t b = 0x20; b <= 0x3F; ++b) l.paddingPool.push_back(b);
  fillPairs(l);
  return l;
}

// Hints keep bits 7 and 4 clear, so a group's top two bits move up by one: group 0x35 is sent as
// 0x65 and decodes back to 0x35. Each padding byte sets one of those two bits.
byteLayout newEntropyLayout() {
  byteLayout l;
  l.name = "entropy";
  l.hintMask = 0x90;
  l.hintValue = 0x00;
  l.padMarker = 0x80;
  for (int v = 0; v < 4; ++v)
    for (int p = 0; p < 16; ++p) l.encodeHint[size_t(v)][size_t(p)] = uint8_t(v << 5 | p);
  for (int g = 0; g < 64; ++g) l.encodeGroup[size_t(g)] = uint8_t((g & 0x0F) | (g & 0x30) << 1);
  for (int b = 0; b < 256; ++b) {
    if ((b & 0x90) == 0) markHint(l, uint8_t(b));
    l.decodeGroup[size_t(b)] = uint8_t(((b >> 5) & 3) << 4 | (b & 0x0F));
  }
  for (uint8_t i = 0; i < 8; ++i) {
    l.paddingPool.push_back(uint8_t(0x80 + i));
    l.paddingPool.push_back(uint8_t(0x10 + i));
  }
  fillPairs(l);
  return l;
}

// Builds a layout from eight symbols naming the bits of a byte from high to low. Case and spaces
// do not matter, so "XP xv vp vv" equals "xpxvvpvv". That pattern gives x bits 0xA0, p bits 0x40
// and 0x04, and v bits 0x10, 0x08, 0x02 and 0x01; group 41 (top 2, low 9) is then 0xF1.
Result<byteLayout> newCustomLayout(std::string_view pattern) {
  std::string cleaned;
  for (char c : trimSpace(pattern))
    if (c != ' ') cleaned.push_back(LowerASCII(c));
  if (cleaned.size() != 8) return errorf("custom table must have 8 symbols, got {}", cleaned.size());
  std::vector<uint8_t> xBits, pBits, vBits;
  for (size_t k = 0; k < 8; ++k) {
    uint8_t bit = uint8_t(1u << (7 - k));
    switch (cleaned[k]) {
      case 'x': xBits.push_back(bit); break;
      case 'p': pBits.push_back(bit); break;
      case 'v': vBits.push_back(bit); break;
      default: return errorf("invalid char {} in custom table", quoteChar(uint8_t(cleaned[k])));
    }
  }
  if (xBits.size() != 2 || pBits.size() != 2 || vBits.size() != 4)
    return errorf("custom table must contain exactly 2 x, 2 p, 4 v");

  const uint8_t xMask = xBits[0] | xBits[1];
  // The byte of a 6-bit group: both x bits, the p bits carrying its top two
  // bits, the v bits its low four (in pattern order, high bit first).
  auto encode = [&](unsigned top, unsigned low) {
    uint8_t b = xMask;
    if (top & 2) b |= pBits[0];
    if (top & 1) b |= pBits[1];
    for (size_t i = 0; i < 4; ++i)
      if (low & (8u >> i)) b |= vBits[i];
    return b;
  };
  byteLayout l;
  l.name = "custom(" + cleaned + ")";
  l.hintMask = xMask;
  l.hintValue = xMask;
  for (unsigned w = 0; w < 4; ++w)
    for (unsigned c = 0; c < 16; ++c) l.encodeHint[w][c] = encode(w, c);
  for (unsigned g = 0; g < 64; ++g) l.encodeGroup[g] = encode(g >> 4, g & 15);
  for (int b = 0; b < 256; ++b) {
    // A byte lacking an x bit keeps the defaults: no hint, not a valid group.
    if ((b & xMask) != xMask) continue;
    markHint(l, uint8_t(b));
    unsigned g = 0;
    if (b & pBits[0]) g |= 0x20;
    if (b & pBits[1]) g |= 0x10;
    for (size_t i = 0; i < 4; ++i)
      if (b & vBits[i]) g |= 8u >> i;
    l.decodeGroup[size_t(b)] = uint8_t(g);
  }
  // Padding: one x bit set, the other clear, at least five bits set.
  const uint8_t free = uint8_t(~xMask);
  for (int which = 0; which < 2; ++which) {
    for (int rest = 0; rest < 256; ++rest) {
      if (rest & ~free) continue;
      uint8_t b = uint8_t(xBits[size_t(which)] | rest);
      // One x bit plus at least four of the six free bits gives 22 bytes for each x bit, 44
      // together, so front() below has an element. For "xpxvvpvv" the smallest, and so the marker,
      // is 0x2F.
      if (std::popcount(b) >= 5) l.paddingPool.push_back(b);
    }
  }
  std::sort(l.paddingPool.begin(), l.paddingPool.end());
  l.paddingPool.erase(std::unique(l.paddingPool.begin(), l.paddingPool.end()), l.paddingPool.end());
  l.padMarker = l.paddingPool.front();
  fillPairs(l);
  return l;
}

Result<byteLayout> resolveLayout(std::string_view mode, std::string_view pattern) {
  std::string m = ToLower(trimSpace(mode));
  if (m == "ascii" || m == "prefer_ascii") return newASCIILayout();
  if (m == "entropy" || m == "prefer_entropy" || m.empty()) {
    if (!trimSpace(pattern).empty()) return newCustomLayout(pattern);
    return newEntropyLayout();
  }
  return errorf("invalid ascii mode: {}", mode);
}

// A plain word sets both directions. The split form takes the same words on either side, blank
// ones included, so "up__down_" means entropy both ways.
Result<std::pair<Mode, Mode>> ParseASCIIMode(std::string_view mode) {
  auto word = [](std::string_view w, Mode& out) {
    std::string t = ToLower(trimSpace(w));
    if (t == "ascii" || t == "prefer_ascii") return out = Mode::ascii, true;
    if (t == "entropy" || t == "prefer_entropy" || t.empty()) return out = Mode::entropy, true;
    return false;
  };
  std::string t = ToLower(trimSpace(mode));
  if (t == "ascii" || t == "prefer_ascii") return std::pair{Mode::ascii, Mode::ascii};
  if (t == "entropy" || t == "prefer_entropy" || t.empty()) return std::pair{Mode::entropy, Mode::entropy};
  if (t.starts_with("up_")) {
    std::string_view rest = std::string_view(t).substr(3);
    size_t at = rest.find("_down_");
    // Left unset until word() succeeds; the && chain keeps them from being read otherwise.
    Mode up, down;
    if (at != std::string_view::npos && word(rest.substr(0, at), up) && word(rest.substr(at + 6), down))
      return std::pair{up, down};
  }
  return errorf("invalid ascii mode: {}", mode);
}

namespace {

const char* modeWord(Mode m) { return m == Mode::ascii ? "ascii" : "entropy"; }

// Gives synonyms one spelling, so that "ascii" and "prefer_ascii" lead to the same fingerprint.
std::string canonicalMode(Mode up, Mode down) {
  if (up == Mode::ascii && down == Mode::ascii) return "prefer_ascii";
  if (up == Mode::entropy && down == Mode::entropy) return "prefer_entropy";
  return std::string("up_") + modeWord(up) + "_down_" + modeWord(down);
}

}  // namespace

Result<std::string> NormalizeASCIIMode(std::string_view mode) {
  auto m = ParseASCIIMode(mode);
  if (!m.ok()) return m.error();
  return canonicalMode(m->first, m->second);
}

int64_t tableSeed(std::string_view key) {
  uint8_t d[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const uint8_t*>(key.data()), key.size(), d);
  uint64_t s = 0;
  for (int i = 0; i < 8; ++i) s = s << 8 | d[i];
  // Negative when the first digest byte is 0x80 or more; tableRand folds that into its range.
  return int64_t(s);
}

Result<Table> newSingleDirectionTable(std::string_view key, std::string_view mode, std::string_view pattern) {
  auto layout = resolveLayout(mode, pattern);
  if (!layout.ok()) return layout.error();
  Table t;
  t.layout_ = std::move(*layout);
  t.PaddingPool = t.layout_.paddingPool;
  t.IsASCII = t.layout_.name == "ascii";

  const auto& grids = GenerateAllGrids();
  const auto& sets = CellSets();
  std::array<uint16_t, 288> order;
  for (uint16_t i = 0; i < 288; ++i) order[i] = i;
  tableRand rng(tableSeed(key));
  // Fisher-Yates from the top down. The result is a permutation, so the 256 byte values get
  // distinct grids and 32 grids stay unused.
  for (uint32_t i = 287; i >= 1; --i) std::swap(order[i], order[rng.Int31n(i + 1)]);

  const auto& hint = t.layout_.encodeHint;
  for (int b = 0; b < 256; ++b) {
    const Grid& g = grids[order[size_t(b)]];
    const auto& ids = sets.identifying[order[size_t(b)]];
    auto& list = t.EncodeTable[size_t(b)];
    list.reserve(ids.size());
    for (uint16_t si : ids) {
      const auto& cs = sets.cells[si];
      Entry e;
      // The grid value less one picks the row and the cell picks the column: a 3 in cell 2 is 0x62
      // in the ASCII layout.
      for (size_t k = 0; k < 4; ++k) e[k] = hint[size_t(g[cs[k]] - 1)][cs[k]];
      list.push_back(e);
      // No two bytes share a key, because an identifying set's values occur in one grid only.
      t.DecodeMap.Set(hintKey(t.layout_.cellKey.data(), e[0], e[1], e[2], e[3]), uint8_t(b));
    }
  }
  return t;
}

uint32_t tableHintFingerprint(std::string_view key, std::string_view mode, std::string_view upPattern,
                              std::string_view downPattern) {
  std::string in = "sudoku-table-hint";
  for (std::string part : {std::string(key), std::string(mode), ToLower(trimSpace(upPattern)),
                           ToLower(trimSpace(downPattern))}) {
    // The zero byte ahead of each part keeps the boundaries in the hash: key "ab" with mode "c"
    // differs from key "a" with mode "bc".
    in.push_back('\0');
    in += part;
  }
  uint8_t d[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const uint8_t*>(in.data()), in.size(), d);
  return uint32_t(d[0]) << 24 | uint32_t(d[1]) << 16 | uint32_t(d[2]) << 8 | d[3];
}

namespace {

// Both directions of a key, in one block that every holder of either shares.
struct tablePair {
  Table up;
  Table down;
};

}  // namespace

Result<TablePtr> NewTableWithCustom(std::string_view key, std::string_view mode, std::string_view pattern) {
  auto modes = ParseASCIIMode(mode);
  if (!modes.ok()) return modes.error();
  auto [upMode, downMode] = *modes;
  // An ASCII direction drops the pattern, so it affects neither that direction's layout nor the
  // fingerprint.
  std::string_view upPattern = upMode == Mode::entropy ? pattern : std::string_view();
  std::string_view downPattern = downMode == Mode::entropy ? pattern : std::string_view();
  uint32_t fp = tableHintFingerprint(key, canonicalMode(upMode, downMode), upPattern, downPattern);
  auto layoutMode = [](Mode m) { return m == Mode::ascii ? "prefer_ascii" : "prefer_entropy"; };

  auto up = newSingleDirectionTable(key, layoutMode(upMode), upPattern);
  if (!up.ok()) return up.error();
  // With equal modes one table serves both directions; opposite_ stays null and opposite() returns
  // the table itself.
  if (upMode == downMode) {
    auto t = std::make_shared<Table>(std::move(*up));
    t->hint_ = fp;
    return TablePtr(std::move(t));
  }
  auto down = newSingleDirectionTable(key, layoutMode(downMode), downPattern);
  if (!down.ok()) return down.error();
  auto pair = std::make_shared<tablePair>(tablePair{std::move(*up), std::move(*down)});
  pair->up.hint_ = pair->down.hint_ = fp;
  // Set only now that both tables are at their final address; moving them afterwards would leave
  // these pointers dangling. They are raw pointers, so the two do not keep each other alive in a
  // cycle.
  pair->up.opposite_ = &pair->down;
  pair->down.opposite_ = &pair->up;
  // Points at up but shares ownership of the whole pair, so down lives as long as this pointer or
  // a copy does.
  return TablePtr(pair, &pair->up);
}

std::string quoteChar(uint8_t c) {
  switch (c) {
    case '\a': return "'\\a'";
    case '\b': return "'\\b'";
    case '\f': return "'\\f'";
    case '\n': return "'\\n'";
    case '\r': return "'\\r'";
    case '\t': return "'\\t'";
    case '\v': return "'\\v'";
    case '\'': return "'\\''";
    case '\\': return "'\\\\'";
    default: break;
  }
  // Bytes outside printable ASCII fall through to hex, such as '\xe9' for 0xE9.
  if (c >= 0x20 && c < 0x7F) return std::string("'") + char(c) + "'";
  return fmt::format("'\\x{:02x}'", c);
}

}  // namespace krav::transport::sudoku
