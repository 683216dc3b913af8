// The empty-state illustrations: the kinds' table, the theme colours
// written into the SVG text (order, format), the rounded star's outline,
// and the asset texts read once per path, also by concurrent callers.
#include "widgets/illustration.hpp"

#include "gui_app.hpp"

#include <gtest/gtest.h>

#include <QtSvg/QSvgRenderer>

#include <thread>
#include <vector>

namespace tarvix::widgets {
namespace {

TEST(Illustrations, KindsAndTheirBackdrops) {
  struct Row {
    const char* kind;
    int points;
    double inner, pointRounding, valleyRounding, rotation, squash;
    bool primaryContainer;
  };
  // The five doubles stand in the order of the tuple compared below: inner radius ratio, point
  // rounding, valley rounding, rotation, squash. A swapped pair would still compile, so keep the
  // columns in step with it.
  const Row rows[] = {
      {"log", 5, 0.8, 0.7, 0.1, 0, 0.5, true},     {"proxy", 12, 0.8, 0.5, 0.4, 0, 0.6, false},
      {"data", 3, 1.0, 0.3, 0.5, 0, 0.2, false},   {"profile", 8, 0.6, 1.0, 0, 0, 1.0, false},
      {"script", 3, 0.6, 0.6, 0.2, 0, 0.1, false}, {"rule", 7, 0.3, 0.9, 0.1, 0, 0, false},
      {"connection", 4, 0.1, 1.0, 0, 45, 1.0, false},
  };
  testing::ensureGuiApp();
  for (const auto& row : rows) {
    // A fatal check, because the pointer is dereferenced on the next lines.
    const auto* k = illustrationKind(row.kind);
    ASSERT_NE(k, nullptr) << row.kind;
    EXPECT_EQ(k->asset, "assets/images/empty/" + std::string(row.kind) + ".svg");
    const auto& s = k->backdrop;
    EXPECT_EQ(s.points, row.points) << row.kind;
    EXPECT_EQ(std::tuple(s.innerRadiusRatio, s.pointRounding, s.valleyRounding, s.rotation, s.squash),
              std::tuple(row.inner, row.pointRounding, row.valleyRounding, row.rotation, row.squash))
        << row.kind;
    EXPECT_EQ(k->primaryContainerFill, row.primaryContainer) << row.kind;
    // Each asset ships and draws, using the colours that get replaced.
    const auto text = AssetTexts::instance().text(QString::fromUtf8(k->asset.data(), qsizetype(k->asset.size())));
    ASSERT_TRUE(text) << row.kind;
    // The spelling matters: recolourSvg matches upper-case hex only, so an asset that wrote this
    // colour in lower case would keep it under each theme.
    EXPECT_TRUE(text->contains(QLatin1String("#6750A4"))) << row.kind;
    EXPECT_TRUE(QSvgRenderer(text->toUtf8()).isValid()) << row.kind;
  }
  EXPECT_EQ(illustrationKind("requests"), nullptr);
}

TEST(Illustrations, ThemeColoursReplaceTheFixedOnesInOrder) {
  // The hex digits come out in lower case, which the chained replacement in this test relies on.
  EXPECT_EQ(themeHex(QColor(0x12, 0xAB, 0xEF)), QStringLiteral("#12abef"));
  // Alpha is dropped (0x80 leaves no trace) and leading zeros stay, so the text is a # and six
  // digits.
  EXPECT_EQ(themeHex(QColor::fromRgba(qRgba(0, 0, 1, 0x80))), QStringLiteral("#000001"));
  const IllustrationColours colours{QColor(0x11, 0x11, 0x11), QColor(0x22, 0x22, 0x22), QColor(0x33, 0x33, 0x33),
                                    QColor(0x44, 0x44, 0x44)};
  // The fixed colours map to the members of IllustrationColours in order, the first to #111111 and
  // the fourth to #444444. The lower-case #e8def8 at the end is not matched and passes through.
  EXPECT_EQ(recolourSvg(QStringLiteral("#E8DEF8 #6750A4 #FDF7FF #C4C7C5 #e8def8"), colours),
            QStringLiteral("#111111 #222222 #333333 #444444 #e8def8"));
  // A replacement that spells a later fixed colour is not replaced again.
  const IllustrationColours chain{QColor(0x67, 0x50, 0xA4), QColor(0xFD, 0xF7, 0xFF), QColor(0xC4, 0xC7, 0xC5),
                                  QColor(1, 2, 3)};
  // The first replacement writes #6750a4, which differs from the second fixed colour #6750A4 only
  // in case. A case-insensitive search would go on to turn it into the second theme colour, and so
  // on down the chain.
  EXPECT_EQ(recolourSvg(QStringLiteral("fill=\"#E8DEF8\""), chain), QStringLiteral("fill=\"#6750a4\""));
}

TEST(Illustrations, StarOutlines) {
  const QRectF box(0, 0, 200, 200);
  for (const auto* name : {"log", "proxy", "data", "profile", "script", "rule", "connection"}) {
    const auto& star = illustrationKind(name)->backdrop;
    const QPainterPath path = starPath(star, box);
    const QRectF bounds = path.boundingRect();
    // The hundredth of slack on each side absorbs rounding in the computed curves.
    EXPECT_TRUE(box.adjusted(-0.01, -0.01, 0.01, 0.01).contains(bounds)) << name;
    EXPECT_TRUE(path.contains(box.center())) << name;
    // With a squash of 1 the outline fills the box's whole width; for smaller values only
    // containment is checked.
    if (star.squash == 1.0) EXPECT_NEAR(bounds.width(), 200, 0.01) << name;
  }
  // A sharp square turned by 45: its points on the box's edges' middles.
  const QPainterPath diamond = starPath({2, 1.0, 0, 0, 0, 0}, box);
  // Two points and two valleys at ratio 1.0 make four corners, 100 from the centre (100, 100).
  // (100, 5) lies inside; (10, 10) is 90 + 90 = 180 away along the axes, more than 100, so
  // outside.
  EXPECT_TRUE(diamond.contains(QPointF(100, 5)));
  EXPECT_FALSE(diamond.contains(QPointF(10, 10)));
  const QPainterPath turned = starPath({2, 1.0, 0, 0, 45, 0}, box);
  // Turned by 45 the square has upright sides about 70.7 from the centre, so it spans roughly 29.3
  // to 170.7. That takes in (35, 35) and leaves out (100, 3).
  EXPECT_TRUE(turned.contains(QPointF(35, 35)));
  EXPECT_FALSE(turned.contains(QPointF(100, 3)));
  EXPECT_TRUE(starPath({5, 0.5, 0, 0, 0, 0}, QRectF()).isEmpty());
}

TEST(Illustrations, AssetsAreReadOncePerPath) {
  testing::ensureGuiApp();
  const QString path = QStringLiteral("assets/images/empty/script.svg");
  std::vector<std::thread> callers;
  for (int i = 0; i < 8; ++i) callers.emplace_back([&] { EXPECT_TRUE(AssetTexts::instance().text(path)); });
  for (auto& t : callers) t.join();
  // The instance is shared by the whole process, so this counts loads by earlier tests too, and it
  // must be 1 even then. The joins above ensure that no caller is still running.
  EXPECT_EQ(AssetTexts::instance().loads(path), 1);
  EXPECT_FALSE(AssetTexts::instance().text(QStringLiteral("assets/images/empty/none.svg")));
  EXPECT_FALSE(AssetTexts::instance().text(QStringLiteral("assets/images/empty/none.svg")));
  // A failed read is remembered as well: two requests for the missing file cost one load.
  EXPECT_EQ(AssetTexts::instance().loads(QStringLiteral("assets/images/empty/none.svg")), 1);
}

}  // namespace
}  // namespace tarvix::widgets
