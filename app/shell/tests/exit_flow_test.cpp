/*
 * Checks how the app ends and how its window hides, pauses and closes. The exit tests give
 * ExitFlow steps that write their names to a list and hold one step open until the watchdog fires,
 * or raise real signals for TerminationWatch. The window tests drive a real QQuickWindow through
 * AppWindow, which leaves the pausing of frames to RenderPauseController. The pause deadline runs
 * on a manual clock and moves only with advance(), while Qt's own events need the loop turned with
 * pumpUntil.
 */
#include "core/timing.hpp"
#include "foundation/logging.hpp"
#include "shell/app_window.hpp"
#include "shell/exit_flow.hpp"
#include "shell/tests/shell_testing.hpp"
#include "state/state.hpp"

#include <QtGui/QGuiApplication>
#include <QtQuick/QQuickWindow>

#include <csignal>
#include <future>

namespace tarvix::shell {
namespace {

using namespace testing;

TEST(ExitFlow, StepsInOrderOnceAndTheFallbackNeedsNoInterfaceThread) {
  ensureApplication();
  std::vector<std::string> steps;
  // Carries the thread's id from the watchdog to the test without a data race.
  std::promise<std::thread::id> fellBack;
  core::Completion<bool> proxyAnswer;  // never answered: a hanging tool
  ExitFlow flow(ExitSteps{
      .stopSystemProxy = [&]() -> QCoro::Task<krav::Result<bool>> {
        steps.push_back("stopProxy");
        co_await proxyAnswer;
        co_return true;
      },
      .destroyTray = [&] { steps.push_back("tray"); },
      .shutdownCore = [&]() -> QCoro::Task<void> {
        steps.push_back("core");
        co_return;
      },
      .closeWindow = [&] { steps.push_back("close"); },
      .fallback = [&] { fellBack.set_value(std::this_thread::get_id()); },
      .markExiting = [&] { steps.push_back("exiting"); },
      .fallbackAfter = 200ms});
  // The lambda captures nothing and takes the flow as a parameter on purpose: captures live in the
  // closure, which dies at the end of this statement while the coroutine is still suspended. The
  // reference parameter is kept in the coroutine's own frame.
  auto first = core::completionOf([](ExitFlow& f) -> QCoro::Task<bool> {
    co_await f.exitApp();
    co_return true;
  }(flow));
  auto second = core::completionOf([](ExitFlow& f) -> QCoro::Task<bool> {
    co_await f.exitApp();
    co_return true;
  }(flow));
  EXPECT_TRUE(second.isCompleted());  // the second call returns at once
  EXPECT_TRUE(isExiting());
  // The interface thread is not turned here: the watchdog alone ends it.
  auto fut = fellBack.get_future();
  ASSERT_EQ(fut.wait_for(10s), std::future_status::ready);
  EXPECT_TRUE(fut.get() != std::this_thread::get_id());
  // The tray goes although the proxy tool still hangs; the core and the window wait for its
  // answer. One entry of each also shows that the second call ran no step again.
  EXPECT_EQ(steps, (std::vector<std::string>{"exiting", "stopProxy", "tray"}));
  // Once the tool answers the rest follows.
  proxyAnswer.complete(true);
  ASSERT_TRUE(pumpUntil([&] { return first.isCompleted(); }));
  EXPECT_EQ(steps, (std::vector<std::string>{"exiting", "stopProxy", "tray", "core", "close"}));
}

TEST(ExitFlow, TerminationSignalsAskForTheExit) {
  ensureApplication();
  int asked = 0;
  // The watch has to stand before the first raise, as each of these signals ends the process by
  // default.
  TerminationWatch watch([&] { ++asked; });
  for (int sig : {SIGTERM, SIGINT, SIGHUP}) {
    int before = asked;
    ::raise(sig);
    EXPECT_TRUE(pumpUntil([&] { return asked == before + 1; }, 5s)) << sig;
  }
}

// The window on the test scheduler: no sleeps, the clock moved by hand.
class WindowCase : public ::testing::Test {
 protected:
  void SetUp() override {
    ensureApplication();
    // The graphics API must be chosen before the first window is made; the software renderer needs
    // no GPU.
    QQuickWindow::setGraphicsApi(QSGRendererInterface::Software);
    window = std::make_unique<QQuickWindow>();
    window->resize(200, 200);
    window->setColor(Qt::red);
    QObject::connect(window.get(), &QQuickWindow::frameSwapped, [this] { ++frames; });
    pause = std::make_unique<RenderPauseController>(window.get(), throttler);
    app = std::make_unique<AppWindow>(window.get(), *pause,
                                      AppWindowHooks{.isExiting = [this] { return exiting; },
                                                     .backBlocked = [this] { return blocked; },
                                                     .saveConfig = [this] { ++saves; }});
    foundation::attachAppLog([this](const foundation::Log& l) { logged.push_back(l.payload); });
    app->show();
    // Tests start from a window that has drawn, so a frame count that stands still later means
    // something.
    ASSERT_TRUE(pumpUntil([&] { return frames > 0; }, 10s));
  }
  // The log callback holds a pointer to this fixture and must be gone before the fixture is.
  void TearDown() override { foundation::detachAppLog(); }
  bool logHas(const std::string& t) { return std::find(logged.begin(), logged.end(), "[APP] " + t) != logged.end(); }
  void turn() { pumpUntil([] { return false; }, 100ms); }

