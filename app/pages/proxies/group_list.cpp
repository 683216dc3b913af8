/*
 * Pure functions that flatten the groups into header, spacer and row items and answer scroll
 * questions from the offsets this produces. layoutGroupList adds up the heights as it goes, so
 * with heights that aren't negative the offsets come out in ascending order, which the binary
 * search in findHeaderIndex relies on. stickyHeaderStateAt builds on that search, and
 * pinnedGroupIndex turns its index into the group to draw. The other functions map a delay to text
 * and colour or check short codes. Nothing is kept between calls.
 */
#include "pages/proxies/group_list.hpp"

#include <algorithm>
#include <cmath>

namespace tarvix::pages::proxies {

GroupListLayout layoutGroupList(const std::vector<GroupSection>& groups, int columns, double headerHeight,
                                double cardHeight) {
  // At least one column: a step of zero would never end the row loop below.
  const std::size_t cols = std::size_t(std::max(columns, 1));
  GroupListLayout out;
  auto add = [&](ListItem item, double height) {
    out.items.push_back(item);
    out.heights.push_back(height);
    out.extent += height;
  };
  for (std::size_t g = 0; g < groups.size(); ++g) {
    // Taken before the header is added, so it is the header's top edge.
    out.offsets.push_back(out.extent);
    add({ListItemKind::header, int(g), 0}, headerHeight);
    add({ListItemKind::spacer, int(g), 0}, kSpacer);
    if (!groups[g].expanded) continue;
    // Five proxies in two columns give rows starting at 0, 2 and 4, the last holding one card.
    // With a header of 50 and cards of 60 the group takes 50 + 8 + 3 * (60 + 8) = 262.
    for (std::size_t first = 0; first < groups[g].proxies; first += cols) {
      add({ListItemKind::row, int(g), int(first)}, cardHeight);
      add({ListItemKind::spacer, int(g), 0}, kSpacer);
    }
  }
  return out;
}

int findHeaderIndex(const std::vector<double>& offsets, double x) {
  if (offsets.empty() || x < offsets.front()) return -1;
  if (x >= offsets.back()) return int(offsets.size()) - 1;
  // The first offset above x, less one.
  auto it = std::upper_bound(offsets.begin(), offsets.end(), x);
  // An offset equal to x belongs to its own header: with offsets 0, 100, 250 and x = 100 the
  // search stops at index 2 and the result is 1.
  return int(it - offsets.begin()) - 1;
}

StickyHeaderState stickyHeaderStateAt(const std::vector<double>& offsets, double x, double headerHeight) {
  const int i = findHeaderIndex(offsets, x);
  double pinned = 0;
  // Before the first header i is -1 and the next header is the first one. The last header has no
  // next, so it isn't pushed.
  if (i + 1 >= 0 && std::size_t(i + 1) < offsets.size()) {
    const double next = offsets[std::size_t(i + 1)];
    // With the next header at 300 and a height of 50 the push starts at 242. At x = 262 it is 20,
    // and at 300 the index moves on and the push is 0 again.
    const double a = next - headerHeight - kSpacer;
    if (a < x && x < next) pinned = x - a;
  }
  return {std::max(pinned, 0.0), i};
}

int pinnedGroupIndex(int currentIndex, int groupCount) {
  if (groupCount <= 0 || currentIndex < 0) return -1;
  return currentIndex > groupCount - 1 ? 0 : currentIndex;
}

double headerOffsetOf(const std::vector<double>& offsets, int group, double maxExtent) {
  if (maxExtent == 0 || group < 0 || std::size_t(group) >= offsets.size()) return 0;
  return offsets[std::size_t(group)];
}

std::optional<double> revealTarget(double top, double headerHeight, double viewport, double scroll,
                                   double minExtent, double maxExtent) {
  const double bottom = top + headerHeight;
  if (scroll <= top && bottom <= scroll + viewport) return std::nullopt;
  double target = top;
  if (bottom > scroll) {
    const double below = bottom - viewport + 24;
    // A header past the lower edge, or at least as near to it as to the upper one, ends 24 above
    // the bottom. For top 1000, height 50, viewport 400 and scroll 0 that is 1050 - 400 + 24 =
    // 674. Otherwise its top goes to the viewport's top.
    if (top >= scroll + viewport || std::abs(bottom - scroll) >= std::abs(scroll + viewport - top)) target = below;
  }
  // The inner max keeps the bounds in order, which std::clamp requires.
  return std::clamp(target, minExtent, std::max(minExtent, maxExtent));
}

double selectedRowTarget(double headerOffset, int selectedIndex, int columns, double cardHeight) {
  const int row = selectedIndex < 0 ? 0 : selectedIndex / std::max(columns, 1);
  // The header's height and its spacer are left out on purpose: they are the space the pinned
  // header covers above the row.
  return headerOffset + row * (cardHeight + kSpacer);
}

// ---- Delay looks ----

LatencyLook latencyLook(std::optional<std::int64_t> delay) {
  if (!delay) return {"-", DelayTone::muted, 0.12, false, false};
  if (*delay == 0) return {"Testing", DelayTone::primary, 0.15, true, true};
  if (*delay < 0) return {"Timeout", DelayTone::red, 0.14, false, false};
  // Halves away from zero.
  const long shown = std::lround(double(*delay) / 2.0);
  // The limits apply to the rounded half: 598 shows 299 and is green, 599 rounds up to 300 and is
  // amber, 1399 becomes 700 and is red.
  DelayTone tone = shown <= 0 ? DelayTone::red : shown <= 299 ? DelayTone::green : shown <= 699 ? DelayTone::amber
                                                                                                 : DelayTone::red;
  return {std::to_string(shown) + "ms", tone, 0.14, false, false};
}

std::string_view latencyColour(DelayTone tone) {
  switch (tone) {
    case DelayTone::green: return "#10B981";
    case DelayTone::amber: return "#F59E0B";
    case DelayTone::red: return "#EF4444";
    default: return "";
  }
}

DelayBadgeLook delayBadgeLook(std::optional<std::int64_t> delay) {
  if (!delay) return {BadgeKind::button, "", ""};
  if (*delay == 0) return {BadgeKind::spinner, "", ""};
  if (*delay < 0) return {BadgeKind::text, "Timeout", "#F44336"};
  // The limit of 600 is on the raw value, so 599 is still green here although latencyLook shows it
  // as an amber 300ms.
  return {BadgeKind::text, std::to_string(*delay) + " ms", *delay < 600 ? "#4CAF50" : "#C57F0A"};
}

// ---- Exit countries ----

std::string readExitCountryAnswer(std::string_view answer) {
  auto blank = [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; };
  while (!answer.empty() && blank(answer.front())) answer.remove_prefix(1);
  while (!answer.empty() && blank(answer.back())) answer.remove_suffix(1);
  return std::string(answer);
}

std::optional<std::string> flagAssetPath(std::string_view code) {
  if (code.size() != 2) return std::nullopt;
  std::string lower;
  for (char c : code) {
    if (c >= 'A' && c <= 'Z') c = char(c - 'A' + 'a');
    if (c < 'a' || c > 'z') return std::nullopt;
    lower.push_back(c);
  }
  return "assets/images/flags/" + lower + ".png";
}

bool isUrlTestOrFallback(std::string_view type) {
  std::string lower;
  for (char c : type) lower.push_back(c >= 'A' && c <= 'Z' ? char(c - 'A' + 'a') : c);
  return lower == "urltest" || lower == "fallback";
}

}  // namespace tarvix::pages::proxies
