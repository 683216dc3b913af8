// The app root over a real container: login or home by the panel token,
// the locale re-created, the text-scale limit, the stored size on resize;
// the title bar's toggles on a real window; the message overlay (its
// action runs after the message went, its owner's end cancels its timer)
// and ApplicationRoot.qml drawing all of it offscreen.
#include "shell/root_state.hpp"
#include "shell/tests/shell_testing.hpp"

#include "l10n/l10n_delegate.hpp"
#include "l10n/message_lookup.hpp"
#include "state/runtime.hpp"
#include "state/settings_notifiers.hpp"

#include <QtQml/QQmlComponent>
#include <QtQml/QQmlEngine>
#include <QtQuick/QQuickItem>
#include <QtQuick/QQuickWindow>
#include <QtQuickControls2/QQuickStyle>
#include <QtTest/QAbstractItemModelTester>
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace tarvix::shell {
namespace {

namespace f = foundation;
using namespace testing;

// Each test makes its container before its RootState, so the state is destroyed while the
// container it works on still exists.
struct RootCase : ::testing::Test {
  void SetUp() override {
    ensureApplication();
    l10n::load(l10n::Locale{"en", std::nullopt, std::nullopt});
  }
  // The loaded messages are shared by the whole process, so a test that switched to Japanese must
  // not leave them to the next one.
  void TearDown() override { l10n::load(l10n::Locale{"en", std::nullopt, std::nullopt}); }
  // The override gives the token's starting value; tests still change it later through the
  // provider's notifier.
  std::unique_ptr<state::Container> container(std::optional<std::string> token) {
    return std::make_unique<state::Container>(
        std::vector<state::Override>{state::authTokenProvider.overrideWithValue(std::move(token))},
        state::makeQtScheduler());
  }
};

TEST_F(RootCase, TheTokenChoosesLoginOrHome) {
  struct Case {
    std::optional<std::string> token;
    bool signedIn;
  };
  // An empty token counts as signed out, the same as no token at all.
  for (const Case& k : {Case{std::nullopt, false}, Case{"", false}, Case{"tok", true}}) {
    auto c = container(k.token);
    RootState root(*c, {});
    EXPECT_EQ(root.signedIn(), k.signedIn) << (k.token ? "\"" + *k.token + "\"" : "none");
  }
  // A token stored or cleared while running switches at once.
  auto c = container(std::nullopt);
  RootState root(*c, {});
  int changes = 0;
  QObject::connect(&root, &RootState::signedInChanged, [&] { ++changes; });
  c->notifier(state::authTokenProvider).setState(std::optional<std::string>("t"));
  ASSERT_TRUE(pumpUntil([&] { return root.signedIn(); }, 5s));
  c->notifier(state::authTokenProvider).setState(std::optional<std::string>(""));
  ASSERT_TRUE(pumpUntil([&] { return !root.signedIn(); }, 5s));
  // One signal for each real switch, with no repeats.
  EXPECT_EQ(changes, 2);
}

TEST_F(RootCase, JapaneseRecreatesTheRootAndClearingFollowsTheSystem) {
  auto c = container("tok");
  RootState root(*c, {});
  // Later checks are relative to this number, so the starting value does not matter.
  const int before = root.generation();
  c->notifier(state::appSettingProvider).updateState([](f::AppSettingProps p) {
    p.locale = "ja";
    return p;
  });
  ASSERT_TRUE(pumpUntil([&] { return root.generation() == before + 1; }, 5s));
  EXPECT_EQ(root.localeName(), QStringLiteral("ja"));
  // The message table has to follow as well, not just the locale's name.
  EXPECT_EQ(l10n::lookupByName(QStringLiteral("panelLoginBtn")), QString::fromUtf8("ログイン"));
  c->notifier(state::appSettingProvider).updateState([](f::AppSettingProps p) {
    p.locale = std::nullopt;
    return p;
  });
  ASSERT_TRUE(pumpUntil([&] { return root.generation() == before + 2; }, 5s));
  const auto system = l10n::localeFromQt(QLocale::system());
  // Only the language's two letters are compared, so region and script play no part. A system
  // running under the C locale is expected to fall back to English.
  EXPECT_EQ(root.localeName().toStdString().substr(0, 2), system.language == "C" ? "en" : system.language.substr(0, 2));
}

TEST_F(RootCase, ThePlatformTextScaleIsLimitedBeforeTheAppsOwn) {
  struct Case {
    std::optional<double> platform;
    double limited;
  };
  const double nan = std::numeric_limits<double>::quiet_NaN();
  // The platform's scale is held to 1.0 .. 1.1. A missing value, zero and NaN all give 1.0, so no
  // unusable factor gets through; 0.8 is raised to 1.0 and 1.5 cut to 1.1.
  for (const Case& k : {Case{std::nullopt, 1.0}, Case{0.0, 1.0}, Case{nan, 1.0}, Case{0.8, 1.0}, Case{1.05, 1.05},
                        Case{1.1, 1.1}, Case{1.5, 1.1}})
    EXPECT_DOUBLE_EQ(limitedPlatformTextScale(k.platform), k.limited) << (k.platform ? *k.platform : -1);

  auto c = container("tok");
  RootState root(*c, {});
  root.setPlatformTextScale(1.5);
  EXPECT_DOUBLE_EQ(root.textScale(), 1.1);
  c->notifier(state::themeSettingProvider).updateState([](f::ThemeProps p) {
    // The result is 1.2 and not 1.2 * 1.1 = 1.32: an enabled own scale is not multiplied with the
    // platform's.
    p.textScale = f::TextScale{.enable = true, .scale = 1.2};
    return p;
  });
  // The app's own scale replaces the platform's; both are held to 0.8 .. 1.4.
  EXPECT_DOUBLE_EQ(root.textScale(), 1.2);
  for (double own : {2.0, 0.5}) {
    c->notifier(state::themeSettingProvider).updateState([own](f::ThemeProps p) {
      p.textScale = f::TextScale{.enable = true, .scale = own};
      return p;
    });
    EXPECT_DOUBLE_EQ(root.textScale(), own > 1 ? 1.4 : 0.8);
  }
}

TEST_F(RootCase, TheGradientSeedFollowsTheThemeColourOpaque) {
  auto c = container("tok");
  RootState root(*c, {});
  EXPECT_EQ(root.primaryColor(), QColor(41, 121, 255));
  int changes = 0;
  QObject::connect(&root, &RootState::primaryColorChanged, [&] { ++changes; });
  c->notifier(state::themeSettingProvider).updateState([](f::ThemeProps p) {
    // The top byte is the alpha. It must be dropped, since the QColor expected below is opaque and
    // a half-transparent one would not compare equal.
    p.primaryColor = 0x80ff5722;  // half transparent deep orange
    return p;
  });
  EXPECT_EQ(root.primaryColor(), QColor(0xff, 0x57, 0x22));
  EXPECT_EQ(changes, 1);
}

TEST_F(RootCase, AResizeStoresTheSizeAndKeepsThePlace) {
  auto c = container("tok");
  // The place is set to values unlike the defaults a resize might write, so losing them would
  // show.
  c->notifier(state::windowSettingProvider).setState(f::WindowProps{.width = 720, .height = 720, .top = 33, .left = 44});
  RootState root(*c, {});
  root.windowResized(900, 700);
  auto w = c->read(state::windowSettingProvider);
  EXPECT_EQ(w.width, 900);
  EXPECT_EQ(w.height, 700);
  EXPECT_EQ(w.top, 33);
  EXPECT_EQ(w.left, 44);
  // A zero in one dimension discards the whole report, though the height of 700 is usable.
  root.windowResized(0, 700);  // a window being made: nothing stored
  EXPECT_EQ(c->read(state::windowSettingProvider).width, 900);
}

TEST_F(RootCase, TheHoverResumesRendering) {
  auto c = container("tok");
  int resumed = 0;
  RootState root(*c, RootServices{.resumeRendering = [&] { ++resumed; }});
  root.pointerHovered();
  EXPECT_EQ(resumed, 1);
}

TEST_F(RootCase, TheTitleBarTogglesAndReadsTheWindowBack) {
  QWindow window;
  const QSize fixed(720, 720);
  window.resize(fixed);
  // Equal minimum and maximum pin the window at 720 by 720. The title bar gets the same size, as
  // it has to put it back after maximizing.
  window.setMinimumSize(fixed);
  window.setMaximumSize(fixed);
  window.show();
  int closes = 0;
  WindowTitleBarState bar(&window, fixed, [&] { ++closes; });
  EXPECT_FALSE(bar.maximized());
  EXPECT_FALSE(bar.alwaysOnTop());
  bar.toggleAlwaysOnTop();
  EXPECT_TRUE(bar.alwaysOnTop());
  EXPECT_TRUE(window.flags().testFlag(Qt::WindowStaysOnTopHint));
  bar.toggleAlwaysOnTop();
  EXPECT_FALSE(bar.alwaysOnTop());
  EXPECT_FALSE(window.flags().testFlag(Qt::WindowStaysOnTopHint));
  // Changing the window's flags must not leave it hidden.
  EXPECT_TRUE(window.isVisible());

  bar.toggleMaximize();
  EXPECT_TRUE(bar.maximized());
  // The maximum has to be raised first, or the window could not grow past 720 when maximized.
  EXPECT_GT(window.maximumSize().width(), 720);  // the fixed size lifted
  bar.toggleMaximize();
  EXPECT_FALSE(bar.maximized());
  EXPECT_EQ(window.maximumSize(), fixed);
  // Closing goes through the callback given to the constructor, which here just counts.
  bar.close();
  EXPECT_EQ(closes, 1);
}

// Time moves only when a test advances the scheduler, so a message's show time passes without
// waiting. The scheduler is declared first because the global state is built on it.
struct Overlay : ::testing::Test {
  void SetUp() override { ensureApplication(); }
  state::ManualScheduler scheduler;
  widgets::GlobalState global{scheduler};
};

TEST_F(Overlay, TheActionRemovesTheMessageBeforeItsCallbackRuns) {
  MessageOverlayModel model(scheduler, &global);
  // Checks the model's signals against its rows as the test runs, and aborts on the first
  // mismatch, such as a removal that was not announced.
  QAbstractItemModelTester tester(&model, QAbstractItemModelTester::FailureReportingMode::Fatal);
  // Stays -1 if the callback never runs, which keeps that apart from the expected 0.
  int seenWhenCalled = -1;
  // The callback looks at the model and then posts a message from inside pressAction. The removal
  // must therefore be complete before the call, or the new message would meet a half-changed list.
  global.notifyMessage("saved", widgets::MessageAction{.label = "Undo", .onPressed = [&] {
                                                         seenWhenCalled = model.count();
                                                         global.notifyMessage("undone");
                                                       }});
  ASSERT_EQ(model.count(), 1);
  EXPECT_EQ(model.lastText(), QStringLiteral("saved"));
  EXPECT_EQ(model.lastActionLabel(), QStringLiteral("Undo"));
  EXPECT_EQ(model.data(model.index(0), MessageOverlayModel::TextRole).toString(), QStringLiteral("saved"));
  model.pressAction(model.lastId());
  EXPECT_EQ(seenWhenCalled, 0);
  // The callback's own message is the one shown now.
  ASSERT_EQ(model.count(), 1);
  EXPECT_EQ(model.lastText(), QStringLiteral("undone"));
  EXPECT_EQ(model.lastActionLabel(), QString());
  // A swipe removes it; the next queued one follows.
  global.notifyMessage("queued");
  // The queued message waits while another is shown, so dismissing the current one is what brings
  // it up.
  model.dismiss(model.lastId());
  EXPECT_EQ(model.lastText(), QStringLiteral("queued"));
  scheduler.advance(widgets::MessageManager::kShowTime);
  EXPECT_EQ(model.count(), 0);
}

TEST_F(Overlay, ClosingTheOwnerCancelsItsTimerAndEndsTheMessageArea) {
  {
    MessageOverlayModel model(scheduler, &global);
    global.notifyMessage("hello");
    global.notifyMessage("second");
    // Two messages but one timer: the shown message has it, and the queued one gets its own when
    // its turn comes.
    EXPECT_EQ(scheduler.pendingTimers(), 1u);
  }
  // The scheduler outlives the model, so a timer left behind would later fire into a destroyed
  // object. The advance at the end of the test would run one.
  EXPECT_EQ(scheduler.pendingTimers(), 0u);
  EXPECT_FALSE(global.messageArea);
  global.notifyMessage("nobody listens");  // no area: nothing happens
  scheduler.advance(widgets::MessageManager::kShowTime * 2);
}

// ApplicationRoot.qml itself: the login page while signed out, the title
// bar's strip above the content, the message card with its action.
struct RootQml : RootCase {
  void SetUp() override {
    // Comes first because it creates the application, which the engine and the window need.
    RootCase::SetUp();
    // The style has to be chosen before any QML that imports Qt Quick Controls is loaded.
    QQuickStyle::setStyle(QStringLiteral("Material"));
    engine = std::make_unique<QQmlEngine>();
    window = std::make_unique<QQuickWindow>();
    engine->addImportPath(QStringLiteral("qrc:/qt/qml"));
  }
  // The caller owns the returned item: setParentItem places it in the window's scene but does not
  // hand over its ownership. On a load failure the result is null and the component's errors are
  // in the test output.
  QQuickItem* load(RootState* root, MessageOverlayModel* messages) {
    QQmlComponent component(engine.get(), QUrl(QStringLiteral("qrc:/qt/qml/Tarvix/Shell/qml/ApplicationRoot.qml")));
    // Handing the objects over at creation means the bindings find them set when they are first
    // evaluated.
    QObject* made = component.createWithInitialProperties(
        {{"rootState", QVariant::fromValue(root)}, {"messages", QVariant::fromValue(messages)}});
    EXPECT_NE(made, nullptr) << component.errorString().toStdString();
    auto* item = qobject_cast<QQuickItem*>(made);
    if (!item) return nullptr;
    item->setParentItem(window->contentItem());
    item->setSize(QSizeF(720, 720));
    window->resize(720, 720);
    window->show();
    return item;
  }
  // Searches depth first through the visual children and returns the first match, or null. It
  // tests the given item too, and finds hidden items as well as visible ones.
  static QQuickItem* find(QQuickItem* item, const QString& name) {
    if (item->objectName() == name) return item;
    for (QQuickItem* child : item->childItems())
      if (QQuickItem* hit = find(child, name)) return hit;
    return nullptr;
  }
  // Made once the application exists.
  std::unique_ptr<QQmlEngine> engine;
  // Declared after the engine, so it is destroyed before it.
  std::unique_ptr<QQuickWindow> window;
};

TEST_F(RootQml, SignedOutShowsTheLoginPageAndMessagesShowOverIt) {
  auto c = container("");
  RootState root(*c, {});
  state::ManualScheduler scheduler;
  widgets::GlobalState global{scheduler};
  MessageOverlayModel messages(scheduler, &global);
  // Declared last, so the item tree goes before the root state and message model that its bindings
  // read.
  std::unique_ptr<QQuickItem> item(load(&root, &messages));
  ASSERT_NE(item, nullptr);
  QQuickItem* login = find(item.get(), QStringLiteral("loginPage"));
  ASSERT_NE(login, nullptr);
  EXPECT_TRUE(login->isVisible());
  // The slot exists while signed out and is merely hidden, unlike the login page, which is removed
  // altogether after signing in.
  EXPECT_FALSE(find(item.get(), QStringLiteral("contentSlot"))->isVisible());
  EXPECT_EQ(find(item.get(), QStringLiteral("loginButton"))->property("text").toString(), QStringLiteral("Log In"));
  // The pages start below the title bar's strip.
  EXPECT_EQ(find(item.get(), QStringLiteral("rootNavigator"))->y(), 40);
  EXPECT_EQ(find(item.get(), QStringLiteral("windowTitleBar"))->height(), 40);

  QQuickItem* card = find(item.get(), QStringLiteral("messageCard"));
  ASSERT_NE(card, nullptr);
  EXPECT_FALSE(card->isVisible());
  bool pressed = false;
  global.notifyMessage("Copied", widgets::MessageAction{.label = "Open", .onPressed = [&] { pressed = true; }});
  // No pumping is needed: the message reaches the card within the notifyMessage call.
  EXPECT_TRUE(card->isVisible());
  EXPECT_EQ(find(card, QStringLiteral("messageText"))->property("text").toString(), QStringLiteral("Copied"));
  EXPECT_LE(card->width(), 500);
  EXPECT_EQ(card->y(), root.overlayTopOffset() + 8);
  EXPECT_GT(root.overlayTopOffset(), 0);
  QQuickItem* action = find(card, QStringLiteral("messageAction"));
  ASSERT_TRUE(action && action->isVisible());
  // Raises the button's signal by name, so the test does not depend on mouse input or on where the
  // button lies.
  QMetaObject::invokeMethod(action, "clicked");
  EXPECT_TRUE(pressed);
  EXPECT_FALSE(card->isVisible());

  // Japanese: the root's layers come again, in Japanese.
  c->notifier(state::appSettingProvider).updateState([](f::AppSettingProps p) {
    p.locale = "ja";
    return p;
  });
  ASSERT_TRUE(pumpUntil([&] {
    // Looked up afresh on each pass, because the new locale re-creates the layers and an item
    // found earlier may be gone.
    QQuickItem* t = find(item.get(), QStringLiteral("loginButton"));
    return t && t->property("text").toString() == QString::fromUtf8("ログイン");
  }, 5s));
  // Signed in: the home shell's slot shows, the login page goes.
  c->notifier(state::authTokenProvider).setState(std::optional<std::string>("tok"));
  ASSERT_TRUE(pumpUntil([&] { return find(item.get(), QStringLiteral("contentSlot"))->isVisible(); }, 5s));
  // The login page is gone with its flow.
  EXPECT_EQ(find(item.get(), QStringLiteral("loginPage")), nullptr);
}

}  // namespace
}  // namespace tarvix::shell
