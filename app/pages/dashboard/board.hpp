// The dashboard's board without Qt: which cards a platform shows and
// offers, their spans and heights, the column and spacing rules, where
// each card lands, and the texts the cards format. The fuzz build takes
// this file as it is.
#pragma once

#include "foundation/enums.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace tarvix::pages::dashboard {

using foundation::DashboardWidget;
using foundation::SupportPlatform;

// Every kind, in declaration order.
const std::vector<DashboardWidget>& allDashboardWidgets();

// Columns the card spans: networkSpeed and outboundModeV2 8, the rest 4.
int spanOf(DashboardWidget w);
// Height units of the card: networkSpeed, outboundMode and trafficUsage 2,
// the rest 1.
int heightUnitsOf(DashboardWidget w);
bool offeredOn(DashboardWidget w, SupportPlatform platform);

// The stored list without the kinds the platform does not have, in order.
std::vector<DashboardWidget> shownWidgets(const std::vector<DashboardWidget>& stored, SupportPlatform platform);
// The kinds the platform has that the board does not show, in declaration
// order.
std::vector<DashboardWidget> addableWidgets(const std::vector<DashboardWidget>& shown, SupportPlatform platform);

// max(8, 4 × ceil(width / 280)); a width that is not a positive number
// gives 8.
int dashboardColumns(double contentWidth);
// The shared text-scale rules: x × ((scale − 1) × 0.5 + 1), and the same
// never above x.
double scaledUp(double length, double textScale);
double scaledDown(double length, double textScale);
// The gap between cards: 14 scaled down.
double dashboardSpacing(double textScale);
// units × (160 scaled up + spacing) − spacing, at least 0.
double dashboardCardHeight(double units, double textScale);

struct BoardPlace {
  DashboardWidget widget = DashboardWidget::networkSpeed;
  int column = 0;  // first column the card covers
  int span = 0;    // columns it covers (clamped to the column count)
  double x = 0;
  double y = 0;
  double width = 0;
  double height = 0;
};
struct Board {
  int columns = 8;
  double spacing = 14;
  std::vector<BoardPlace> places;  // in card order
  double height = 0;
};
// The staggered placement of the cards at that content width: each at the
// lowest place its span fits, leftmost on a tie.
Board placeBoard(const std::vector<DashboardWidget>& cards, double contentWidth, double textScale);

// ---- Texts of the cards ----

// "00:00:00" for none and negative times, "99:59:59" from 100 hours on.
std::string formatUptime(std::optional<std::int64_t> runTimeMillis);
// "↑ 1.5KB/s   ↓ 20KB/s".
std::string speedText(double up, double down);
// A two-letter code as its regional-indicator pair (upper-cased first);
// any other code unchanged.
std::string flagText(const std::string& countryCode);

}  // namespace tarvix::pages::dashboard
