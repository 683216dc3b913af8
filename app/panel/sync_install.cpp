// The panel sync over the app's stores, profiles and window.
#include "panel/sync_install.hpp"

#include "foundation/paths.hpp"
#include "panel/api_helper.hpp"
#include "panel/session.hpp"
#include "panel/status_dialog_qml.hpp"
#include "profiles/data_codec.hpp"
#include "profiles/profiles.hpp"

#include <QPointer>
#include <QQuickWindow>

#include <filesystem>

namespace tarvix::panel {

namespace fs = std::filesystem;

// Builds the services from the wiring, replaces any earlier sync and makes the new one current.
// The callbacks keep these raw pointers after `w` is gone, so the profiles and the codec must
// outlive the sync.
PanelSync& installPanelSync(SyncWiring w) {
  profiles::Profiles* profiles = &w.profiles;
  profiles::DataCodec* codec = &w.codec;
  // Turns null when the window is destroyed, which the dialog callback tests for.
  QPointer<QQuickWindow> window = w.window;
  SyncServices s{
      .container = w.container,
      .prefs = w.prefs,
      .secrets = w.secrets,
      .decrypt = [](std::string_view text) { return ApiHelper::instance().decryptWithApiKey(text); },
      .send = [](boost::json::object params,
                 std::chrono::milliseconds timeout) -> QCoro::Task<krav::Result<boost::json::object>> {
        PanelCall call{.action = "sync", .params = std::move(params), .label = "sync", .timeout = timeout};
        auto sending = callPanel(std::move(call));
        co_return co_await std::move(sending);
      },
      .profileUsable =
          [profiles, codec](const foundation::Profile& p) {
            auto path = profiles->profileFile(p, false);
            // With an error code, exists() reports a file system error as false instead of
            // throwing.
            std::error_code ec;
            return path && fs::exists(*path, ec) && codec->canReadProfileFile(*path);
          },
      .saveSyncedProfile = [profiles, guarded = w.guardedRun](std::string configuration,
                                                                bool underGuard) -> QCoro::Task<krav::Status> {
        // Saves directly when no guard is asked for or none was wired.
        if (!underGuard || !guarded) {
          auto saving = profiles->saveSyncedProfile(std::move(configuration));
          co_return co_await std::move(saving);
        }
        // The guarded run's own result is dropped, so the real status travels through this shared
        // value. It starts as an error, which stands if the guard never runs the task.
        auto outcome = std::make_shared<krav::Status>(krav::Error::New("the subscription was not saved"));
        std::function<QCoro::Task<krav::Status>()> task = [profiles, outcome,
                                                           configuration]() -> QCoro::Task<krav::Status> {
          // Passes a copy: the captured text is const in this lambda and stays whole should the
          // task be called again.
          auto saving = profiles->saveSyncedProfile(configuration);
          *outcome = co_await std::move(saving);
          // Returned to the guard as well, so that it learns of a failure.
          co_return *outcome;
        };
        auto running = guarded(std::move(task));
        (void)co_await std::move(running);
        co_return *outcome;
      },
      .attached = std::move(w.attached),
      .logoutAndReset = []() -> QCoro::Task<void> {
        // Looked up at each call, not at installation, so the session current at that moment is
        // the one signed out; with none, nothing happens.
        PanelSession* session = PanelSession::current();
        if (!session) co_return;
        // No page of its own to show the expired-login dialog on.
        std::function<bool()> mounted = [] { return false; };
        auto leaving = session->logoutAndReset(std::move(mounted), {});
        (void)co_await std::move(leaving);
      },
      .showStatusDialog = [window](SubscriptionStatus status, StatusRefresh refresh,
                                   std::function<void()> store) -> QCoro::Task<void> {
        // With the window gone this completes at once, and the waiting sync goes on as if the
        // dialog had closed.
        if (!window) co_return;
        auto showing = showSubscriptionStatusDialog(window.data(), status, std::move(refresh), std::move(store));
        co_await std::move(showing);
      },
  };
  static PanelSync* sync = nullptr;
  // Deleted before the new one is made: the destructor cancels a pending store timer and clears
  // the current pointer. References returned by earlier calls end here.
  delete sync;
  sync = new PanelSync(std::move(s));
  PanelSync::setCurrent(sync);
  return *sync;
}

BrandServices brandServicesOf(state::PreferencesStore& prefs, state::SecretStore& secrets,
                              database::AppDatabase* database, std::function<void()> forgetToken) {
  // Without a profiles folder the path is passed on empty. The logger is left at its null default.
  auto dir = foundation::AppPaths::instance().profilesDirPath();
  return BrandServices{.prefs = prefs,
                       .secrets = secrets,
                       .database = database,
                       .profilesDir = dir ? *dir : std::string(),
                       .fingerprint = buildBrandFingerprint(),
                       .forgetToken = std::move(forgetToken)};
}

}  // namespace tarvix::panel
