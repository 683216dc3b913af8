// The pages' live state on the test scheduler: throttled list refreshes,
// the connections loop and the start button.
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

// Everything runs on one manual clock, so time moves only when a test advances it. The scheduler
// is declared first because the container and the throttler are built on it, and it is destroyed
// after them.
struct Fixture {
  std::shared_ptr<state::ManualScheduler> s = std::make_shared<state::ManualScheduler>();
  state::Container c{{}, s};
  core::Throttler throttler{*s};
};

// Id and host both carry the number, so a row can be traced back to the event that made it.
f::TrackerInfo tracker(int i) {
  f::TrackerInfo t;
  t.id = "c" + std::to_string(i);
  t.metadata.host = "host" + std::to_string(i) + ".test";
  return t;
}

TEST(RequestsPage, ABurstOf200EventsRefreshesOnceAfter300msShowingAll) {
  Fixture fx;
  RequestsPageState page(fx.c, fx.throttler, afterFrameOn(*fx.s));
  // The tester follows the model's signals and aborts the run on the first breach of the item
  // model rules.
  QAbstractItemModelTester tester(&page.model(), QAbstractItemModelTester::FailureReportingMode::Fatal);
  EXPECT_EQ(page.model().resets(), 1);  // the copy at creation
  auto& buffer = fx.c.notifier(state::requestsProvider);
  for (int i = 0; i < 200; ++i) {
    // The first event comes at 0 ms and the last at 99.5 ms. The wait counts from the first, so
    // the refresh is due at 300 ms; if each event restarted it, nothing would have happened by
    // then.
    buffer.appendBounded(tracker(i));
    fx.s->advance(500us);  // 200 events in 100 ms
  }
  EXPECT_EQ(page.model().resets(), 1);
  fx.s->advance(199ms);  // 299.5 ms after the first
  EXPECT_EQ(page.model().resets(), 1);
  fx.s->advance(1ms);
  EXPECT_EQ(page.model().resets(), 2);
  EXPECT_EQ(page.model().rowCount(), 200);
  // The last row is the last event: the refresh copies the buffer as it is when the wait ends, not
  // as it was when the wait began.
  EXPECT_EQ(page.model().data(page.model().index(199), TrackerInfoListModel::HostRole).toString(),
            QStringLiteral("host199.test"));
  fx.s->advance(1s);
  EXPECT_EQ(page.model().resets(), 2);
}

TEST(RequestsPage, AnUpdateAfterThePageWentDoesNothing) {
  Fixture fx;
  auto page = std::make_unique<RequestsPageState>(fx.c, fx.throttler, afterFrameOn(*fx.s));
  // Starts the throttle's wait, so an action is still outstanding when the page is destroyed.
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
  // Far longer than the 300 ms throttle, so a refresh that was queued would have run by now.
  fx.s->advance(1s);
  EXPECT_EQ(page.acceptedChanges(), 0);
  EXPECT_EQ(page.model().resets(), 1);
  logs.appendBounded(a);
  fx.s->advance(300ms);
  // An accepted change is a refresh whose content really differed. The resets are one ahead
  // because the copy at creation counts there.
  EXPECT_EQ(page.acceptedChanges(), 1);
  EXPECT_EQ(page.model().resets(), 2);
  EXPECT_EQ(page.model().rowCount(), 3);
}

TEST(ConnectionsPage, RefreshesASecondAfterEachAnswerAndEndsWithThePage) {
  Fixture fx;
  int asks = 0;
  // Holds the callback of the fetch under way, so the test decides when the answer arrives and
  // what it is.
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
  // Moved out before the call, so a fetch started from inside it could fill pending without
  // replacing the function that is running.
  auto done = std::move(pending);
  done(std::vector<f::TrackerInfo>{tracker(1), tracker(2)});
  EXPECT_EQ(page->model().rowCount(), 2);
  // The second counts from the answer, not from the request, which by now is more than 5 s old; a
  // slow core is therefore not asked more often than it can reply.
  fx.s->advance(999ms);
  EXPECT_EQ(asks, 1);
  fx.s->advance(1ms);
  EXPECT_EQ(asks, 2);
  done = std::move(pending);
  done(std::nullopt);  // no answer keeps the list
  EXPECT_EQ(page->model().rowCount(), 2);
  page.reset();
  // No timer may outlive the page, as its action would run on a destroyed object.
  EXPECT_EQ(fx.s->pendingTimers(), 0u);
  fx.s->advance(10s);
  EXPECT_EQ(asks, 2);
}

TEST(StartButton, FollowsTheRunStateAfterTheFrame) {
  Fixture fx;
  StartButtonState button(fx.c, afterFrameOn(*fx.s));
  EXPECT_FALSE(button.started());
  EXPECT_EQ(button.initialValue(), 0.0);
  int told = 0;
  QObject::connect(&button, &StartButtonState::startedChanged, [&] { ++told; });
  // Any run time means started; the value itself does not matter to the button.
  fx.c.notifier(state::runTimeProvider).setState(std::int64_t{5});
  // The change is held back until after the frame, so nothing is told until the scheduler runs.
  EXPECT_EQ(told, 0);
  fx.s->runPending();
  EXPECT_EQ(told, 1);
  EXPECT_TRUE(button.started());
  fx.c.notifier(state::runTimeProvider).setState(std::int64_t{6});  // still started
  fx.s->runPending();
  // The run time went from 5 to 6 but the button was already started, so the signal is not sent
  // again.
  EXPECT_EQ(told, 1);
}

}  // namespace
}  // namespace tarvix::shell
