/*
 * Decides which dashboard cards are offered and where they stand. A stored list is filtered by
 * platform, the cards not in it can be added, and placeBoard turns the shown cards and the content
 * width into columns, positions and sizes, using the spans, height units and scaling helpers
 * defined here. The other functions make texts for speed, run time and country flags. Apart from
 * the constant card list nothing is kept between calls.
 */
#include "pages/dashboard/board.hpp"

#include "foundation/helpers.hpp"
#include "panel/home_rules.hpp"
#include "widgets/staggered.hpp"

#include <algorithm>
#include <cmath>

namespace tarvix::pages::dashboard {

namespace {
using W = DashboardWidget;
}

// The order matters: addableWidgets offers the missing cards in it.
const std::vector<DashboardWidget>& allDashboardWidgets() {
  static const std::vector<DashboardWidget> all = {W::networkSpeed,     W::outboundModeV2, W::outboundMode,
                                                   W::trafficUsage,     W::networkDetection, W::tunButton,
                                                   W::vpnButton,        W::systemProxyButton, W::intranetIp,
                                                   W::memoryInfo};
  return all;
}

// Spans count columns. The narrowest board has 8, so a wide card fills its row and two others
// share one.
int spanOf(DashboardWidget w) { return w == W::networkSpeed || w == W::outboundModeV2 ? 8 : 4; }

int heightUnitsOf(DashboardWidget w) {
  return w == W::networkSpeed || w == W::outboundMode || w == W::trafficUsage ? 2 : 1;
}

bool offeredOn(DashboardWidget w, SupportPlatform platform) {
  auto list = foundation::platformsOf(w);
  return std::find(list.begin(), list.end(), platform) != list.end();
}

std::vector<DashboardWidget> shownWidgets(const std::vector<DashboardWidget>& stored, SupportPlatform platform) {
  std::vector<DashboardWidget> out;
  for (auto w : stored)
    if (offeredOn(w, platform)) out.push_back(w);
  return out;
}

std::vector<DashboardWidget> addableWidgets(const std::vector<DashboardWidget>& shown, SupportPlatform platform) {
  std::vector<DashboardWidget> out;
  for (auto w : allDashboardWidgets())
    if (offeredOn(w, platform) && std::find(shown.begin(), shown.end(), w) == shown.end()) out.push_back(w);
  return out;
}

int dashboardColumns(double contentWidth) {
  // Written as a negated comparison so that NaN also ends here. The result is a multiple of 4, at
  // least 8: a width of 500 gives 2 steps and 8 columns, 900 gives 4 steps and 16.
  if (!(contentWidth > 0) || !std::isfinite(contentWidth)) return 8;
  // Capped far above any screen: the count stays an int.
  double steps = std::ceil(std::min(contentWidth, 1e6) / 280.0);
  return std::max(8, 4 * int(steps));
}

// Half of the text scale's change is applied: at 1.2 a length of 160 becomes 176. scaledDown
// follows only downwards, so 14 becomes 12.6 at 0.8 but stays 14 at 1.2.
double scaledUp(double length, double textScale) { return length * ((textScale - 1) * 0.5 + 1); }
double scaledDown(double length, double textScale) {
  return length * std::min(1.0, (textScale - 1) * 0.5 + 1);
}

double dashboardSpacing(double textScale) { return scaledDown(14, textScale); }

double dashboardCardHeight(double units, double textScale) {
  const double spacing = dashboardSpacing(textScale);
  // A card of several units also covers the gaps between them. At scale 1 two units give 2 * (160
  // + 14) - 14 = 334, as tall as two single cards with their gap, so neighbours end level.
  return std::max(0.0, units * (scaledUp(160, textScale) + spacing) - spacing);
}

Board placeBoard(const std::vector<DashboardWidget>& cards, double contentWidth, double textScale) {
  Board board;
  board.columns = dashboardColumns(contentWidth);
  board.spacing = dashboardSpacing(textScale);
  const double width = std::isfinite(contentWidth) ? std::max(0.0, contentWidth) : 0.0;
  std::vector<std::optional<int>> spans;
  for (auto w : cards) spans.emplace_back(spanOf(w));
  auto heightFor = [&](std::size_t i, double) { return dashboardCardHeight(heightUnitsOf(cards[i]), textScale); };
  widgets::StaggeredGridConfig config{.crossAxisCount = board.columns,
                                      .mainAxisSpacing = board.spacing,
                                      .crossAxisSpacing = board.spacing};
  auto layout = widgets::layoutStaggered(config, width, spans, heightFor);
  // One column with its gap. At a width of 1000 and scale 1 there are 16 columns and the stride is
  // 1014 / 16 = 63.375, so a card at x 253.5 is in column 4. Rounding absorbs small floating-point
  // differences.
  const double stride = (width + board.spacing) / board.columns;
  for (std::size_t i = 0; i < cards.size(); ++i) {
    const auto& c = layout.children[i];
    board.places.push_back(BoardPlace{.widget = cards[i],
                                      .column = stride > 0 ? int(std::lround(c.x / stride)) : 0,
                                      .span = std::min(spanOf(cards[i]), board.columns),
                                      .x = c.x,
                                      .y = c.y,
                                      .width = layout.widths[i],
                                      .height = heightFor(i, layout.widths[i])});
  }
  board.height = cards.empty() ? 0 : layout.naturalHeight;
  return board;
}

// The connect page's run-time text: one format for both.
std::string formatUptime(std::optional<std::int64_t> runTimeMillis) { return panel::formatUptime(runTimeMillis); }

std::string speedText(double up, double down) {
  return "\u2191 " + foundation::toTrafficShow(up).text() + "/s   \u2193 " + foundation::toTrafficShow(down).text() +
         "/s";
}

// Two ASCII letters in either case become a pair of regional indicators; anything else comes back
// as it was given, its case unchanged. For "us", U is 85 + 127397 = U+1F1FA, written as the bytes
// F0 9F 87 BA.
std::string flagText(const std::string& countryCode) {
  std::string upper = countryCode;
  for (auto& ch : upper)
    if (ch >= 'a' && ch <= 'z') ch = char(ch - 'a' + 'A');
  if (upper.size() != 2) return countryCode;
  std::string out;
  for (char ch : upper) {
    if (ch < 'A' || ch > 'Z') return countryCode;
    // Regional indicators U+1F1E6.. as UTF-8 (letter + 127397).
    const std::uint32_t cp = std::uint32_t(ch) + 127397;
    out += char(0xF0 | (cp >> 18));
    out += char(0x80 | ((cp >> 12) & 0x3F));
    out += char(0x80 | ((cp >> 6) & 0x3F));
    out += char(0x80 | (cp & 0x3F));
  }
  return out;
}

}  // namespace tarvix::pages::dashboard
