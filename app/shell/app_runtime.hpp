// Everything the app runs on after its window exists: the core controller
// and app controller, the system proxy, tray, window service, exit flow,
// network watchers, the live core settings update and the state
// listeners; and the start-up steps that drive them after the first frame.
#pragma once

#include "core/app_controller/app_controller.hpp"
#include "core/controller.hpp"
#include "core/helper_client.hpp"
#include "core/services.hpp"
#include "profiles/backup.hpp"
#include "profiles/data_codec.hpp"
#include "profiles/profiles.hpp"
#include "profiles/subscription.hpp"
#include "shell/app_window.hpp"
#include "shell/exit_flow.hpp"
#include "shell/network_detection.hpp"
#include "shell/network_watch.hpp"
#include "shell/startup.hpp"
#include "shell/system_proxy.hpp"
#include "shell/tray.hpp"

#include <QtNetwork/QNetworkAccessManager>
#include <QtQuick/QQuickWindow>

#include <memory>
#include <string>
#include <vector>

namespace tarvix::database {
class AppDatabase;
}
namespace tarvix::state {
class FilePreferences;
class SecretStore;
}  // namespace tarvix::state
namespace tarvix::widgets {
class GlobalState;
}

namespace tarvix::pages::actions {
class PageActions;
}

namespace tarvix::shell {

// The app's messages and message dialog: messages through the global
// state's message area (logged while there is none), dialogs as the QML
// message dialog on the root navigator.
class QmlNotices final : public core::Notices {
 public:
  QmlNotices(foundation::AppLogger& logger, widgets::GlobalState& global, QQuickWindow* window)
      : logger_(logger), global_(global), window_(window) {}
  void notifyMessage(std::string_view text) override;
  void showMessage(std::string_view text) override;
  void showMessageDialog(std::string_view title, std::string_view text) override;

 private:
  foundation::AppLogger& logger_;
  widgets::GlobalState& global_;
  QQuickWindow* window_;
};

// Shows the message dialog of the window's root navigator; true when
// confirmed, false for Cancel, the barrier or no navigator.
core::Completion<bool> showMessageDialog(QQuickWindow* window, const std::string& title, const std::string& text,
                                         bool cancelButton);

// Pushes settings changes to the running core, 600 ms after the last one.
class PageActionsHost;

class LiveCoreSettings {
 public:
  LiveCoreSettings(state::Container& container, core::CoreController& controller, core::AppController& app,
                   core::Notices& notices);
  void scheduleCoreConfigUpdate();
  QCoro::Task<void> pushCoreConfigUpdate();
  int pushes() const { return pushes_; }

 private:
  state::Container& container_;
  core::CoreController& controller_;
  core::AppController& app_;
  core::Notices& notices_;
  int pushes_ = 0;
  std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
};

struct AppRuntimeParts {
  std::function<void()> attachFrameworkHook;
  state::Container& container;
  state::Scheduler& scheduler;
  foundation::AppLogger& logger;
  state::FilePreferences& prefs;
  state::SecretStore& secrets;
  database::AppDatabase& database;
  widgets::GlobalState& global;
  QQuickWindow* window;
  std::string home;
};

class AppRuntime {
 public:
  explicit AppRuntime(AppRuntimeParts parts);
  ~AppRuntime();
  // After the first frame: the start-up sequence, once.
  void startAfterFirstFrame();
  QCoro::Task<void> exitApp();
  AppWindow& window() { return *appWindow_; }
  void resumeRendering() {
    if (renderPause_) renderPause_->resumeRendering();
  }
  core::AppController& app() { return *app_; }
  core::CoreController& core() { return *controller_; }
  profiles::Profiles& profiles() { return *profiles_; }

 private:
  void registerListeners();
  // The connections, requests and providers pages act through the page
  // actions over this runtime's controllers.
  void installConnectionsPages();
  void installProxiesPage();
  void installPanelHome();
  void openTestPage();
  // The profiles pages act through this runtime's controllers.
  void installProfilesPages();
  // The backup page's tasks over this runtime's stores.
  void installBackupPage();
  void applyLaunchAtLogin(bool wanted);
  QCoro::Task<krav::Status> preferencesCheck();
  QCoro::Task<krav::Status> initialStartDecision();
  void onLifecycle(Qt::ApplicationState state);
  QCoro::Task<void> autoUpdateProfilesOnce();
  void armAutoUpdateTimer();

  AppRuntimeParts p_;
  core::DeviceKeyHolder deviceKey_;
  QmlNotices notices_;
  core::CoreServices coreServices_;
  core::SystemctlServiceManager serviceManager_;
  std::unique_ptr<core::CoreController> controller_;
  std::unique_ptr<profiles::DataCodec> codec_;
  std::unique_ptr<profiles::QtHttpFetcher> fetcher_;
  std::unique_ptr<profiles::Profiles> profiles_;
  std::unique_ptr<core::AppController> app_;
  std::unique_ptr<pages::actions::PageActions> pageActions_;
  std::unique_ptr<DesktopProxyPlatform> proxyPlatform_;
  std::unique_ptr<SystemProxyControl> proxyControl_;
  std::unique_ptr<SystemProxyHost> proxyHost_;
  std::unique_ptr<RenderPauseController> renderPause_;
  std::unique_ptr<AppWindow> appWindow_;
  std::unique_ptr<AppTray> tray_;
  std::unique_ptr<TrayHost> trayHost_;
  std::unique_ptr<ExitFlow> exitFlow_;
  std::unique_ptr<TerminationWatch> termination_;
  std::unique_ptr<ConnectivityHandler> connectivity_;
  std::unique_ptr<ConnectivityListener> connectivityListener_;
  std::unique_ptr<QNetworkAccessManager> ipManager_;
  std::unique_ptr<NetworkDetection> detection_;
  std::unique_ptr<LiveCoreSettings> live_;
  std::unique_ptr<PageActionsHost> logsPageActions_;
  std::unique_ptr<class SettingsToolsHost> settingsTools_;
  std::unique_ptr<profiles::Backups> backups_;
  PanelClientSteps panel_;
  std::vector<state::ProviderSubscription> subs_;
  bool started_ = false;
  bool startupComplete_ = false;
  bool trayWarned_ = false;
  state::Scheduler::TimerId autoUpdateTimer_ = 0;
  std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
};

}  // namespace tarvix::shell
