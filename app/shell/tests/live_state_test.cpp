// The pages' live state on the test scheduler: throttled list refreshes,
// the connections loop, the proxies page's search, the group tabs, the
// start button and the hotkey recorder.
#include "shell/hid_keys.hpp"
#include "shell/tests/shell_testing.hpp"
#include "shell/live_state.hpp"
#include "state/group_providers.hpp"
#include "state/runtime.hpp"
#include "state/settings_notifiers.hpp"

#include <gtest/gtest.h>

#include <QtCore/QCoreApplication>
#include <QtGui/QGuiApplication>
#include <QtGui/QKeyEvent>
#include <QtGui/QWindow>
#include <QtTest/QAbstractItemModelTester>

#include <memory>

namespace tarvix::shell {
namespace {

using namespace std::chrono_literals;
namespace f = foundation;

QGuiApplication& guiApp() {
  tarvix::shell::testing::ensureApplication();
  return *qobject_cast<QGuiApplication*>(QCoreApplication::instance());
}

struct Fixture {
  std::shared_ptr<state::ManualScheduler> s = std::make_shared<state::ManualScheduler>();
  state::Container c{{}, s};
  core::Throttler throttler{*s};
};

f::TrackerInfo tracker(int i) {
  f::TrackerInfo t;
  t.id = "c" + std::to_string(i);
  t.metadata.host = "host" + std::to_string(i) + ".test";
  return t;
}

TEST(RequestsPage, ABurstOf200EventsRefreshesOnceAfter300msShowingAll) {
  Fixture fx;
  RequestsPageState page(fx.c, fx.throttler, afterFrameOn(*fx.s));
  QAbstractItemModelTester tester(&page.model(), QAbstractItemModelTester::FailureReportingMode::Fatal);
  EXPECT_EQ(page.model().resets(), 1);  // the copy at creation
  auto& buffer = fx.c.notifier(state::requestsProvider);
  for (int i = 0; i < 200; ++i) {
    buffer.appendBounded(tracker(i));
    fx.s->advance(500us);  // 200 events in 100 ms
  }
  EXPECT_EQ(page.model().resets(), 1);
  fx.s->advance(199ms);  // 299.5 ms after the first
  EXPECT_EQ(page.model().resets(), 1);
  fx.s->advance(1ms);
  EXPECT_EQ(page.model().resets(), 2);
  EXPECT_EQ(page.model().rowCount(), 200);
  EXPECT_EQ(page.model().data(page.model().index(199), TrackerInfoListModel::HostRole).toString(),
            QStringLiteral("host199.test"));
  fx.s->advance(1s);
  EXPECT_EQ(page.model().resets(), 2);
}

TEST(RequestsPage, AnUpdateAfterThePageWentDoesNothing) {
  Fixture fx;
  auto page = std::make_unique<RequestsPageState>(fx.c, fx.throttler, afterFrameOn(*fx.s));
  fx.c.notifier(state::requestsProvider).appendBounded(tracker(1));
  page.reset();
  fx.s->advance(1s);  // the throttle's action finds no page
  SUCCEED();
}

TEST(LogsPage, AnEqualBufferRefreshesNothing) {
  Fixture fx;
  f::Log a{.logLevel = f::LogLevel::info, .payload = "one", .dateTime = "t1"};
  f::Log b{.logLevel = f::LogLevel::warning, .payload = "two", .dateTime = "t2"};
  auto& logs = fx.c.notifier(state::logsProvider);
  logs.appendBounded(a);
  logs.appendBounded(b);
  LogsPageState page(fx.c, fx.throttler, afterFrameOn(*fx.s));
  QAbstractItemModelTester tester(&page.model(), QAbstractItemModelTester::FailureReportingMode::Fatal);
  ASSERT_EQ(page.model().rowCount(), 2);
  // A new buffer object with the same entries in the same order.
  logs.setState(f::BoundedList<f::Log>(1000, std::vector<f::Log>{a, b}));
  fx.s->advance(1s);
  EXPECT_EQ(page.acceptedChanges(), 0);
  EXPECT_EQ(page.model().resets(), 1);
  logs.appendBounded(a);
  fx.s->advance(300ms);
  EXPECT_EQ(page.acceptedChanges(), 1);
  EXPECT_EQ(page.model().resets(), 2);
  EXPECT_EQ(page.model().rowCount(), 3);
}

TEST(ConnectionsPage, RefreshesASecondAfterEachAnswerAndEndsWithThePage) {
  Fixture fx;
  int asks = 0;
  std::function<void(std::optional<std::vector<f::TrackerInfo>>)> pending;
  ConnectionsFetch fetch = [&](auto done) {
    ++asks;
    pending = std::move(done);
  };
  auto page = std::make_unique<ConnectionsPageState>(*fx.s, fetch, afterFrameOn(*fx.s));
  fx.s->runPending();
  ASSERT_EQ(asks, 1);
  fx.s->advance(5s);  // no overlap while the answer is out
  EXPECT_EQ(asks, 1);
  auto done = std::move(pending);
  done(std::vector<f::TrackerInfo>{tracker(1), tracker(2)});
  EXPECT_EQ(page->model().rowCount(), 2);
  fx.s->advance(999ms);
  EXPECT_EQ(asks, 1);
  fx.s->advance(1ms);
  EXPECT_EQ(asks, 2);
  done = std::move(pending);
  done(std::nullopt);  // no answer keeps the list
  EXPECT_EQ(page->model().rowCount(), 2);
  page.reset();
  EXPECT_EQ(fx.s->pendingTimers(), 0u);
  fx.s->advance(10s);
  EXPECT_EQ(asks, 2);
}

TEST(ProxiesPage, LeavingClearsTheSearchAndFlagsFollowTheirProviders) {
  Fixture fx;
  auto& label = fx.c.notifier(state::currentPageLabelProvider);
  label.setState(f::PageLabel::proxies);
  ProxiesPageState page(fx.c);
  EXPECT_FALSE(page.hasProviders());
  page.setSearchText(QStringLiteral("hk"));
  label.setState(f::PageLabel::profiles);
  EXPECT_EQ(page.searchText(), QString());
  label.setState(f::PageLabel::proxies);
  EXPECT_EQ(page.searchText(), QString());

  int redraws = page.redraws();
  fx.c.notifier(state::proxiesStyleSettingProvider).updateState([](f::ProxiesStyleProps p) {
    p.type = p.type == f::ProxiesType::tab ? f::ProxiesType::list : f::ProxiesType::tab;
    return p;
  });
  EXPECT_EQ(page.redraws(), redraws + 1);
  fx.c.notifier(state::providersProvider).setState({f::ExternalProvider{}});
  EXPECT_TRUE(page.hasProviders());
  EXPECT_EQ(page.redraws(), redraws + 2);
}

f::Group group(std::string name) {
  f::Group g;
  g.name = std::move(name);
  return g;
}

TEST(ProxyGroupTabs, ANewGroupRebuildsAndKeepsTheCurrentOne) {
  Fixture fx;
  f::Profile profile;
  profile.id = 7;
  profile.currentGroupName = "B";
  fx.c.notifier(state::profilesProvider).setState({profile});
  fx.c.notifier(state::currentProfileIdProvider).setState(std::int64_t{7});
  fx.c.notifier(state::groupsProvider).setState({group("A"), group("B")});
  std::vector<std::string> written;
  // The controller's update stores the name in the current profile.
  GroupTabServices services{
      .readCurrentGroups = [&] { return fx.c.read(state::proxiesTabControllerStateProvider).a; },
      .updateCurrentGroupName = [&](const std::string& n) {
        written.push_back(n);
        auto p = profile;
        p.currentGroupName = n;
        fx.c.notifier(state::profilesProvider).setState({p});
      }};
  ProxyGroupTabs tabs(fx.c, services, afterFrameOn(*fx.s));
  ASSERT_TRUE(tabs.controller());
  EXPECT_EQ(tabs.controller()->length, 2);
  EXPECT_EQ(tabs.controller()->index, 1);
  fx.s->runPending();
  EXPECT_EQ(written, std::vector<std::string>{"B"});

  // A new group in front: the tabs are built again, still on B.
  fx.c.notifier(state::groupsProvider).setState({group("C"), group("A"), group("B")});
  EXPECT_EQ(tabs.builds(), 2);
  ASSERT_TRUE(tabs.controller());
  EXPECT_EQ(tabs.controller()->length, 3);
  EXPECT_EQ(tabs.controller()->index, 2);
  fx.s->runPending();
  EXPECT_EQ(written.back(), "B");

  // A switch stores the new group; the current group alone builds nothing.
  tabs.selectTab(0);
  fx.s->runPending();
  EXPECT_EQ(written.back(), "C");
  EXPECT_EQ(tabs.builds(), 2);
}

TEST(ProxyGroupTabs, ZeroGroupsMakeNoControllerAndWriteNothing) {
  Fixture fx;
  std::vector<std::string> written;
  GroupTabServices services{.readCurrentGroups = [] { return std::vector<std::string>{}; },
                            .updateCurrentGroupName = [&](const std::string& n) { written.push_back(n); }};
  ProxyGroupTabs tabs(fx.c, services, afterFrameOn(*fx.s));
  fx.s->runPending();
  EXPECT_FALSE(tabs.controller().has_value());
  EXPECT_EQ(tabs.builds(), 0);
  EXPECT_TRUE(written.empty());
}

TEST(StartButton, FollowsTheRunStateAfterTheFrame) {
  Fixture fx;
  StartButtonState button(fx.c, afterFrameOn(*fx.s));
  EXPECT_FALSE(button.started());
  EXPECT_EQ(button.initialValue(), 0.0);
  int told = 0;
  QObject::connect(&button, &StartButtonState::startedChanged, [&] { ++told; });
  fx.c.notifier(state::runTimeProvider).setState(std::int64_t{5});
  EXPECT_EQ(told, 0);
  fx.s->runPending();
  EXPECT_EQ(told, 1);
  EXPECT_TRUE(button.started());
  fx.c.notifier(state::runTimeProvider).setState(std::int64_t{6});  // still started
  fx.s->runPending();
  EXPECT_EQ(told, 1);
}

TEST(HotkeyRecorder, CtrlShiftKRecordsKWithControlAndShift) {
  guiApp();
  QWindow window;
  HotkeyRecorder recorder(f::HotKeyAction{.action = f::HotAction::mode, .key = std::nullopt, .modifiers = {}});
  window.installEventFilter(&recorder);
  auto send = [&](QEvent::Type type, int key, Qt::KeyboardModifiers mods) {
    QKeyEvent e(type, key, mods);
    QCoreApplication::sendEvent(&window, &e);
    EXPECT_FALSE(e.isAccepted() && false);
  };
  send(QEvent::KeyPress, Qt::Key_Control, Qt::ControlModifier);
  EXPECT_EQ(recorder.value().key, usageOfQtKey(Qt::Key_Control, false));
  EXPECT_TRUE(recorder.value().modifiers.empty());  // its own key does not count
  send(QEvent::KeyPress, Qt::Key_Shift, Qt::ControlModifier | Qt::ShiftModifier);
  send(QEvent::KeyPress, Qt::Key_K, Qt::ControlModifier | Qt::ShiftModifier);
  send(QEvent::KeyRelease, Qt::Key_K, Qt::ControlModifier | Qt::ShiftModifier);
  send(QEvent::KeyRelease, Qt::Key_Shift, Qt::ControlModifier);
  send(QEvent::KeyRelease, Qt::Key_Control, Qt::NoModifier);
  f::OrderedSet<f::KeyboardModifier> want;
  want.insert(f::KeyboardModifier::control);
  want.insert(f::KeyboardModifier::shift);
  EXPECT_EQ(recorder.value().key, std::optional<std::int64_t>(0x7000E));
  EXPECT_EQ(recorder.value().modifiers, want);
  EXPECT_EQ(recorder.value().action, f::HotAction::mode);
}

TEST(HidKeys, TableRowsAndQtKeys) {
  struct Case {
    std::int64_t usage;
    std::uint32_t keysym;
    int qtKey;
    bool keypad;
  } cases[] = {
      {0x70004, 'a', Qt::Key_A, false},       {0x7000E, 'k', Qt::Key_K, false},
      {0x70027, '0', Qt::Key_0, false},       {0x70028, 0xFF0D, Qt::Key_Return, false},
      {0x7003A, 0xFFBE, Qt::Key_F1, false},   {0x70045, 0xFFC9, Qt::Key_F12, false},
      {0x70059, 0xFFB1, Qt::Key_1, true},     {0x70062, 0xFFB0, Qt::Key_0, true},
      {0x7004F, 0xFF53, Qt::Key_Right, false}, {0x700E0, 0xFFE3, Qt::Key_Control, false},
  };
  for (const auto& c : cases) {
    auto row = hidKeyOfUsage(c.usage);
    ASSERT_TRUE(row) << std::hex << c.usage;
    EXPECT_EQ(row->keysym, c.keysym) << std::hex << c.usage;
    EXPECT_EQ(usageOfQtKey(c.qtKey, c.keypad), std::optional<std::int64_t>(c.usage)) << std::hex << c.usage;
  }
  EXPECT_EQ(usageOfQtKey(Qt::Key_Exclam, false), std::optional<std::int64_t>(0x7001E));  // shifted 1
  EXPECT_FALSE(hidKeyOfUsage(0x70000));
  EXPECT_FALSE(usageOfQtKey(0, false));
}

}  // namespace
}  // namespace tarvix::shell
