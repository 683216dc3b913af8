/*
 * Pins the chart maths down with worked numbers: ring values and arcs, line points and paths, the
 * star's outline, the painters' repaint decisions and the controller's timeline. Several tests
 * chain the steps, putting displayed segments into the ring layout, or normalised points into the
 * line path, the area path and the flattened outline. Times are passed in as plain numbers, so
 * nothing waits on a real clock.
 */
#include "widgets/chart_geometry.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <numbers>

namespace tarvix::widgets::chart {
namespace {

constexpr double kPi = std::numbers::pi;
constexpr Argb kUp = 0xff2979ff, kDown = 0xff22c55e;

// Colours alternate by position, starting with `kUp`, so a swap of neighbours can be noticed.
std::vector<RingSegment> segs(std::initializer_list<double> values) {
  std::vector<RingSegment> out;
  for (double v : values) out.push_back({v, out.size() % 2 ? kDown : kUp});
  return out;
}

struct ShownCase {
  const char* name;
  std::vector<RingSegment> previous, segments;
  double progress;
  std::vector<double> shown;
};

// With equal lengths, values are expected to move on a logarithmic scale and gain 1, so 0 shows as
// 1 and 99 as 100. With different lengths there are no pairs to move between, and the raw values
// come back without the 1.
TEST(ChartRing, DisplayedSegments) {
  const ShownCase cases[] = {
      {"empty", {}, {}, 1, {}},
      {"creation: the same values plus one", segs({99, 9}), segs({99, 9}), 0, {100, 10}},
      {"end of the change: new values plus one", segs({9, 9}), segs({999, 0}), 1, {1000, 1}},
      {"a zero segment still gets value 1", segs({0, 5}), segs({0, 5}), 1, {1, 6}},
      {"under 0.1 counts as nothing", segs({0.05}), segs({0.05}), 0.5, {1}},
      // Levels 2 and 4: half way is level 3, shown as 100 + 1.
      {"geometric half way", segs({10}), segs({1000}), 0.5, {std::pow(10.0, 2) + 1}},
      {"another length jumps to the raw values", segs({5}), segs({7, 0}), 0.3, {7, 0}},
  };
  for (const auto& c : cases) {
    const auto shown = displayedRingSegments(c.previous, c.segments, c.progress);
    // Stops the test here on a wrong length, since the loop below indexes the expected lists by
    // the result's size.
    ASSERT_EQ(shown.size(), c.shown.size()) << c.name;
    for (std::size_t i = 0; i < shown.size(); ++i) {
      EXPECT_NEAR(shown[i].value, c.shown[i], 1e-9) << c.name << " #" << i;
      EXPECT_EQ(shown[i].colour, c.segments[i].colour) << c.name;
    }
  }
}

TEST(ChartRing, LayoutDrawsNothingWithoutATotal) {
  EXPECT_TRUE(ringLayout({}, 200, 200, 1).arcs.empty());
  EXPECT_TRUE(ringLayout(segs({0, 0}), 200, 200, 1).arcs.empty());
  EXPECT_TRUE(ringLayout(segs({5}), 8, 8, 1).arcs.empty());  // smaller than a cap
}

TEST(ChartRing, EqualSegmentsGetEqualSweepsAfterHalfAGap) {
  // At progress 1 the previous values no longer count: both segments show 51.
  const auto shown = displayedRingSegments(segs({3, 8}), segs({50, 50}), 1);
  const auto l = ringLayout(shown, 200, 120, 1);
  EXPECT_DOUBLE_EQ(l.centreX, 100);
  EXPECT_DOUBLE_EQ(l.centreY, 60);
  EXPECT_DOUBLE_EQ(l.strokeWidth, 10);
  // The shorter side counts, less the stroke: (120 - 10) / 2 = 55.
  EXPECT_DOUBLE_EQ(l.arcRadius, 55);
  // Twice the arcsine of 10 / 110 is the angle that a chord of one stroke width spans at radius
  // 55; the gap is 1.2 times that, about 0.218 radians.
  EXPECT_NEAR(l.gap, std::asin(10.0 / 110) * 2 * 1.2, 1e-12);
  ASSERT_EQ(l.arcs.size(), 2u);
  EXPECT_NEAR(l.arcs[0].startAngle, l.gap / 2 - kPi / 2, 1e-12);
  EXPECT_NEAR(l.arcs[0].sweep, l.arcs[1].sweep, 1e-12);
  // Two gaps leave 2π - 2 * gap, and each segment gets half of it.
  EXPECT_NEAR(l.arcs[0].sweep, kPi - l.gap, 1e-12);
  EXPECT_NEAR(l.arcs[1].startAngle, l.arcs[0].startAngle + l.arcs[0].sweep + l.gap, 1e-12);
  EXPECT_EQ(l.arcs[1].colour, kDown);
  // The stroke follows the text scale half way.
  EXPECT_DOUBLE_EQ(ringLayout(shown, 200, 120, 1.4).strokeWidth, 12);
}

TEST(ChartRing, ZeroSweepIsSkippedWithoutMovingTheStart) {
  // Another length: raw values, so the zero stays zero.
  const auto l = ringLayout(segs({0, 40}), 100, 100, 1);
  ASSERT_EQ(l.arcs.size(), 1u);
  EXPECT_NEAR(l.arcs[0].startAngle, l.gap / 2 - kPi / 2, 1e-12);
  // The skipped segment still has its gap taken off, so one arc is drawn but two gaps are missing
  // from the circle.
  EXPECT_NEAR(l.arcs[0].sweep, 2 * kPi - 2 * l.gap, 1e-12);
}

TEST(ChartRing, PainterRepaintsByIdentityAndProgress) {
  auto a = std::make_shared<const std::vector<RingSegment>>(segs({1, 2}));
  auto sameContent = std::make_shared<const std::vector<RingSegment>>(segs({1, 2}));
  const TrafficChartPainter base(a, a, 0.5);
  EXPECT_FALSE(TrafficChartPainter(a, a, 0.5).shouldRepaint(base));
  EXPECT_TRUE(TrafficChartPainter(a, a, 0.6).shouldRepaint(base));
  // Equal contents in another list object still repaint: the lists are compared by identity.
  EXPECT_TRUE(TrafficChartPainter(a, sameContent, 0.5).shouldRepaint(base));
  EXPECT_TRUE(TrafficChartPainter(sameContent, a, 0.5).shouldRepaint(base));
  // Computed once: the same list object comes back.
  EXPECT_EQ(&base.displayedSegments(), &base.displayedSegments());
}

struct NormCase {
  const char* name;
  ChartPoints in, out;
};

// Each axis is scaled by its own range: x from 10 to 30 puts 20 at 0.5. An axis without a range
// gives 0 rather than a division by zero.
TEST(ChartLine, Normalize) {
  const NormCase cases[] = {
      {"empty", {}, {}},
      {"one point", {{5, 7}}, {{0, 0}}},
      {"all equal y", {{0, 3}, {1, 3}, {4, 3}}, {{0, 0}, {0.25, 0}, {1, 0}}},
      {"ranges", {{10, 100}, {20, 300}, {30, 200}}, {{0, 0}, {0.5, 1}, {1, 0.5}}},
  };
  for (const auto& c : cases) EXPECT_EQ(normalizeChartPoints(c.in), c.out) << c.name;
}

TEST(ChartLine, InterpolationTakesSurplusPointsAsTheyAre) {
  const ChartPoints previous{{0, 0}, {1, 1}, {9, 9}}, current{{1, 1}, {0, 0}};
  // The result has as many points as the current list, so the third previous point is dropped.
  EXPECT_EQ(interpolateChartPoints(previous, current, 0.25), (ChartPoints{{0.25, 0.25}, {0.75, 0.75}}));
  // The second point has no earlier partner and stands at its final place even at progress 0.
  EXPECT_EQ(interpolateChartPoints({{0, 0}}, {{1, 1}, {0.5, 0.5}}, 0), (ChartPoints{{0, 0}, {0.5, 0.5}}));
  EXPECT_EQ(interpolateChartPoints({}, {}, 0.5), ChartPoints{});
}

// A normalised y of 0 lands at 70 % of the height and 1 at the top: 0.5 gives 35 * (1 - 0.5) =
// 17.5.
TEST(ChartLine, Paths) {
  const double w = 100, h = 50;
  EXPECT_TRUE(linePath({}, w, h).empty());
  EXPECT_TRUE(areaPath({}, w, h).empty());

  // One point: the line is the point alone, the area a triangle.
  const auto one = linePath(normalizeChartPoints({{3, 3}}), w, h);
  EXPECT_EQ(one, (Path{{PathOp::moveTo, {}, {0, 35}}}));
  // The area closes at y = 54, 4 below the bottom of the 50 high box.
  EXPECT_EQ(flattenPath(areaPath(one, w, h), 8), (std::vector<ChartPoint>{{0, 35}, {100, 54}, {0, 54}, {0, 35}}));

  // All equal: a flat line at 70 % of the height.
  for (const auto& p : flattenPath(linePath(normalizeChartPoints({{0, 2}, {1, 2}, {2, 2}}), w, h), 4))
    EXPECT_DOUBLE_EQ(p.y, 35);

  // Inner points are controls of curves ending half way to the next.
  const auto line = linePath({{0, 0}, {0.5, 1}, {1, 0.5}}, w, h);
  // The curve ends half way between (50, 0) and (100, 17.5), at (75, 8.75).
  EXPECT_EQ(line, (Path{{PathOp::moveTo, {}, {0, 35}},
                        {PathOp::quadTo, {50, 0}, {75, 8.75}},
                        {PathOp::lineTo, {}, {100, 17.5}}}));
  const auto flat = flattenPath(line, 2);
  ASSERT_EQ(flat.size(), 4u);
  // Weights 0.25, 0.5 and 0.25 on (0, 35), (50, 0) and (75, 8.75): x = 25 + 18.75 and y = 8.75 +
  // 2.1875.
  EXPECT_EQ(flat[1], (ChartPoint{43.75, 10.9375}));  // the curve at t = 0.5
  EXPECT_EQ(flat.back(), (ChartPoint{100, 17.5}));
}

TEST(ChartLine, PainterRepaints) {
  auto a = std::make_shared<const ChartPoints>(ChartPoints{{0, 0}, {1, 1}});
  auto b = std::make_shared<const ChartPoints>(ChartPoints{{0, 1}, {1, 0}});
  const LineChartPainter base(a, b, 0.5, kUp);
  EXPECT_FALSE(LineChartPainter(a, b, 0.5, kUp).shouldRepaint(base));
  EXPECT_TRUE(LineChartPainter(a, b, 0.5, kDown).shouldRepaint(base));
  EXPECT_TRUE(LineChartPainter(b, b, 0.5, kUp).shouldRepaint(base));
  EXPECT_TRUE(LineChartPainter(a, b, 1, kUp).shouldRepaint(base));
  EXPECT_EQ(base.drawnPoints(), (ChartPoints{{0, 0.5}, {1, 0.5}}));
}

// The number of points may be fractional. One point, a box without width and a NaN are expected to
// give an empty outline.
TEST(ChartStar, OutlineStaysInItsBox) {
  struct Case {
    double points, w, h;
    bool drawn;
  };
  for (const auto& c : {Case{3, 48, 48, true}, Case{4.5, 100, 40, true}, Case{9, 48, 48, true},
                        Case{1, 48, 48, false}, Case{5, 0, 48, false}, Case{NAN, 48, 48, false}}) {
    const auto outline = starOutline(c.points, c.w, c.h);
    EXPECT_EQ(!outline.empty(), c.drawn) << c.points;
    // Starts at the bottom edge, so the loop can only move it up.
    double top = c.h;
    for (const auto& p : outline) {
      EXPECT_GE(p.x, -1e-9);
      EXPECT_LE(p.x, c.w + 1e-9);
      EXPECT_GE(p.y, -1e-9);
      EXPECT_LE(p.y, c.h + 1e-9);
      top = std::min(top, p.y);
    }
    // The first point stands up, rounded a little below the box's edge.
    if (c.drawn) {
      EXPECT_LT(top, c.h * 0.1) << c.points;
    }
  }
  EXPECT_FALSE((MorphingStarPainter{3, kUp}).shouldRepaint({3, kUp}));
  EXPECT_TRUE((MorphingStarPainter{3.5, kUp}).shouldRepaint({3, kUp}));
  EXPECT_TRUE((MorphingStarPainter{3, kDown}).shouldRepaint({3, kUp}));
}

TEST(ChartController, Timeline) {
  ControllerTimeline t(300);
  EXPECT_EQ(t.value(0), 0);
  EXPECT_FALSE(t.running(0));
  t.forward(100, 0.0);
  // (250 - 100) / 300 = 0.5.
  EXPECT_DOUBLE_EQ(t.value(250), 0.5);
  EXPECT_TRUE(t.running(250));
  EXPECT_EQ(t.value(400), 1);
  EXPECT_FALSE(t.running(400));
  t.reverse(400);  // from where it stands
  EXPECT_DOUBLE_EQ(t.value(475), 0.75);
  // Without a start value the run goes on from 0.75, so the last quarter takes 75 ms.
  t.forward(475);
  EXPECT_DOUBLE_EQ(t.value(550), 1);

  // A run of no length is at its end at once and never counts as running.
  ControllerTimeline zero(0);
  zero.forward(10, 0.0);
  EXPECT_EQ(zero.value(10), 1);
  EXPECT_FALSE(zero.running(10));

  ControllerTimeline back(1000);
  back.repeat(0, true);
  EXPECT_DOUBLE_EQ(back.value(250), 0.25);
  // Back and forth: at 1500 it is half way back, and at 2250 a quarter into the next round.
  EXPECT_DOUBLE_EQ(back.value(1500), 0.5);
  EXPECT_DOUBLE_EQ(back.value(2250), 0.25);
  EXPECT_TRUE(back.running(99999));
  ControllerTimeline turn(3000);
  turn.repeat(0, false);
  // Without the way back each round starts again at 0: 4500 is 1500 into the second round of 3000.
  EXPECT_DOUBLE_EQ(turn.value(4500), 0.5);
  turn.stop(4500);
  // A stop freezes the value it had at that moment.
  EXPECT_DOUBLE_EQ(turn.value(9000), 0.5);
  EXPECT_FALSE(turn.running(9000));
}

}  // namespace
}  // namespace tarvix::widgets::chart
