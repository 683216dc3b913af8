// The app controller: the one object through which the interface, the
// start-up steps and the background flows act on the core. It applies the
// current profile to the core (a fixed order of stages, one run at a time),
// starts and stops the proxy with its one-second update loop, refreshes the
// proxy groups and sends selections, and recovers from a core that ended
// without being asked to (crash report, automatic restarts within limits,
// the general restart with its 60 s watchdog).
#pragma once

#include "core/app_controller/qr_code.hpp"
#include "core/controller.hpp"
#include "core/coro.hpp"
#include "core/helper_install.hpp"
#include "core/http_proxy.hpp"
#include "core/services.hpp"
#include "foundation/channel.hpp"
#include "foundation/enums.hpp"
#include "foundation/helpers.hpp"
#include "foundation/profile.hpp"
#include "foundation/settings.hpp"
#include "profiles/landing.hpp"
#include "profiles/override_script.hpp"
#include "profiles/tun.hpp"

#include <boost/json/object.hpp>

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace tarvix::profiles {
class DataCodec;
class Profiles;
}  // namespace tarvix::profiles
namespace tarvix::widgets {
class GlobalState;
}

namespace tarvix::core {

using namespace std::chrono_literals;

struct AppControllerServices {
  CoreServices& core;
  CoreController& controller;
  profiles::DataCodec& codec;
  profiles::Profiles& profiles;
  widgets::GlobalState& global;
  // None: TUN cannot be authorised (no installer on this system).
  HelperInstaller* installer = nullptr;
  std::string defaultUA = "Tessarvind";
  // The provider panel's base-URL host (first of the DIRECT rules).
  std::function<std::string()> panelBaseHost;
  // Whether the window is in the foreground (crash messages show then).
  std::function<bool()> isForeground = [] { return true; };
  // Writes the app configuration to the preferences (the shell's).
  std::function<void(const foundation::Config&)> saveConfig;
  // A script-mode profile's script text and how it runs (the profiles').
  std::function<std::optional<std::string>(const foundation::Script&)> readScript;
  profiles::ScriptRunnerOptions scriptRunner;
};

struct ApplyOptions {
  bool force = false;
  bool silence = false;
  std::function<void()> onSetupSent;
};

class AppController {
 public:
  static constexpr auto kRestartWatchdog = 60s;
  static constexpr auto kRecoveryGap = 5s;
  static constexpr int kRecoveryLimit = 3;

  explicit AppController(AppControllerServices services);
  ~AppController();
  AppController(const AppController&) = delete;
  AppController& operator=(const AppController&) = delete;

  // ---- Flags ----
  void markAttached() { attached_ = true; }
  void markInitialised() { initialised_ = true; }
  bool attached() const { return attached_; }
  bool initialised() const { return initialised_; }
  // Set once by the exit flow; crash handling and recovery stop.
  void setExiting() { exiting_ = true; }
  bool isExiting() const { return exiting_; }
  bool isRestarting() const { return restarting_; }

  // ---- Guarded runs and small updaters ----

  // Runs the task; a failure is logged ("<title> ===> <error>, <stack>")
  // and shown (a short message when silent, else a dialog), both redacted
  // when they carry a URL, and never passed on. The loading flag of the
  // tag is on while it runs.
  QCoro::Task<bool> controllerSafeRun(std::function<QCoro::Task<krav::Status>()> task,
                                      std::optional<foundation::LoadingTag> loading, std::string title = "Tip",
                                      bool silent = false);
  foundation::Profile putProfile(const foundation::Profile& profile);
  void incrementCheckIpNum();
  std::int64_t incrementSortNum();
  void setCurrentPageLabel(foundation::PageLabel page);
  bool readIsStart() const;
  std::int64_t readMixedPort() const;
  std::optional<foundation::Profile> readCurrentProfile() const;
  foundation::Config readConfig() const;
  std::optional<std::string> readCurrentGroupName() const;
  std::vector<foundation::Group> readGroups() const;
  std::string readRealTestUrl(const std::optional<std::string>& groupTestUrl) const;
  // Replaces the entry of the same name; an unknown name changes nothing.
  void setProvider(const std::optional<foundation::ExternalProvider>& provider);
  // The configuration written once, 600 ms after the last call of a burst.
  void savePreferencesDebounced();

  // The profile's final core configuration (the preview's): an empty map
  // after its failure was shown as a message.
  QCoro::Task<boost::json::object> getProfileRealConfig(std::int64_t profileId);

  // ---- Adding profiles ----
  // Each closes what is open (popRoutes) once there is something to add,
  // shows the profiles page and adds under the guarded run titled
  // "Add Profile"; a new profile becomes current when none is. True when
  // one was added. A cancelled pick does nothing; a failed pick is a short
  // message.
  QCoro::Task<bool> addProfileFromUrl(std::string url, std::function<void()> popRoutes = {});
  // The file is read within the subscription download's size cap.
  QCoro::Task<bool> addProfileFromFile(foundation::OpenDialog dialog, std::function<void()> popRoutes = {});
  QCoro::Task<bool> addProfileFromQrCode(foundation::OpenDialog dialog, std::function<void()> popRoutes = {});
  // The URL held by the first QR code of the picked image; none when nothing
  // was picked; "Please upload a valid QR code" for anything else.
  krav::Result<std::optional<std::string>> pickQrCodeUrl(const foundation::OpenDialog& dialog,
                                                         const QrImageLimits& limits = {});
  // The id of the last profile a URL added (for the install-config log).
  std::int64_t lastAddedId() const { return lastAddedId_; }

