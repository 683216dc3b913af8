// Any group sizes, folds, column count and heights: the group list's items
// add up to its extent, each header offset is the sum of the heights before
// it, offsets grow, and every scroll position finds the header at or above
// it with a pinned offset that never goes below 0 nor past a header and a
// spacer.
#include "fuzz_check.hpp"
#include "pages/proxies/group_list.hpp"

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <vector>

namespace group_list_fuzz {

namespace px = tarvix::pages::proxies;

int TestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 4) return 0;
  const int columns = data[0] % 8;  // 0 counts as 1
  const double header = 1 + data[1] % 100;
  const double card = 1 + data[2] % 200;
  std::vector<px::GroupSection> groups;
  for (std::size_t i = 3; i + 1 < size && groups.size() < 200; i += 2)
    groups.push_back({std::size_t(data[i]), (data[i + 1] & 1) != 0});
  const auto l = px::layoutGroupList(groups, columns, header, card);
  FUZZ_CHECK(l.items.size() == l.heights.size());
  FUZZ_CHECK(l.offsets.size() == groups.size());
  double sum = 0;
  std::size_t g = 0;
  for (std::size_t i = 0; i < l.items.size(); ++i) {
    if (l.items[i].kind == px::ListItemKind::header) {
      FUZZ_CHECK(g < l.offsets.size() && l.offsets[g] == sum);
      FUZZ_CHECK(l.items[i].group == int(g));
      ++g;
    }
    sum += l.heights[i];
  }
  FUZZ_CHECK(g == groups.size());
  FUZZ_CHECK(std::abs(sum - l.extent) < 1e-6);
  for (std::size_t i = 1; i < l.offsets.size(); ++i) FUZZ_CHECK(l.offsets[i] > l.offsets[i - 1]);
  for (double x = -10; x <= l.extent + 10; x += 7) {
    const int i = px::findHeaderIndex(l.offsets, x);
    FUZZ_CHECK(i >= -1 && i < int(l.offsets.size()));
    if (i >= 0) FUZZ_CHECK(l.offsets[std::size_t(i)] <= x);
    if (i >= 0 && std::size_t(i + 1) < l.offsets.size()) FUZZ_CHECK(x < l.offsets[std::size_t(i + 1)]);
    const auto st = px::stickyHeaderStateAt(l.offsets, x, header);
    FUZZ_CHECK(st.currentIndex == i);
    FUZZ_CHECK(st.offset >= 0 && st.offset <= header + px::kSpacer);
  }
  return 0;
}

}  // namespace group_list_fuzz
