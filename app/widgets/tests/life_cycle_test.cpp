// The view life cycle: first-show work once, release order (listeners,
// owned parts in order, base, then the deferred work after the frame), a
// single release; and the message manager, the C++ view that uses it.
#include "widgets/life_cycle.hpp"

#include "state/state.hpp"
#include "widgets/global_state.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace tarvix::widgets {
namespace {

using namespace std::chrono_literals;

class ViewLifeCycleTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ViewLifeCycle::setRecorder([this](std::string_view view, std::string_view part) {
      log.push_back(std::string(view) + ": " + std::string(part));
    });
  }
  void TearDown() override { ViewLifeCycle::setRecorder({}); }
  std::vector<std::string> log;
};

TEST_F(ViewLifeCycleTest, ReleaseOrder) {
  std::vector<std::string> ran;
  std::vector<ViewLifeCycle::Step> frame;  // the "next frame"
  {
    ViewLifeCycle life("Page", [&](ViewLifeCycle::Step s) { frame.push_back(std::move(s)); });
    // Registered out of order on purpose: the kind decides, then the order.
    life.own("controller", [&] { ran.push_back("controller"); });
    life.afterRelease("applyProfile", [&] { ran.push_back("applyProfile"); });
    life.addListener("tabListener", [&] { ran.push_back("tabListener"); });
    life.own("notifier", [&] { ran.push_back("notifier"); });
    life.onBase([&] { ran.push_back("base"); });
    life.release();
    life.release();  // once only
    EXPECT_TRUE(life.released());
    EXPECT_EQ(ran, (std::vector<std::string>{"tabListener", "controller", "notifier", "base"}));
  }
  // The destructor released nothing twice; the shared-state work waits for the frame.
  EXPECT_EQ(ran.size(), 4u);
  ASSERT_EQ(frame.size(), 1u);
  frame.front()();
  EXPECT_EQ(ran.back(), "applyProfile");
  EXPECT_EQ(log, (std::vector<std::string>{"Page: tabListener", "Page: controller", "Page: notifier", "Page: base",
                                           "Page: after applyProfile"}));
}

TEST_F(ViewLifeCycleTest, FirstShowOnceAndNeverAfterRelease) {
  int shows = 0;
  ViewLifeCycle life("Card");
  life.onFirstShow([&] { ++shows; });
  EXPECT_FALSE(life.shown());
  EXPECT_TRUE(life.show());
  EXPECT_FALSE(life.show());
  EXPECT_EQ(shows, 1);

  ViewLifeCycle never("Card");
  never.onFirstShow([&] { ++shows; });
  never.release();
  EXPECT_FALSE(never.show());
  EXPECT_EQ(shows, 1);
}

TEST_F(ViewLifeCycleTest, DestructionReleases) {
  bool released = false;
  { ViewLifeCycle life("Dialog"); life.own("textField", [&] { released = true; }); }
  EXPECT_TRUE(released);
  EXPECT_EQ(log, (std::vector<std::string>{"Dialog: textField", "Dialog: base"}));
}

// Closing the overlay's owner while a message is shown: its removal timer
// is cancelled, the queue emptied, and nothing is removed (or told) later.
TEST_F(ViewLifeCycleTest, MessageManagerRelease) {
  state::ManualScheduler clock;
  int told = 0;
  {
    MessageManager m(clock, [&](const std::vector<CommonMessage>&) { ++told; });
    m.enqueueMessage("first");
    m.enqueueMessage("second");
    ASSERT_EQ(m.shownMessages().size(), 1u);
    ASSERT_EQ(m.pendingCount(), 1u);
  }
  EXPECT_EQ(log, (std::vector<std::string>{"MessageManager: messages", "MessageManager: removalTimers",
                                           "MessageManager: pendingQueue", "MessageManager: base"}));
  const int before = told;
  clock.advance(10s);
  EXPECT_EQ(told, before);
}

}  // namespace
}  // namespace tarvix::widgets
