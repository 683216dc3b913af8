// Sudoku grids and tables: the generator and the seed table against values
// computed apart, the grid order, a key's tables (owner grids, encoding
// counts, map size, first entry, fingerprints), every entry decoding in any
// order, the mode texts and the custom patterns.
#include "transport/sudoku/seed_table.hpp"
#include "transport/sudoku/table.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <set>

namespace krav::transport::sudoku {
namespace {

// Needs at least 16 digits, given row by row; the first four are the top row.
Grid G(const char* rows) {
  Grid g{};
  for (int i = 0; i < 16; ++i) g[size_t(i)] = uint8_t(rows[i] - '0');
  return g;
}

// The index in generation order of the grid an entry identifies.
int OwnerGrid(const Table& t, const Entry& e) {
  // An index into this list is the grid's number in the tests below, so those numbers hold only
  // while the generation order does.
  const auto& grids = GenerateAllGrids();
  int found = -1;
  for (size_t i = 0; i < grids.size(); ++i) {
    bool match = true;
    for (uint8_t b : e) {
      // A group has the cell, 0 to 15, in its low four bits and the value less one above them:
      // group 63 is value 4 in cell 15.
      uint8_t g = t.layout().decodeGroup[b];
      if (grids[i][g & 15] != (g >> 4) + 1) match = false;
    }
    if (match) {
      // The search goes on after a hit so that a second match is noticed. An entry that fits two
      // grids could not be decoded.
      EXPECT_EQ(found, -1) << "entry matches two grids";
      found = int(i);
    }
  }
  return found;
}

TEST(SudokuTable, GeneratorAndSeedTable) {
  // Table words are checked apart from the draws, so a failure tells bad data from a bad
  // generator.
  EXPECT_EQ(kSeedTable[0], -4181792142133755926LL);
  EXPECT_EQ(kSeedTable[1], -4576982950128230565LL);
  EXPECT_EQ(kSeedTable[2], 1395769623340756751LL);
  EXPECT_EQ(kSeedTable[606], 4152330101494654406LL);
  tableRand r(1);
  EXPECT_EQ(r.Int63(), 5577006791947779410ULL);
  EXPECT_EQ(r.Int63(), 8674665223082153551ULL);
  EXPECT_EQ(r.Int63(), 6129484611666145821ULL);
}

TEST(SudokuTable, GridsInGenerationOrder) {
  const auto& grids = GenerateAllGrids();
  ASSERT_EQ(grids.size(), 288u);
  // Positions are pinned as well as the set, because a table for a key refers to grids by their
  // place in this order.
  EXPECT_EQ(grids[0], G("1234341221434321"));
  EXPECT_EQ(grids[1], G("1234341223414123"));
  EXPECT_EQ(grids[287], G("4321214334121234"));
  // The count alone would not show a grid that comes twice in place of another.
  std::set<Grid> distinct(grids.begin(), grids.end());
  EXPECT_EQ(distinct.size(), 288u);
}

// The process-wide cell sets against the plain count: every set of every
// grid tested against all grids.
TEST(SudokuTable, CellSetsMatchThePlainCount) {
  const auto& grids = GenerateAllGrids();
  const cellSets& sets = CellSets();
  size_t twelve = 0, total = 0;
  for (size_t g = 0; g < grids.size(); ++g) {
    std::vector<uint16_t> want;
    // There are 1820 ways to choose 4 of 16 cells.
    for (uint16_t si = 0; si < 1820; ++si) {
      const auto& cs = sets.cells[si];
      int matches = 0;
      for (const Grid& other : grids) {
        bool same = true;
        for (uint8_t c : cs) same = same && other[c] == grids[g][c];
        // The grid always matches itself, so a count of exactly one means the four cells identify
        // it. A second match settles the question and ends the search.
        if ((matches += same) > 1) break;
      }
      if (matches == 1) want.push_back(si);
    }
    // The plain list is built in rising order, so this fixes the order of the stored sets as well
    // as their content.
    ASSERT_EQ(sets.identifying[g], want) << "grid " << g;
    twelve += want.size() == 12;
    total += want.size();
  }
  EXPECT_EQ(twelve, 96u);
  // 96 grids have 12 identifying sets and the other 192 have 128, together 25728.
  EXPECT_EQ(total, 96u * 12 + 192u * 128);
  EXPECT_EQ(sets.cells[0], (std::array<uint8_t, 4>{0, 1, 2, 3}));
  EXPECT_EQ(sets.cells[1819], (std::array<uint8_t, 4>{12, 13, 14, 15}));
}

TEST(SudokuTable, KeySudokuGoldenValues) {
  EXPECT_EQ(tableSeed("sudoku"), -1295840208846169433LL);
  auto t = NewTableWithCustom("sudoku", "prefer_entropy", "");
  ASSERT_TRUE(t.ok()) << t.error().Message();
  const Table& tab = **t;
  // The key decides which grid stands for which byte: here 0 is grid 187 and 1 is grid 215.
  EXPECT_EQ(OwnerGrid(tab, tab.EncodeTable[0][0]), 187);
  EXPECT_EQ(OwnerGrid(tab, tab.EncodeTable[1][0]), 215);
  int twelve = 0;
  for (const auto& list : tab.EncodeTable) {
    // A byte has one entry per identifying cell set of its grid, hence 12 or 128.
    ASSERT_TRUE(list.size() == 12 || list.size() == 128) << list.size();
    twelve += list.size() == 12;
  }
  EXPECT_EQ(twelve, 87);
  // 87 lists of 12 and 169 of 128 make 1044 + 21632 = 22676, so no two entries share a place in
  // the map.
  EXPECT_EQ(tab.DecodeMap.size(), 22676u);
  EXPECT_EQ(tab.EncodeTable[0][0], (Entry{0x40, 0x62, 0x64, 0x2F}));
  EXPECT_EQ(tab.hint(), 3349448476u);
  // With the same mode in both directions one table serves both, and it is its own opposite.
  EXPECT_EQ(&tab.opposite(), &tab);
  auto a = NewTableWithCustom("sudoku", "prefer_ascii", "");
  ASSERT_TRUE(a.ok());
  EXPECT_EQ((*a)->hint(), 935218884u);
  EXPECT_TRUE((*a)->IsASCII);
  EXPECT_FALSE(tab.IsASCII);
}

TEST(SudokuTable, EveryEntryDecodesInAnyOrder) {
  // One table per kind of layout: entropy, ascii and a custom pattern. An empty key is accepted
  // too.
  for (auto [key, mode, pattern] : {std::tuple{"sudoku", "prefer_entropy", ""}, {"", "prefer_ascii", ""},
                                    {"another key", "entropy", "vxpvxvvp"}}) {
    auto t = NewTableWithCustom(key, mode, pattern);
    ASSERT_TRUE(t.ok());
    const Table& tab = **t;
    size_t entries = 0;
    for (int b = 0; b < 256; ++b) {
      for (const Entry& e : tab.EncodeTable[size_t(b)]) {
        ++entries;
        Entry p = e;
        // Sorting does two jobs: equal bytes become neighbours for the check below, and
        // next_permutation starts from the first order, so it reaches all 24.
        std::sort(p.begin(), p.end());
        ASSERT_TRUE(std::adjacent_find(p.begin(), p.end()) == p.end()) << "repeated hint byte";
        do {
          for (uint8_t h : p) ASSERT_TRUE(tab.layout().hintTable[h]);
          ASSERT_EQ(tab.Lookup(p[0], p[1], p[2], p[3]), b);
        } while (std::next_permutation(p.begin(), p.end()));
      }
    }
    EXPECT_EQ(entries, tab.DecodeMap.size());
    // A table uses 256 of the 288 grids. If the 32 left out are all of the large kind, 96 * 12 +
    // 160 * 128 = 21632 entries remain; if all are of the small kind, 64 * 12 + 192 * 128 = 25344.
    EXPECT_GE(entries, 21632u);
    EXPECT_LE(entries, 25344u);
  }
}

// Every multiset of four hint bytes of the entropy layout finds a byte
// exactly when it is an entry; in ascii the bytes that only look like hints
// (0x7F, 0xC0 and above) never complete an entry.
TEST(SudokuTable, LookupFindsEntriesOnly) {
  auto t = NewTableWithCustom("lookup key", "prefer_entropy", "");
  ASSERT_TRUE(t.ok());
  const Table& tab = **t;
  // The entries are stored sorted, so one lookup stands for all orders of the four bytes.
  std::map<std::array<uint8_t, 4>, int> entries;
  for (int b = 0; b < 256; ++b)
    for (Entry e : tab.EncodeTable[size_t(b)]) {
      std::sort(e.begin(), e.end());
      entries[e] = b;
    }
  std::vector<uint8_t> hints;
  for (int b = 0; b < 256; ++b)
    if (tab.layout().hintTable[size_t(b)]) hints.push_back(uint8_t(b));
  // One hint byte per pair of 16 cells and 4 values.
  ASSERT_EQ(hints.size(), 64u);
  size_t found = 0;
  // Each inner index starts at the outer one, so a multiset comes once, repeats included: 766480
  // in all.
  for (size_t i = 0; i < 64; ++i)
    for (size_t j = i; j < 64; ++j)
      for (size_t k = j; k < 64; ++k)
        for (size_t l = k; l < 64; ++l) {
          std::array<uint8_t, 4> q = {hints[i], hints[j], hints[k], hints[l]};
          auto it = entries.find(q);
          int want = it == entries.end() ? -1 : it->second;
          // The bytes are passed out of order on purpose, as Lookup must not depend on how they
          // arrive.
          ASSERT_EQ(tab.Lookup(q[3], q[1], q[0], q[2]), want);
          found += want >= 0;
        }
  EXPECT_EQ(found, tab.DecodeMap.size());

  auto a = NewTableWithCustom("lookup key", "prefer_ascii", "");
  const Table& asc = **a;
  for (int b = 0; b < 256; ++b)
    for (const Entry& e : asc.EncodeTable[size_t(b)]) {
      ASSERT_EQ(asc.Lookup(e[0], e[1], e[2], e[3]), b);
      for (size_t pos = 0; pos < 4; ++pos) {
        Entry f = e;
        // Setting the top bit turns 0x41 into 0xC1 and 0x0A into 0x8A. Neither may be taken for
        // the hint it resembles.
        for (uint8_t fake : {uint8_t(0x7F), uint8_t(e[pos] | 0x80)}) {
          if (fake == e[pos]) continue;
          f[pos] = fake;
          ASSERT_EQ(asc.Lookup(f[0], f[1], f[2], f[3]), -1);
        }
        f = e;
        // An entry has four different bytes, so one that repeats a neighbour must find nothing.
        f[pos] = e[(pos + 1) % 4];  // a byte twice
        ASSERT_EQ(asc.Lookup(f[0], f[1], f[2], f[3]), -1);
      }
    }
}

TEST(SudokuTable, ModeTexts) {
  using M = Mode;
  // The modes up and down are compared only when ok is true. A direction left blank, as in
  // "up__down_ascii", means entropy.
  struct Case {
    const char* text;
    bool ok;
    M up, down;
  } cases[] = {
      {"ascii", true, M::ascii, M::ascii},
      {"prefer_ascii", true, M::ascii, M::ascii},
      {"  ASCII ", true, M::ascii, M::ascii},
      {"up_ascii_down_prefer_ascii", true, M::ascii, M::ascii},
      {"", true, M::entropy, M::entropy},
      {"prefer_entropy", true, M::entropy, M::entropy},
      {"up__down_ascii", true, M::entropy, M::ascii},
      {"UP_Entropy_DOWN_ascii", true, M::entropy, M::ascii},
      {"up_ascii_down_", true, M::ascii, M::entropy},
      {"up_ascii", false, M::ascii, M::ascii},
      {"ascii_down_entropy", false, M::ascii, M::ascii},
      {"up_base64_down_ascii", false, M::ascii, M::ascii},
  };
  for (const auto& c : cases) {
    auto m = ParseASCIIMode(c.text);
    ASSERT_EQ(m.ok(), c.ok) << c.text;
    if (c.ok) {
      EXPECT_EQ(m->first, c.up) << c.text;
      EXPECT_EQ(m->second, c.down) << c.text;
    } else {
      // The message quotes the text as given, without trimming or lower case.
      EXPECT_EQ(m.error().Message(), std::string("invalid ascii mode: ") + c.text);
    }
  }
  // Two equal directions shrink to the short "prefer_" form. Different ones keep the long form in
  // lower case, with "prefer_" dropped from the parts.
  EXPECT_EQ(*NormalizeASCIIMode("up_ascii_down_ascii"), "prefer_ascii");
  EXPECT_EQ(*NormalizeASCIIMode("UP_Entropy_DOWN_ascii"), "up_entropy_down_ascii");
  EXPECT_EQ(*NormalizeASCIIMode("up_prefer_ascii_down_entropy"), "up_ascii_down_entropy");
  EXPECT_EQ(*NormalizeASCIIMode(""), "prefer_entropy");
  EXPECT_EQ(NewTableWithCustom("k", " bad ", "").error().Message(), "invalid ascii mode:  bad ");
}

TEST(SudokuTable, Layouts) {
  auto ascii = newASCIILayout();
  // The 64 ascii hints are the 63 bytes from 0x40 to 0x7E and the newline 0x0A, which is value 4
  // in cell 15.
  EXPECT_EQ(ascii.encodeHint[3][15], 0x0A);
  EXPECT_EQ(ascii.encodeGroup[63], 0x0A);
  EXPECT_EQ(ascii.decodeGroup[0x0A], 63);
  for (const auto& row : ascii.encodeHint)
    for (uint8_t b : row) EXPECT_TRUE((b >= 0x40 && b <= 0x7E) || b == 0x0A);
  EXPECT_EQ(ascii.paddingPool.size(), 32u);
  for (uint8_t b : ascii.paddingPool) EXPECT_FALSE(ascii.hintTable[b]);

  auto ent = newEntropyLayout();
  // The order of the pool is compared too, not just its content.
  EXPECT_EQ(ent.paddingPool, (std::vector<uint8_t>{0x80, 0x10, 0x81, 0x11, 0x82, 0x12, 0x83, 0x13, 0x84, 0x14,
                                                   0x85, 0x15, 0x86, 0x16, 0x87, 0x17}));
  for (const byteLayout* l : {&ascii, &ent}) {
    for (unsigned g = 0; g < 64; ++g) {
      EXPECT_EQ(l->encodeGroup[g], l->encodeHint[g >> 4][g & 15]);
      // The round trip over all 64 groups also proves that no two share a hint byte.
      EXPECT_EQ(l->decodeGroup[l->encodeGroup[g]], g);
    }
    EXPECT_EQ(l->hintTable, l->groupValid);
    // The marker must not read as a hint, or a decoder would count it as data.
    EXPECT_FALSE(l->hintTable[l->padMarker]);
  }
}

TEST(SudokuTable, CustomPatterns) {
  // Blanks and letter case do not matter, and only the remaining symbols count towards the eight.
  struct Case {
    const char* pattern;
    const char* error;
  } cases[] = {
      {"xpxvvpvv", ""},
      {"x p x v v p v v", ""},
      {" VVPXXPVV\t", ""},
      {"xpxvvpv", "custom table must have 8 symbols, got 7"},
      {"xpxvvpvvv", "custom table must have 8 symbols, got 9"},
      {"xpxvvpvz", "invalid char 'z' in custom table"},
      {"xpxvvpv\x01", "invalid char '\\x01' in custom table"},
      {"xxxpvvvv", "custom table must contain exactly 2 x, 2 p, 4 v"},
      {"xxppppvv", "custom table must contain exactly 2 x, 2 p, 4 v"},
  };
  for (const auto& c : cases) {
    auto l = newCustomLayout(c.pattern);
    if (*c.error) {
      ASSERT_FALSE(l.ok()) << c.pattern;
      EXPECT_EQ(l.error().Message(), c.error);
      continue;
    }
    ASSERT_TRUE(l.ok()) << c.pattern << ": " << l.error().Message();
    EXPECT_EQ(l->paddingPool.size(), 44u) << c.pattern;
    EXPECT_TRUE(std::is_sorted(l->paddingPool.begin(), l->paddingPool.end()));
    EXPECT_EQ(l->padMarker, l->paddingPool.front());
    EXPECT_EQ(l->hintMask, l->hintValue);
    for (uint8_t b : l->paddingPool) EXPECT_FALSE(l->hintTable[b]);
    for (unsigned g = 0; g < 64; ++g) EXPECT_EQ(l->decodeGroup[l->encodeGroup[g]], g);
    EXPECT_EQ(l->hintTable, l->groupValid);
  }
  auto a = newCustomLayout("xpxvvpvv"), b = newCustomLayout("x p x v v p v v");
  EXPECT_EQ(a->name, "custom(xpxvvpvv)");
  EXPECT_EQ(a->name, b->name);
  EXPECT_EQ(a->encodeHint, b->encodeHint);
  // x bits 7 and 5; p bits 6 and 2; v bits 4, 3, 1, 0.
  EXPECT_EQ(a->hintMask, 0xA0);
  // The mask 0xA0 plus both p bits, 0x44, plus all four v bits, 0x1B, gives 0xFF.
  EXPECT_EQ(a->encodeHint[3][15], 0xFF);
  // Value index 2 is binary 10 and sets the upper p bit: 0xA0 + 0x40.
  EXPECT_EQ(a->encodeHint[2][0], 0xE0);
  // Value index 1 sets the lower p bit, 0x04, and cell 8 is binary 1000, the highest v bit, 0x10:
  // together 0xB4.
  EXPECT_EQ(a->encodeHint[1][8], 0xB4);

  // The fingerprint keeps the inner spaces of a pattern.
  auto ta = NewTableWithCustom("k", "prefer_entropy", "xpxvvpvv");
  auto tb = NewTableWithCustom("k", "prefer_entropy", "x p x v v p v v");
  ASSERT_TRUE(ta.ok() && tb.ok());
  EXPECT_NE((*ta)->hint(), (*tb)->hint());
  EXPECT_EQ((*ta)->EncodeTable, (*tb)->EncodeTable);
  // With one mode for both directions the pattern fills both the uplink and the downlink place.
  EXPECT_EQ((*ta)->hint(), tableHintFingerprint("k", "prefer_entropy", "xpxvvpvv", "xpxvvpvv"));
  // With ascii the pattern plays no part, in the table or the fingerprint.
  auto asc = NewTableWithCustom("k", "prefer_ascii", "xpxvvpvv");
  ASSERT_TRUE(asc.ok());
  EXPECT_TRUE((*asc)->IsASCII);
  EXPECT_EQ((*asc)->hint(), tableHintFingerprint("k", "prefer_ascii", "", ""));
  EXPECT_EQ(NewTableWithCustom("k", "prefer_entropy", "xpx").error().Message(),
            "custom table must have 8 symbols, got 3");
}

TEST(SudokuTable, DirectionPairs) {
  auto t = NewTableWithCustom("pair key", "up_ascii_down_entropy", "xpxvvpvv");
  ASSERT_TRUE(t.ok());
  const Table& up = **t;
  const Table& down = up.opposite();
  EXPECT_NE(&up, &down);
  EXPECT_EQ(&down.opposite(), &up);
  EXPECT_TRUE(up.IsASCII);
  EXPECT_EQ(down.layout().name, "custom(xpxvvpvv)");
  // Both directions share one fingerprint, which covers the whole pair.
  EXPECT_EQ(up.hint(), down.hint());
  // The ascii uplink gives an empty pattern; only the entropy downlink brings its own.
  EXPECT_EQ(up.hint(), tableHintFingerprint("pair key", "up_ascii_down_entropy", "", "xpxvvpvv"));
  for (int b = 0; b < 256; ++b) {
    // Both tables assign the same grids to the same bytes and differ only in layout, so their
    // lists have equal lengths.
    ASSERT_EQ(up.EncodeTable[size_t(b)].size(), down.EncodeTable[size_t(b)].size());
    EXPECT_EQ(OwnerGrid(up, up.EncodeTable[size_t(b)][0]), OwnerGrid(down, down.EncodeTable[size_t(b)][0]));
  }
  // The downlink table lives as long as anyone holds either.
  TablePtr downOnly = Opposite(*t);
  // Drops the test's own pointer to the uplink table; downOnly alone must now keep both tables
  // alive.
  t = Result<TablePtr>(TablePtr());
  EXPECT_EQ(downOnly->layout().name, "custom(xpxvvpvv)");
  EXPECT_TRUE(downOnly->opposite().IsASCII);

  auto same = NewTableWithCustom("pair key", "prefer_entropy", "");
  ASSERT_TRUE(same.ok());
  EXPECT_EQ(&(*same)->opposite(), same->get());
  // A null table has the fingerprint 0.
  EXPECT_EQ(Hint(nullptr), 0u);
}

}  // namespace
}  // namespace krav::transport::sudoku