  // Declared in order of dependence: the throttler uses the scheduler, pause uses window and
  // throttler, and app uses window and pause. Destruction runs the other way, so none outlives
  // what it points to.
  std::shared_ptr<state::ManualScheduler> manual = std::make_shared<state::ManualScheduler>();
  core::Throttler throttler{*manual};
  std::unique_ptr<QQuickWindow> window;
  std::unique_ptr<RenderPauseController> pause;
  std::unique_ptr<AppWindow> app;
  int frames = 0, saves = 0;
  bool exiting = false, blocked = false;
  std::vector<std::string> logged;
};

// The first minimise sets the deadline at 5 s. The second, at 4 s, does not move it to 9 s, so one
// more second is enough to pause.
TEST_F(WindowCase, PausedWindowDrawsNoFrameUntilResumed) {
  window->showMinimized();
  turn();
  EXPECT_TRUE(logHas("minimize"));
  manual->advance(4s);
  window->showMinimized();  // a second minimise within 5 s: same deadline
  EXPECT_FALSE(pause->paused());
  manual->advance(1s);
  EXPECT_TRUE(pause->paused());
  EXPECT_TRUE(logHas("pause"));
  // Restores the window directly and not through AppWindow, so the pause stays on. The missing
  // frames below are then due to the pause and not to a minimised window.
  window->showNormal();
  turn();
  const int before = frames;
  for (int i = 0; i < 5; ++i) {
    window->update();
    turn();
  }
  EXPECT_EQ(frames, before);
  app->show();
  ASSERT_TRUE(pumpUntil([&] { return frames > before; }, 10s));
  EXPECT_TRUE(logHas("resume"));
}

// Showing at 4 s cancels the deadline at 5 s; the clock then runs on to 14 s, well past it,
// without a pause.
TEST_F(WindowCase, HideAndShowWithinFiveSecondsNeverPauses) {
  app->hide();
  EXPECT_FALSE(window->isVisible());
  EXPECT_TRUE(app->skipTaskbar());
  manual->advance(4s);
  app->show();
  manual->advance(10s);
  EXPECT_FALSE(pause->paused());
  EXPECT_FALSE(logHas("pause"));
}

TEST_F(WindowCase, CloseHidesSavesAndIsIgnoredWhileBlockedOrExiting) {
  struct Case {
    const char* name;
    bool blocked, exiting;
    int saves;
    bool visible;
  };
  for (const auto& c : {Case{"blocked", true, false, 0, true}, Case{"exiting", false, true, 0, true},
                        Case{"close", false, false, 1, false}}) {
    app->show();
    turn();
    // Reset after show(), so that just the close below is counted; the flags are set after it too,
    // so they cannot affect the showing.
    saves = 0;
    blocked = c.blocked;
    exiting = c.exiting;
    window->close();  // as the window manager's close button
    turn();
    EXPECT_EQ(saves, c.saves) << c.name;
    EXPECT_EQ(window->isVisible(), c.visible) << c.name;
  }
}

TEST_F(WindowCase, ControlWIsTheCloseRequest) {
  window->requestActivate();
  turn();
  // Qt offers a key as ShortcutOverride before KeyPress, so both are sent by hand. One save in the
  // end means the pair led to one close, not two.
  QKeyEvent press(QEvent::ShortcutOverride, Qt::Key_W, Qt::ControlModifier);
  QCoreApplication::sendEvent(window.get(), &press);
  QKeyEvent key(QEvent::KeyPress, Qt::Key_W, Qt::ControlModifier);
  QCoreApplication::sendEvent(window.get(), &key);
  turn();
  EXPECT_EQ(saves, 1);
  EXPECT_FALSE(window->isVisible());
}

TEST_F(WindowCase, ToggleShowsMinimisedAndHidesVisible) {
  app->toggleVisibility();
  EXPECT_FALSE(window->isVisible());
  app->toggleVisibility();
  EXPECT_TRUE(window->isVisible());
  // Qt still calls a minimised window visible, so a toggle going by that alone would hide it; it
  // must come back up instead.
  window->showMinimized();
  turn();
  app->toggleVisibility();
  turn();
  EXPECT_FALSE(app->isMinimized());
  EXPECT_TRUE(logHas("window visible check: true"));
}

}  // namespace
}  // namespace tarvix::shell