  // ---- Profile application ----
  QCoro::Task<void> applyProfile(ApplyOptions options = {});
  void applyProfileDebounced();
  QCoro::Task<void> forceApplyProfileIfStarted();
  QCoro::Task<bool> needsSetupCheck();
  bool shouldRecoverAfterSetupFailure(const krav::Error& error) const;
  const std::string& setupStage() const { return setupStage_; }
  // Every stage entered, in order (for diagnostics and tests).
  const std::vector<std::string>& stageHistory() const { return stageHistory_; }

  // ---- Proxy start and stop ----
  QCoro::Task<void> updateStatus(bool isStart, bool isInit = false);
  QCoro::Task<void> startRunning();
  // An update-loop task whose failure (a throw) goes to the error reporter
  // instead of ending the loop's caller or the program.
  std::function<QCoro::Task<void>()> guardedTask(std::string name, std::function<QCoro::Task<void>()> task);

  // ---- Groups and selection ----
  // answer: a set-up's answer that carries the proxies, used instead of
  // asking the core again.
  QCoro::Task<void> updateGroups(std::optional<foundation::Json> answer = std::nullopt);
  void scheduleUpdateGroups();
  // Debounced per group: picks in two groups within 600 ms both reach
  // the core; in one group the last one wins.
  void scheduleChangeProxy(std::string group, std::string proxy);
  QCoro::Task<void> changeProxyAndReset(std::string group, std::string proxy);
  void updateCurrentSelectedMap(const std::string& group, const std::string& proxy);
  void updateCurrentGroupName(const std::optional<std::string>& name);
  void applyLandingToGlobalGroup();
  // The process-wide landing settings the injection reads and the store
  // they are kept in; the landing page changes the record in place.
  profiles::LandingSettings& landingSettings() { return landing_; }
  state::SecretStore& landingStore() { return s_.core.secrets; }

  // ---- Crashes, recovery and restart ----
  QCoro::Task<void> reportCoreCrash(LaunchRef launch);
  void onCoreCrashEvent(const std::string& message);
  QCoro::Task<void> autoRecoverCore(std::string reason, bool restoreStart = false);
  QCoro::Task<krav::Status> restartCore(bool restoreStart = false);
  int recoveryAttempts() const { return recoveryAttempts_; }
  // Tests shorten the watchdog below the steps' own bounded waits.
  void setRestartWatchdog(std::chrono::microseconds limit) { restartWatchdog_ = limit; }
  bool recovering() const { return recovering_; }

  // What the app's HTTP clients read; install it with CoreProxyFactory.
  std::shared_ptr<const CoreProxyState> proxyState() const { return proxyState_; }
  profiles::TunServices& tunServices() { return *tun_; }

 private:
  // proxies: the set-up's answer with the proxies, when it carried them.
  QCoro::Task<krav::Status> runSetupPipeline(std::function<void()> onSetupSent, bool* stoppedEarly,
                                             std::optional<foundation::Json>* proxies);
  QCoro::Task<krav::Status> applyWork(ApplyOptions options);
  QCoro::Task<void> handleSetupFailure(const krav::Error& error);
  QCoro::Task<krav::Status> updateExternalProviders();
  QCoro::Task<krav::Status> doRestartCore(bool restoreStart);
  QCoro::Task<void> crashStop();
  void enterStage(const char* stage);
  std::vector<std::function<QCoro::Task<void>()>> makeTicks();
  void reportLost(std::string_view area, const std::string& what);
  void reportPickFailure(const krav::Error& error);

  AppControllerServices s_;
  state::Container& container_;
  foundation::AppLogger& logger_;
  std::unique_ptr<profiles::TunServices> tun_;
  profiles::LandingSettings landing_;
  std::shared_ptr<CoreProxyState> proxyState_ = std::make_shared<CoreProxyState>();
  std::vector<state::ProviderSubscription> subs_;

  bool attached_ = false, initialised_ = false, exiting_ = false;
  std::int64_t lastAddedId_ = 0;
  std::string setupStage_;
  std::vector<std::string> stageHistory_;
  Completion<bool> lastRun_;  // runs of the pipeline go one after another

  std::map<std::string, state::Scheduler::TimerId> changeTimers_;

  bool restarting_ = false;
  std::optional<Completion<krav::Status>> inFlightRestart_;
  std::uint64_t restartGeneration_ = 0;
  std::chrono::microseconds restartWatchdog_ = kRestartWatchdog;
  bool recovering_ = false;
  int recoveryAttempts_ = 0;
  std::optional<std::chrono::microseconds> lastRecoveryAt_;
  std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
};

}  // namespace tarvix::core
