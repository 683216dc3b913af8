// The home shell in a window of its own (offscreen): the bar's items and
// selection, switching by tap, a second switch during the animation, the
// jump without animation, back with and without an inner route, the back
// block, and the start page that is not on the bar.
#include "shell/home/home_navigation.hpp"
#include "shell/tests/shell_testing.hpp"
#include "l10n/l10n_delegate.hpp"
#include "state/layout.hpp"
#include "state/runtime.hpp"
#include "state/settings_notifiers.hpp"

#include <gtest/gtest.h>

#include <algorithm>

#include <QtCore/QElapsedTimer>
#include <QtCore/QEventLoop>
#include <QtCore/QTimer>
#include <QtGui/QGuiApplication>
#include <QtQml/QQmlComponent>
#include <QtQml/QQmlEngine>
#include <QtQml/QQmlExpression>
#include <QtQml/QQmlContext>
#include <QtQuick/QQuickItem>
#include <QtQuick/QQuickWindow>
#include <QtQuickControls2/QQuickStyle>

namespace tarvix::shell {
namespace {

namespace f = foundation;

void spin(int ms) {
  QEventLoop loop;
  QTimer::singleShot(ms, &loop, &QEventLoop::quit);
  loop.exec();
}

struct Home : ::testing::Test {
  std::shared_ptr<state::Scheduler> scheduler;
  std::unique_ptr<state::Container> c;
  std::unique_ptr<QQmlEngine> engine;
  std::unique_ptr<QQuickWindow> window;
  HomeNavigation* nav = nullptr;
  int closes = 0;

