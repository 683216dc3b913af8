// The switchers' curves and the card fade-scale values.
#include "widgets/switcher_timeline.hpp"

#include <gtest/gtest.h>

#include <algorithm>

namespace tarvix::widgets {
namespace {

double peak(const Cubic& c, bool highest) {
  double best = c(0);
  for (int i = 1; i <= 200; ++i) best = highest ? std::max(best, c(i / 200.0)) : std::min(best, c(i / 200.0));
  return best;
}

TEST(SwitcherCurves, EndsOvershootAndSymmetry) {
  for (const Cubic& c : {curves::backOut, curves::backIn, curves::easeInOut, curves::easeOut, curves::decelerate}) {
    EXPECT_DOUBLE_EQ(c(0), 0);
    EXPECT_DOUBLE_EQ(c(1), 1);
  }
  EXPECT_NEAR(curves::easeInOut(0.5), 0.5, 1e-9);
  // The back curves pass their end values: the pop grows past full size
  // and the way out dips below 0 before it ends.
  EXPECT_GT(peak(curves::backOut, true), 1.05);
  EXPECT_LT(peak(curves::backIn, false), -0.05);
  EXPECT_LE(peak(curves::decelerate, true), 1.0);
}

TEST(SwitcherCurves, CardFadeScale) {
  struct Case {
    double value, opacity, scale;
  } cases[] = {{0, 0, 0.7}, {0.15, 0.5, 0.7 + 0.3 * curves::decelerate(0.15)}, {0.3, 1, 0.7 + 0.3 * curves::decelerate(0.3)}, {1, 1, 1}};
  for (const auto& c : cases) {
    const auto look = cardFadeScale(c.value);
    EXPECT_NEAR(look.opacity, c.opacity, 1e-9) << c.value;
    EXPECT_NEAR(look.scale, c.scale, 1e-9) << c.value;
  }
}

}  // namespace
}  // namespace tarvix::widgets
