// Any card list, width and text scale on the dashboard's board: every card
// gets a place inside the content width, within the column count, at its
// own height; no two cards overlap; the board is as high as its lowest
// card; the column rule never gives fewer than 8.
#include "fuzz_check.hpp"
#include "pages/dashboard/board.hpp"

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

namespace board_placement_fuzz {

using namespace tarvix::pages::dashboard;

int TestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 10) return 0;
  double width = 0;
  std::memcpy(&width, data, sizeof width);
  // The text scale of the app: within 0.5 .. 2 (the setting's range and more).
  const double scale = 0.5 + data[8] / 170.0;
  std::vector<tarvix::foundation::DashboardWidget> cards;
  const auto& all = allDashboardWidgets();
  for (std::size_t i = 9; i < size && cards.size() < 64; ++i) cards.push_back(all[data[i] % all.size()]);

  const Board b = placeBoard(cards, width, scale);
  FUZZ_CHECK(b.columns >= 8 && b.columns % 4 == 0);
  FUZZ_CHECK(b.columns == dashboardColumns(width));
  FUZZ_CHECK(b.places.size() == cards.size());
  const double w = std::isfinite(width) ? std::max(0.0, width) : 0.0;
  double lowest = 0;
  for (std::size_t i = 0; i < b.places.size(); ++i) {
    const auto& p = b.places[i];
    FUZZ_CHECK(p.widget == cards[i]);
    FUZZ_CHECK(p.span >= 1 && p.span <= b.columns);
    FUZZ_CHECK(p.column >= 0 && p.column + p.span <= b.columns);
    FUZZ_CHECK(std::isfinite(p.x) && std::isfinite(p.y) && p.y >= 0);
    FUZZ_CHECK(p.height == dashboardCardHeight(heightUnitsOf(p.widget), scale));
    if (w < 1e6) FUZZ_CHECK(p.x + p.width <= w + 1e-6 * std::max(1.0, w));
    lowest = std::max(lowest, p.y + p.height);
    // Columns overlap and rows overlap: never both.
    for (std::size_t j = 0; j < i; ++j) {
      const auto& q = b.places[j];
      const bool columns = p.column < q.column + q.span && q.column < p.column + p.span;
      const bool rows = p.y < q.y + q.height - 1e-6 && q.y < p.y + p.height - 1e-6;
      FUZZ_CHECK(!(columns && rows));
    }
  }
  if (!cards.empty()) FUZZ_CHECK(std::fabs(b.height - lowest) <= 1e-6 * std::max(1.0, lowest));
  return 0;
}

}  // namespace board_placement_fuzz