  void SetUp() override {
    tarvix::shell::testing::ensureApplication();
    QQuickStyle::setStyle(QStringLiteral("Material"));
    l10n::load(l10n::Locale{"en", std::nullopt, std::nullopt});
    scheduler = state::makeQtScheduler();
    c = std::make_unique<state::Container>(overrides(), scheduler);
    engine = std::make_unique<QQmlEngine>();
    engine->addImportPath(QStringLiteral("qrc:/qt/qml"));
    window = std::make_unique<QQuickWindow>();
    window->resize(720, 720);
    auto* slot = new QQuickItem(window->contentItem());
    slot->setObjectName(QStringLiteral("contentSlot"));
    slot->setSize(QSizeF(720, 720));
    nav = mountHomeShell(*engine, *slot, *c, HomeServices{.setCurrentPageLabel = {}, .onWindowClose = [this] { ++closes; }});
    ASSERT_NE(nav, nullptr);
    window->show();
    spin(50);
  }
  virtual std::vector<state::Override> overrides() { return {}; }
  void TearDown() override {
    window.reset();
    engine.reset();
    c.reset();
  }
  // Through the visual tree: delegates are not QObject children.
  static QQuickItem* findIn(QQuickItem* item, const QString& name) {
    if (item->objectName() == name) return item;
    for (QQuickItem* child : item->childItems())
      if (QQuickItem* hit = findIn(child, name)) return hit;
    return nullptr;
  }
  QQuickItem* find(const QString& name) { return findIn(window->contentItem(), name); }
  double offset() { return find(QStringLiteral("homePageView"))->property("offset").toDouble(); }
  void goBack() { QMetaObject::invokeMethod(find(QStringLiteral("homeShell")), "goBack"); }
};

TEST_F(Home, TheBarShowsTheItemsAndTheSelection) {
  QStringList labels;
  for (const auto& v : nav->items()) labels << v.toMap().value("label").toString();
  // A 720-wide window is a desktop view: the bar's three items.
  EXPECT_EQ(labels, (QStringList{"panel", "account", "more"}));
  EXPECT_EQ(nav->currentIndex(), 0);  // dashboard is not listed: the first shows as selected
  auto more = nav->items().at(2).toMap();
  EXPECT_TRUE(more.value("ellipsis").toBool());
  EXPECT_EQ(more.value("textKey").toString(), QStringLiteral("more"));
  ASSERT_NE(find(QStringLiteral("navItem_more")), nullptr);
}

TEST_F(Home, TheStartPageOffTheBarShowsOverTheViewUntilABarItemIsChosen) {
  EXPECT_EQ(nav->currentLabel(), QStringLiteral("dashboard"));
  EXPECT_TRUE(nav->offBarSource().endsWith(QStringLiteral("DashboardPage.qml"))) << nav->offBarSource().toStdString();
  QQuickItem* page = find(QStringLiteral("dashboardPage"));
  ASSERT_NE(page, nullptr);
  EXPECT_TRUE(page->isVisible());
  nav->select(QStringLiteral("panel"));
  EXPECT_TRUE(nav->offBarSource().isEmpty());
  spin(10);
  EXPECT_EQ(find(QStringLiteral("dashboardPage")), nullptr);
  // An unknown label changes nothing.
  nav->select(QStringLiteral("nosuchpage"));
  EXPECT_EQ(nav->currentLabel(), QStringLiteral("panel"));
  EXPECT_TRUE(nav->offBarSource().isEmpty());
}

TEST_F(Home, TheProfilesPageShowsAboveTheBarsPagesWhileItsLabelIsCurrent) {
  c->notifier(state::currentPageLabelProvider).setState(f::PageLabel::profiles);
  EXPECT_EQ(nav->offBarSource(), QStringLiteral("qrc:/qt/qml/Tarvix/Pages/Profiles/ProfilesPage.qml"));
  spin(50);
  QQuickItem* page = find(QStringLiteral("profilesPage"));
  ASSERT_NE(page, nullptr);
  EXPECT_TRUE(page->isVisible());
  EXPECT_EQ(nav->currentIndex(), 0);  // not listed: the first item shows as selected
  nav->select(QStringLiteral("account"));
  EXPECT_EQ(nav->offBarSource(), QString());
  spin(50);
  EXPECT_EQ(find(QStringLiteral("profilesPage")), nullptr);
}

TEST_F(Home, ATapSwitchesAndASecondSwitchDuringTheAnimationWins) {
  nav->select(QStringLiteral("account"));
  EXPECT_EQ(nav->currentIndex(), 1);
  spin(100);
  EXPECT_GT(offset(), 0.0);
  EXPECT_LT(offset(), 1.0);  // still animating
  nav->select(QStringLiteral("more"));
  spin(450);
  EXPECT_EQ(offset(), 2.0);
  EXPECT_EQ(nav->currentLabel(), QStringLiteral("more"));
}

TEST_F(Home, WithoutAnimationItJumps) {
  c->notifier(state::appSettingProvider).updateState([](f::AppSettingProps p) {
    p.isAnimateToPage = false;
    return p;
  });
  nav->select(QStringLiteral("more"));
  spin(1);
  EXPECT_EQ(offset(), 2.0);
}

TEST_F(Home, BackPopsTheInnerRouteThenHidesUnlessBlocked) {
  // The start page is the dashboard; in edit mode its inner navigator is
  // two deep, and back leaves edit mode before it hides the window.
  QQuickItem* page = find(QStringLiteral("dashboardPage"));
  ASSERT_NE(page, nullptr);
  ASSERT_TRUE(QMetaObject::invokeMethod(page, "toggleEditMode"));
  spin(10);
  auto inner = [&] { return page->property("innerNavigator").value<QObject*>(); };
  ASSERT_NE(inner(), nullptr);
  ASSERT_EQ(inner()->property("depth").toInt(), 2);
  goBack();
  spin(10);
  EXPECT_EQ(inner(), nullptr);
  EXPECT_EQ(closes, 0);
  goBack();
  EXPECT_EQ(closes, 1);

  QQmlComponent scope(engine.get());
  scope.setData("import QtQuick\nimport Tarvix.Shell\nBackBlockScope {}", QUrl());
  QObject* made = scope.createWithInitialProperties({{"navigation", QVariant::fromValue(nav)}});
  ASSERT_NE(made, nullptr) << scope.errorString().toStdString();
  spin(10);
  EXPECT_TRUE(c->read(state::backBlockProvider));
  goBack();
  EXPECT_EQ(closes, 1);
  delete made;
  // Lifted after the frame the scope went in, not during its release.
  EXPECT_TRUE(c->read(state::backBlockProvider));
  QElapsedTimer waited;
  waited.start();
  while (c->read(state::backBlockProvider) && waited.elapsed() < 2000) spin(5);
  EXPECT_FALSE(c->read(state::backBlockProvider));
  goBack();
  EXPECT_EQ(closes, 2);
}

// The switcher when the items change under it: the bar's three items, with
// logs put in front of them while the log switch is on and account taken
// out while "minimize on exit" is off (stand-ins for a view-mode change).
struct Switcher : Home {
  std::vector<state::Override> overrides() override {
    return {state::navigationItemsStateProvider.overrideWith([](state::Ref& ref) {
      auto p = ref.watch(state::appSettingProvider);
      std::vector<f::NavigationItem> out;
      for (auto& n : state::navigationItems(false)) {
        bool bar = std::find(n.modes.begin(), n.modes.end(), f::NavigationItemMode::desktop) != n.modes.end();
        if (n.label == f::PageLabel::logs && p.openLogs) out.insert(out.begin(), n);
        else if (bar && !(n.label == f::PageLabel::account && !p.minimizeOnExit)) out.push_back(n);
      }
      for (auto& n : out) n.modes = {f::NavigationItemMode::desktop, f::NavigationItemMode::mobile};
      return f::NavigationItemsState{.value = out};
    })};
  }
  void setting(void (*edit)(f::AppSettingProps&)) {
    c->notifier(state::appSettingProvider).updateState([edit](f::AppSettingProps p) {
      edit(p);
      return p;
    });
  }
  // Without the slide: the view is on the page at once.
  void jumpTo(const char* label) {
    setting([](f::AppSettingProps& p) { p.isAnimateToPage = false; });
    nav->select(QString::fromUtf8(label));
    spin(1);
  }
  QStringList labels() {
    QStringList out;
    for (const auto& v : nav->items()) out << v.toMap().value("label").toString();
    return out;
  }
};

TEST_F(Switcher, AnItemInsertedBeforeTheCurrentOneMovesTheViewToItsNewPage) {
  jumpTo("more");
  ASSERT_EQ(offset(), 2.0);
  setting([](f::AppSettingProps& p) { p.openLogs = true; });
  ASSERT_EQ(labels(), (QStringList{"logs", "panel", "account", "more"}));
  EXPECT_EQ(nav->currentNavigationIndex(), 3);
  // Not during the change: after it, without animation.
  EXPECT_EQ(offset(), 2.0);
  spin(20);
  EXPECT_EQ(offset(), 3.0);
}

TEST_F(Switcher, ALabelNoLongerOfferedLeavesTheViewWhereItIs) {
  jumpTo("account");
  ASSERT_EQ(offset(), 1.0);
  setting([](f::AppSettingProps& p) { p.minimizeOnExit = false; });
  ASSERT_EQ(labels(), (QStringList{"panel", "more"}));
  EXPECT_EQ(nav->currentNavigationIndex(), -1);
  spin(20);
  EXPECT_EQ(offset(), 1.0);
}

TEST_F(Switcher, AViewStoppedBetweenTwoPagesJumpsToTheCurrentOne) {
  jumpTo("account");
  QQuickItem* view = find(QStringLiteral("homePageView"));
  view->setProperty("offset", 1.5);
  // The next change of the list: the sync after it jumps back to 1.
  setting([](f::AppSettingProps& p) { p.openLogs = true; });
  spin(20);
  EXPECT_EQ(offset(), 2.0);  // account is now the third item
  view->setProperty("offset", 2.5);
  setting([](f::AppSettingProps& p) { p.openLogs = false; });
  spin(20);
  EXPECT_EQ(offset(), 1.0);
  // The label of the page shown: no jump, no animation.
  view->setProperty("offset", 1.0005);
  nav->select(QStringLiteral("account"));
  spin(20);
  EXPECT_EQ(offset(), 1.0005);
}

}  // namespace
}  // namespace tarvix::shell
