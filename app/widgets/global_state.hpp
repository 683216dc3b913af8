// The one app-wide state object outside the provider tree, and the in-app
// messages: a queue shown one at a time, 3 seconds each.
#pragma once

#include "common/result.hpp"
#include "foundation/profile.hpp"
#include "state/state.hpp"
#include "widgets/life_cycle.hpp"
#include "widgets/measure.hpp"
#include "widgets/theme.hpp"

#include <qcoro/qcorotask.h>

#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tarvix::widgets {

using namespace std::chrono_literals;

// A new random identifier (version 4 layout, 8-4-4-4-12 lowercase hex),
// from one process-wide generator.
std::string randomUuid();

struct MessageAction {
  std::string label;
  std::function<void()> onPressed;
};

struct CommonMessage {
  std::string id;
  std::string text;
  std::chrono::milliseconds duration = 3s;
  std::optional<MessageAction> actionState;
};

// The state of the message overlay. All on the interface thread; the timers
// go through the scheduler.
class MessageManager {
 public:
  static constexpr std::chrono::milliseconds kShowTime = 3s;
  using Observer = std::function<void(const std::vector<CommonMessage>&)>;

  explicit MessageManager(state::Scheduler& scheduler, Observer onShownChanged = {});
  ~MessageManager();

  void enqueueMessage(std::string text, std::optional<MessageAction> action = std::nullopt);
  void showNextMessage();
  void removeMessage(const std::string& id);
  // A swipe or the action button: a pending message is dropped, a shown
  // one removed; an unknown id does nothing.
  void dismissMessage(const std::string& id);

  const std::vector<CommonMessage>& shownMessages() const { return shown_; }
  std::size_t pendingCount() const { return pending_.size(); }
  bool isShowing() const { return isShowing_; }

 private:
  void publish(std::vector<CommonMessage> next);

  state::Scheduler& scheduler_;
  Observer observer_;
  std::vector<CommonMessage> shown_;
  std::deque<CommonMessage> pending_;
  std::map<std::string, state::Scheduler::TimerId> removalTimers_;
  bool isShowing_ = false;
  // Last: its release steps use the members above.
  ViewLifeCycle life_{"MessageManager"};
};

using UpdateTask = std::function<QCoro::Task<void>()>;

class GlobalState {
 public:
  explicit GlobalState(state::Scheduler& scheduler);
  // The process's object, made on first access over the scheduler given
  // then.
  static GlobalState& instance(state::Scheduler* scheduler = nullptr);
  // The process's object when it was made, else none (the QML theme then
  // keeps holders of its own).
  static GlobalState* existing();

  // Replaced as a whole by every theme or text-scale build
  // (rebuildThemeCaches).
  AppThemeHolder themeHolder;
  MeasureCache measureCache;

  // The current navigator's message area, or none before the window.
  std::function<MessageManager*()> messageArea;
  // A message without a view context; empty texts and a missing message
  // area do nothing.
  void notifyMessage(std::string_view text, std::optional<MessageAction> action = std::nullopt);

  // Set once each; a second set or a read before the set fails.
  krav::Status setExpectedCoreDigest(std::string digest);
  krav::Result<std::string> expectedCoreDigest() const;
  krav::Status setPackageVersion(std::string version);
  krav::Result<std::string> packageVersion() const;

  bool isPreRelease = true;
  bool autoStartPending = true;
  // Milliseconds since the epoch at the start of the proxy; none while
  // stopped.
  std::optional<std::int64_t> startTime;
  std::optional<foundation::SetupState> lastSetupState;

  // The update loop: a chain of one-shot 1 s timers, each armed after the
  // round before has finished, so rounds never overlap. Given tasks replace
  // the list only while no timer is pending and no round runs.
  QCoro::Task<void> runUpdateLoop(std::optional<std::vector<UpdateTask>> tasks = std::nullopt);
  void cancelTicker();
  // Clears the start time, awaits the stop of the listeners, cancels the
  // loop.
  QCoro::Task<void> stopRunning(std::function<QCoro::Task<void>()> stopListener);

  const std::vector<UpdateTask>& updateTasks() const { return updateTasks_; }
  bool timerPending() const { return updateTimer_.has_value(); }
  bool roundRunning() const { return roundRunning_; }

 private:
  state::Scheduler& scheduler_;
  std::optional<std::string> expectedCoreDigest_;
  std::optional<std::string> packageVersion_;
  std::optional<state::Scheduler::TimerId> updateTimer_;
  std::vector<UpdateTask> updateTasks_;
  bool roundRunning_ = false;
  std::uint64_t generation_ = 0;  // moved by cancelTicker: a running round arms nothing
};

}  // namespace tarvix::widgets
