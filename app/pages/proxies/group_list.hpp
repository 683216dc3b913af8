// The geometry of the proxies page's group list, free of Qt: the items and
// their heights, each group header's offset, the pinned header at a scroll
// position, where a toggled header is revealed and where the selected row
// of a group lies. Also the looks of the delay values.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tarvix::pages::proxies {

inline constexpr double kSpacer = 8;

struct GroupSection {
  std::size_t proxies = 0;
  bool expanded = false;
};

enum class ListItemKind { header, spacer, row };

struct ListItem {
  ListItemKind kind = ListItemKind::spacer;
  int group = 0;
  // For a row: the index of its first proxy in the group.
  int firstProxy = 0;
};

struct GroupListLayout {
  std::vector<ListItem> items;
  std::vector<double> heights;  // one per item
  std::vector<double> offsets;  // one per group: the sum of the heights before its header
  double extent = 0;            // the sum of all heights
};

// Every group: its header, a spacer, and when expanded one row of at most
// `columns` cards followed by a spacer per run of proxies.
GroupListLayout layoutGroupList(const std::vector<GroupSection>& groups, int columns, double headerHeight,
                                double cardHeight);

// -1 without offsets or above the first; the last at or beyond it; else i
// with offsets[i] <= x < offsets[i + 1].
int findHeaderIndex(const std::vector<double>& offsets, double x);

struct StickyHeaderState {
  double offset = 0;
  int currentIndex = -1;
  bool operator==(const StickyHeaderState&) const = default;
};
// The pinned header at scroll position x: pushed up by the next header as it
// comes within one header and a spacer.
StickyHeaderState stickyHeaderStateAt(const std::vector<double>& offsets, double x, double headerHeight);
// The group the pinned header shows for a state's index: -1 for none; an
// index beyond the groups shows the first one.
int pinnedGroupIndex(int currentIndex, int groupCount);

// A group header's offset: 0 when the list cannot scroll or the group is
// not shown.
double headerOffsetOf(const std::vector<double>& offsets, int group, double maxExtent);

// Where a toggled header is brought into view; none when it is fully
// visible already.
std::optional<double> revealTarget(double top, double headerHeight, double viewport, double scroll,
                                   double minExtent, double maxExtent);

// The scroll position that puts the selected proxy's row right under the
// pinned header; row 0 when the proxy is not in the group.
double selectedRowTarget(double headerOffset, int selectedIndex, int columns, double cardHeight);

// The header's height from the theme's measured line heights.
inline double groupHeaderHeight(double titleMedium, double bodyMedium) { return titleMedium + 20 + 4 + bodyMedium + 2; }

// ---- Delay looks ----

enum class DelayTone { muted, primary, green, amber, red };

// The node list's chip: half the measured value, coloured by what it shows.
struct LatencyLook {
  std::string text;
  DelayTone tone = DelayTone::muted;
  double backgroundOpacity = 0.12;
  bool syncIcon = false;
  bool pulsing = false;
  bool operator==(const LatencyLook&) const = default;
};
LatencyLook latencyLook(std::optional<std::int64_t> delay);
// The sRGB colour of a tone (#RRGGBB); the theme's for muted and primary.
std::string_view latencyColour(DelayTone tone);

// The proxy card's badge: the raw value.
enum class BadgeKind { button, spinner, text };
struct DelayBadgeLook {
  BadgeKind kind = BadgeKind::button;
  std::string text;
  std::string colour;  // #RRGGBB
  bool operator==(const DelayBadgeLook&) const = default;
};
DelayBadgeLook delayBadgeLook(std::optional<std::int64_t> delay);

// ---- Exit countries ----

// The core's answer as a country code: the text without surrounding blanks.
std::string readExitCountryAnswer(std::string_view answer);
// "assets/images/flags/<code>.png" for two letters a-z (any case), else none.
std::optional<std::string> flagAssetPath(std::string_view code);
// "urltest" and "fallback" in any case.
bool isUrlTestOrFallback(std::string_view type);

}  // namespace tarvix::pages::proxies
