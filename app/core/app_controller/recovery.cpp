// The app controller's crash report, automatic recovery and restart.
#include "core/app_controller/app_controller.hpp"

#include "state/runtime.hpp"

#include <boost/json.hpp>
#include <fmt/format.h>

namespace tarvix::core {

namespace f = foundation;

// Logs what is known about the crash, then completes the waiting requests with nothing and queues
// a crash event. The time is taken before the waits below, so the uptime and the ages of the last
// actions count from the report's start, not from the end of the log collection.
QCoro::Task<void> AppController::reportCoreCrash(LaunchRef launch) {
  auto& scheduler = s_.core.scheduler();
  const auto now = scheduler.now();
  auto collect = s_.controller.launcher().collectCoreOutputTail(launch);
  std::vector<std::string> tail = co_await std::move(collect);
  // The helper may learn of its core's end a moment after the channel:
  // its log gets the exit code then.
  for (int i = 0; i < 3 && launch && launch->mode == "helper" && !launch->exitCode; ++i) {
    // At most three rounds, so 600 ms of waiting in all. The tail is collected again each round,
    // as it may have grown along with the exit code.
    co_await sleepFor(scheduler, 200ms);
    auto again = s_.controller.launcher().collectCoreOutputTail(launch);
    tail = co_await std::move(again);
  }

  std::string actions;
  for (const auto& a : s_.controller.connector().lastActions()) {
    // An action sent 1500 ms before the report appears as "-1.5s" after its method name.
    auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(now - a.sentAt).count();
    if (!actions.empty()) actions += ", ";
    actions += fmt::format("{} -{:.1f}s", a.method, static_cast<double>(ms) / 1000.0);
  }
  const std::string code = launch && launch->exitCode ? std::to_string(*launch->exitCode) : std::string("?");
  logger_.error(fmt::format("[E-CORE-01] core crash | launch={} uptime={} exitCode={} lastActions=[{}]",
                            launch ? launch->mode : std::string("none"), formatUptime(launch.get(), now), code,
                            actions));
  if (tail.empty()) {
    logger_.error("[E-CORE-02] core output tail: (empty)");
  } else {
    std::string text = fmt::format("[E-CORE-02] core output tail ({} lines)", tail.size());
    for (const auto& l : tail) text += "\n    " + l;
    logger_.error(text);
  }
  // The requests are released before the event is published, so nobody handling the crash still
  // waits for an answer of the dead core.
  s_.controller.connector().failPendingRequests();
  f::CoreEvent crash;
  crash.type = f::CoreEventType::crash;
  crash.data = f::Json(boost::json::value("socket done"));
  s_.controller.connector().bus().publish(std::move(crash));
}

// Starts the recovery once per lost connection: the status must be connected and is set to
// disconnected here at once, so a second crash event for the same end stops at the check.
void AppController::onCoreCrashEvent(const std::string& message) {
  if (exiting_) {
    logger_.info(fmt::format("[core] crash event ignored: app exiting (message={})", message));
    return;
  }
  const auto status = container_.read(state::coreStatusProvider);
  logger_.info(fmt::format("[core] crash event received | vpn={} coreStatus={} message={}", readIsStart(),
                           f::enumName(status), message));
  if (status != f::CoreStatus::connected) return;
  container_.notifier(state::coreStatusProvider).setState(f::CoreStatus::disconnected);
  if (s_.isForeground && s_.isForeground()) s_.core.notices.showMessage(message);
  detach(crashStop());
}

// Recovery begins only after the stop has finished. The controller may be destroyed during that
// wait, so the alive token is checked before any member is used again.
QCoro::Task<void> AppController::crashStop() {
  std::weak_ptr<bool> alive = alive_;
  auto stop = s_.controller.stopCore(false);
  co_await std::move(stop);
  if (alive.expired()) co_return;
  detach(autoRecoverCore("crash"));
}

// Restarts the core unless a recovery is running, the last one began less than kRecoveryGap ago or
// kRecoveryLimit attempts are used up. The start time and the count are stored before the restart,
// so a failed attempt counts as well.
QCoro::Task<void> AppController::autoRecoverCore(std::string reason, bool restoreStart) {
  if (exiting_ || recovering_) co_return;
  if (s_.controller.dataDirUnwritable()) {
    logger_.warn(fmt::format("[core] skip auto recover: data directory is not writable (reason={})", reason));
    co_return;
  }
  auto& scheduler = s_.core.scheduler();
  const auto now = scheduler.now();
  if (lastRecoveryAt_ && now - *lastRecoveryAt_ < kRecoveryGap) co_return;
  if (recoveryAttempts_ >= kRecoveryLimit) {
    logger_.warn(fmt::format("[E-RECOVER-02] 自动恢复已达上限(3)，停止重试 (reason={})", reason));
    co_return;
  }
  recovering_ = true;
  lastRecoveryAt_ = now;
  ++recoveryAttempts_;
  logger_.event("core", "auto recover",
                {{"attempt", std::to_string(recoveryAttempts_)},
                 {"reason", reason},
                 {"restoreStart", restoreStart ? "true" : "false"}});
  std::weak_ptr<bool> alive = alive_;
  auto restart = restartCore(restoreStart);
  krav::Status st = co_await std::move(restart);
  if (alive.expired()) co_return;
  // A success alone does not clear the count: doRestartCore also returns success when no
  // connection came about. Only a connected status sets the attempts back to 0; otherwise they go
  // on adding up to the limit.
  if (st) {
    if (container_.read(state::coreStatusProvider) == f::CoreStatus::connected) {
      recoveryAttempts_ = 0;
      logger_.info(fmt::format("[core] 自动恢复成功 (reason={})", reason));
    }
  } else {
    // The kind of failure is told from the message text, so the words "timed out" in
    // doRestartCore's watchdog error must stay in step with this search.
    const std::string type =
        st.error().Message().find("timed out") != std::string::npos ? "TimeoutException" : "Error";
    logger_.error(fmt::format("[E-RECOVER-01] 自动恢复失败 (type={}, reason={})", type, reason), st.error().Message());
  }
  recovering_ = false;
}

// Lets one restart run at a time. The first caller starts it and later callers wait on the same
// Completion, receiving the same status.
QCoro::Task<krav::Status> AppController::restartCore(bool restoreStart) {
  if (inFlightRestart_) {
    logger_.info(fmt::format("[core] restartCore joined in-flight restart (start={})", restoreStart));
    Completion<krav::Status> running = *inFlightRestart_;
    krav::Status st = co_await running;
    // The running restart may have been asked for without restoreStart, so a joined caller that
    // wants the start makes up for it here, unless it is already on.
    if (st && restoreStart && !readIsStart()) {
      auto start = updateStatus(true, true);
      co_await std::move(start);
    }
    co_return st;
  }
  Completion<krav::Status> done;
  inFlightRestart_ = done;
  std::weak_ptr<bool> alive = alive_;
  // The values are passed as parameters, not captured: the lambda object is gone after this
  // statement, while the coroutine's own copies last until it ends.
  detach([](AppController* self, std::weak_ptr<bool> a, bool restore, Completion<krav::Status> d) -> QCoro::Task<void> {
    auto run = self->doRestartCore(restore);
    krav::Status st = co_await std::move(run);
    // Cleared before the waiters are released, so a waiter that restarts again begins a new run
    // instead of joining a finished one. The sameAs check leaves a newer run's entry alone.
    if (!a.expired() && self->inFlightRestart_ && self->inFlightRestart_->sameAs(d)) self->inFlightRestart_.reset();
    d.complete(st);
  }(this, alive, restoreStart, done));
  krav::Status st = co_await done;
  co_return st;
}

// Stops, connects and initialises the core under a time limit, then brings back the running state
// or applies the profile. A pending profile application is cancelled first, since the end of this
// method does that work itself.
QCoro::Task<krav::Status> AppController::doRestartCore(bool restoreStart) {
  restarting_ = true;
  s_.controller.debouncer().cancel(f::FunctionTag::applyProfile);
  container_.notifier(state::coreStatusProvider).setState(f::CoreStatus::disconnected);

  // The steps run under the watchdog; a run past it is cancelled: its
  // remaining steps do not run and a core it started after all is stopped,
  // so a late restart cannot replace the core of a newer one.
  const std::uint64_t generation = ++restartGeneration_;
  std::weak_ptr<bool> alive = alive_;
  Completion<krav::Status> steps;
  detach([](AppController* self, std::weak_ptr<bool> a, std::uint64_t gen, Completion<krav::Status> out)
             -> QCoro::Task<void> {
    // The token is tested first, so self is not touched once the controller is gone.
    auto cancelled = [&] { return a.expired() || self->restartGeneration_ != gen; };
    auto stop = self->s_.controller.stopCore(true);
    co_await std::move(stop);
    if (cancelled()) co_return;
    auto connect = self->s_.controller.connectCore();
    co_await std::move(connect);
    if (a.expired()) co_return;
    LaunchRef started = self->s_.controller.launcher().launch();
    // Stops the core only while the launcher still holds the launch noted above; if another has
    // taken its place, nothing is done.
    auto stopStarted = [self, started]() -> QCoro::Task<void> {
      if (self->s_.controller.launcher().launch() != started) co_return;
      auto s = self->s_.controller.stopCore(false);
      co_await std::move(s);
    };
    if (cancelled()) {
      co_await stopStarted();
      co_return;
    }
    krav::Status st;
    // Without a connection the initialisation cannot succeed: the status
    // tells the caller how the restart ended.
    if (self->container_.read(state::coreStatusProvider) == f::CoreStatus::connected) {
      auto init = self->s_.controller.initCore();
      st = co_await std::move(init);
      if (a.expired()) co_return;
      if (cancelled()) {
        co_await stopStarted();
        co_return;
      }
    }
    // Cancelled runs return before this, so the Completion carries only the status of a run that
    // was still current.
    out.complete(st);
  }(this, alive, generation, steps));

  // Two layers: an empty finished means the watchdog ran out, while a filled one holds the status
  // of the steps, which may itself be an error.
  auto finished = co_await waitFor(steps, s_.core.scheduler(), restartWatchdog_);
  if (alive.expired()) co_return krav::Error::New("controller gone");
  if (!finished) {
    ++restartGeneration_;  // cancels the steps still running
    logger_.error("[core] restartCore timed out (shutdown/connect/init > 60s)");
    restarting_ = false;
    co_return krav::Error::New("TimeoutException: restartCore timed out after 60s");
  }
  restarting_ = false;
  if (!*finished) co_return *finished;

  // Reached on success of the steps, even without a connection. Starting covers both a requested
  // restore and a state that is already on; otherwise the profile is applied by force. Neither
  // outcome changes the returned status.
  if (restoreStart || readIsStart()) {
    auto start = updateStatus(true, true);
    co_await std::move(start);
  } else {
    auto apply = applyProfile(ApplyOptions{.force = true});
    co_await std::move(apply);
  }
  co_return krav::Status{};
}

}  // namespace tarvix::core
