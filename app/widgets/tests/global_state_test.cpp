// The update loop and the message queue on a manual clock: rounds never
// overlap, a stop ends the chain, messages keep their order and 3 seconds.
#include "widgets/global_state.hpp"

#include "foundation/logging.hpp"

#include <gtest/gtest.h>

#include <coroutine>
#include <set>

namespace tarvix::widgets {
namespace {

using namespace std::chrono_literals;

// A task that waits until the test releases it.
struct Gate {
  bool open = false;
  std::vector<std::coroutine_handle<>> waiting;
  auto operator co_await() {
    struct A {
      Gate& g;
      bool await_ready() const noexcept { return g.open; }
      void await_suspend(std::coroutine_handle<> h) { g.waiting.push_back(h); }
      void await_resume() const noexcept {}
    };
    return A{*this};
  }
  void release() {
    open = true;
    auto w = std::move(waiting);
    for (auto h : w) h.resume();
  }
};

void start(QCoro::Task<void> t) { [](QCoro::Task<void> x) -> QCoro::Task<void> { co_await std::move(x); }(std::move(t)); }

TEST(UpdateLoop, RoundsNeverOverlapAndAStopEndsTheChain) {
  state::ManualScheduler clock;
  GlobalState g(clock);
  int started = 0, finished = 0;
  Gate* gate = nullptr;
  std::vector<std::string> order;
  UpdateTask slow = [&]() -> QCoro::Task<void> {
    ++started;
    order.push_back("runTime");
    if (gate) co_await *gate;
    ++finished;
  };
  UpdateTask traffic = [&]() -> QCoro::Task<void> {
    order.push_back("traffic");
    co_return;
  };

  start(g.runUpdateLoop(std::vector<UpdateTask>{slow, traffic}));
  EXPECT_EQ(order, (std::vector<std::string>{"runTime", "traffic"}));  // at once, in order
  EXPECT_TRUE(g.timerPending());
  clock.advance(1s);
  EXPECT_EQ(started, 2);

  // A slow round: time passes, no second round starts until it ends.
  Gate hold;
  gate = &hold;
  clock.advance(1s);
  EXPECT_EQ(started, 3);
  EXPECT_TRUE(g.roundRunning());
  EXPECT_FALSE(g.timerPending());
  clock.advance(5s);
  start(g.runUpdateLoop(std::vector<UpdateTask>{traffic}));  // a second start joins nothing
  EXPECT_EQ(started, 3);
  EXPECT_EQ(g.updateTasks().size(), 2u);
  gate = nullptr;
  hold.release();
  EXPECT_EQ(finished, 3);
  EXPECT_TRUE(g.timerPending());
  clock.advance(1s);
  EXPECT_EQ(started, 4);

  // Stop: no further tick, twice is harmless; a round running during the
  // stop arms nothing.
  g.startTime = 1000;
  start(g.stopRunning([]() -> QCoro::Task<void> { co_return; }));
  EXPECT_FALSE(g.startTime);
  EXPECT_FALSE(g.timerPending());
  g.cancelTicker();
  clock.advance(10s);
  EXPECT_EQ(started, 4);

  Gate late;
  gate = &late;
  start(g.runUpdateLoop(std::vector<UpdateTask>{slow}));
  EXPECT_EQ(started, 5);
  g.cancelTicker();
  gate = nullptr;
  late.release();
  EXPECT_FALSE(g.timerPending());
  clock.advance(5s);
  EXPECT_EQ(started, 5);
}

TEST(UpdateLoop, SetOnceValues) {
  state::ManualScheduler clock;
  GlobalState g(clock);
  EXPECT_FALSE(g.expectedCoreDigest());
  EXPECT_TRUE(g.setExpectedCoreDigest(std::string(64, 'a')));
  EXPECT_FALSE(g.setExpectedCoreDigest(std::string(64, 'b')));
  EXPECT_EQ(*g.expectedCoreDigest(), std::string(64, 'a'));
  EXPECT_TRUE(g.isPreRelease);
  EXPECT_TRUE(g.autoStartPending);
  EXPECT_FALSE(g.packageVersion());
}

TEST(Messages, QueueOrderTimesAndDismissals) {
  state::ManualScheduler clock;
  std::vector<std::string> logs;
  foundation::attachAppLog([&](const foundation::Log& l) { logs.push_back(l.payload); });
  std::vector<std::vector<std::string>> published;
  MessageManager m(clock, [&](const std::vector<CommonMessage>& shown) {
    std::vector<std::string> texts;
    for (const auto& s : shown) texts.push_back(s.text);
    published.push_back(texts);
  });
  GlobalState g(clock);
  g.notifyMessage("before the window");  // no message area yet
  EXPECT_TRUE(published.empty());
  g.messageArea = [&] { return &m; };
  g.notifyMessage("");
  EXPECT_TRUE(logs.empty());

  g.notifyMessage("one");
  g.notifyMessage("two");
  g.notifyMessage("three");
  ASSERT_EQ(logs.size(), 3u);
  EXPECT_EQ(logs[0], "[APP] message: one");
  ASSERT_EQ(m.shownMessages().size(), 1u);
  EXPECT_EQ(m.shownMessages()[0].text, "one");
  clock.advance(2999ms);
  EXPECT_EQ(m.shownMessages()[0].text, "one");
  clock.advance(1ms);
  EXPECT_EQ(m.shownMessages()[0].text, "two");

  // A swipe shows the next at once, with its own 3 seconds.
  m.dismissMessage(m.shownMessages()[0].id);
  ASSERT_EQ(m.shownMessages().size(), 1u);
  EXPECT_EQ(m.shownMessages()[0].text, "three");
  clock.advance(2s);
  m.enqueueMessage("four");
  m.enqueueMessage("five");
  EXPECT_EQ(m.pendingCount(), 2u);
  // Dismissing a pending one leaves the shown one; an unknown id nothing.
  m.dismissMessage("no-such-id");
  clock.advance(1s);
  EXPECT_EQ(m.shownMessages()[0].text, "four");
  m.enqueueMessage("six");
  ASSERT_EQ(m.pendingCount(), 2u);
  clock.advance(3s);
  EXPECT_EQ(m.shownMessages()[0].text, "five");
  clock.advance(3s);
  clock.advance(3s);
  EXPECT_TRUE(m.shownMessages().empty());
  EXPECT_FALSE(m.isShowing());
  foundation::detachAppLog();
}

TEST(Messages, RandomUuids) {
  std::set<std::string> seen;
  for (int i = 0; i < 1000; ++i) {
    std::string u = randomUuid();
    ASSERT_EQ(u.size(), 36u);
    EXPECT_EQ(u[14], '4');
    EXPECT_NE(std::string("89ab").find(u[19]), std::string::npos);
    EXPECT_EQ(u[8], '-');
    seen.insert(u);
  }
  EXPECT_EQ(seen.size(), 1000u);
}

}  // namespace
}  // namespace tarvix::widgets
