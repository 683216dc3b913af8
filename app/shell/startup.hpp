// The start-up steps after the first frame: attach the controller, the
// panel's steps, then "attach": the banner, log trim and start-up log
// review, the tray, profile updates, the preferences check, the core's
// connection and initialisation and the initial start decision. A failed
// panel step is logged and the next runs; a failed "attach" shows the
// incomplete-start-up dialog and ends the sequence.
#pragma once

#include "common/result.hpp"
#include "core/coro.hpp"

#include "panel/sync.hpp"

#include <functional>
#include <optional>
#include <string>

namespace tarvix::foundation {
class AppLogger;
}

namespace tarvix::shell {

// The provider panel's steps, filled by the panel client; a stand-in
// until then.
class PanelSteps {
 public:
  virtual ~PanelSteps() = default;
  virtual QCoro::Task<krav::Status> checkBrandFingerprint() = 0;
  virtual void prepareKey() = 0;
  virtual void setDiscoveryFailureHandler(std::function<void()> handler) = 0;
  virtual QCoro::Task<krav::Status> discoverApiHost() = 0;
  virtual void startPanelSync() = 0;
};

// No panel in this build: every step succeeds and does nothing.
class PanelStandIn final : public PanelSteps {
 public:
  QCoro::Task<krav::Status> checkBrandFingerprint() override { co_return krav::Status{}; }
  void prepareKey() override {}
  void setDiscoveryFailureHandler(std::function<void()>) override {}
  QCoro::Task<krav::Status> discoverApiHost() override { co_return krav::Status{}; }
  void startPanelSync() override {}
};

// The panel client's steps: the brand check over the services it is given,
// the key and discovery settings from the panel environment, the failure
// dialog's hook, discovery waited for at most 5 s (it goes on behind), and
// the process's panel sync started (not awaited) 3 s after "attach".
class PanelClientSteps final : public PanelSteps {
 public:
  // The brand check's stores (none: the check is skipped).
  void setBrandServices(std::function<std::optional<panel::BrandServices>()> services) {
    brandServices_ = std::move(services);
  }
  QCoro::Task<krav::Status> checkBrandFingerprint() override;
  void prepareKey() override;
  void setDiscoveryFailureHandler(std::function<void()> handler) override;
  QCoro::Task<krav::Status> discoverApiHost() override;
  void startPanelSync() override;

 private:
  std::function<std::optional<panel::BrandServices>()> brandServices_;
};

// The steps the sequence runs, in its order. Each awaited step gives a
// Status; a failure of "attach"'s steps ends it.
struct StartupSteps {
  std::function<void()> attach;                       // the controller's attach
  std::function<void()> applyInitialWindowVisibility;
  std::function<bool()> mounted = [] { return true; };
  // The root navigator exists; without it the app cannot show anything
  // and ends (endWithoutNavigator: after the log's pending writes, exit 0).
  std::function<bool()> hasNavigator = [] { return true; };
  std::function<void()> endWithoutNavigator;
  std::function<void()> installFrameworkErrorHook;
  std::function<void()> trimAppLog;
  std::function<void()> reviewStartupLog;
  std::function<void()> updateTray;
  std::function<void()> autoUpdateProfilesOnce;
  std::function<void()> syncLaunchAtLogin;
  std::function<QCoro::Task<krav::Status>()> preferencesCheck;
  std::function<QCoro::Task<krav::Status>()> connectCore;
  std::function<QCoro::Task<krav::Status>()> initCore;
  std::function<QCoro::Task<krav::Status>()> initialStartDecision;
  std::function<void()> setInitProvider;
  std::function<void()> markInitialised;  // and the group refresh
  // After "attach" succeeded: start-up complete, timers, link listening.
  std::function<void()> onComplete;
  // The incomplete-start-up dialog (not awaited).
  std::function<void()> showStartupIncomplete;
  // 3 s after "attach": the start-up panel sync.
  std::function<void(std::function<void()>)> after3s;
  // Host discovery failed: offers the retry dialog.
  std::function<void()> onDiscoveryFailed;
};

// The toolkit's errors once start-up has attached: an in-app warning and
// an error line in the log file; nothing is shown, nothing rethrown.
void onFrameworkError(foundation::AppLogger& logger, const std::string& exception, const std::string& stack);

// Never throws; a step's exception counts as its failure.
QCoro::Task<krav::Status> runStartupStep(foundation::AppLogger& logger, std::string name,
                                         std::function<QCoro::Task<krav::Status>()> action);

// The whole sequence, once.
QCoro::Task<void> runStartupSequence(foundation::AppLogger& logger, PanelSteps& panel, StartupSteps steps);

}  // namespace tarvix::shell
