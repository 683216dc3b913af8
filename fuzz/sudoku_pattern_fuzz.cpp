// Custom Sudoku table patterns and mode texts: a pattern that parses gives
// a layout whose 64 symbols and groups invert each other, 44 padding bytes
// (sorted, never symbols, the marker the smallest), and the name of its
// normalised form; a mode text parses exactly when its canonical form does,
// and the canonical form parses to the same directions.
#include "fuzz_check.hpp"
#include "transport/sudoku/table.hpp"

#include <algorithm>
#include <string_view>

namespace sudoku_pattern_fuzz {

using namespace krav::transport::sudoku;

int TestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  auto l = newCustomLayout(text);
  if (l.ok()) {
    FUZZ_CHECK(l->paddingPool.size() == 44);
    FUZZ_CHECK(std::is_sorted(l->paddingPool.begin(), l->paddingPool.end()));
    FUZZ_CHECK(l->padMarker == l->paddingPool.front());
    for (uint8_t b : l->paddingPool) FUZZ_CHECK(!l->hintTable[b]);
    for (unsigned g = 0; g < 64; ++g) {
      FUZZ_CHECK(l->encodeGroup[g] == l->encodeHint[g >> 4][g & 15]);
      FUZZ_CHECK(l->hintTable[l->encodeGroup[g]] && l->decodeGroup[l->encodeGroup[g]] == g);
    }
    FUZZ_CHECK(l->hintTable == l->groupValid);
    FUZZ_CHECK(l->name.size() == 16 && l->name.starts_with("custom(") && l->name.back() == ')');
    auto again = newCustomLayout(l->name.substr(7, 8));
    FUZZ_CHECK(again.ok() && again->encodeHint == l->encodeHint);
  } else {
    FUZZ_CHECK(!l.error().Message().empty());
  }
  auto modes = ParseASCIIMode(text);
  auto canon = NormalizeASCIIMode(text);
  FUZZ_CHECK(modes.ok() == canon.ok());
  if (canon.ok()) {
    auto back = ParseASCIIMode(*canon);
    FUZZ_CHECK(back.ok() && *back == *modes);
  }
  return 0;
}

}  // namespace sudoku_pattern_fuzz
