// The panel sync: the "sync" action with the account's token, the answer
// cached as the account's user info, and, when its node list differs from
// the one last written, the account's core configuration written into the
// subscription profile (the first, or a new "kProxy") and applied. The
// routines differ in time-out, in what they show and in whether they may
// write; the plan status dialog opens at most once at a time.
//
// The app has one PanelSync (installPanelSync); its entry points:
//   syncNow(silent)      the account and connect pages' sync (15 s)
//   panelSyncNow(force)  the node list's sync button (10 s, no UI)
//   onResumed()          the app came to the foreground (once per 30 s)
//   armStoreReturn()     the browser store was opened (sync on return,
//                        at the latest after 180 s)
//   startupSync()        3 s after start-up
#pragma once

#include "common/result.hpp"
#include "panel/plan_status.hpp"
#include "panel/user_info.hpp"

#include <boost/json/object.hpp>
#include <qcoro/qcorotask.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tarvix::state {
class Container;
class PreferencesStore;
class SecretStore;
}  // namespace tarvix::state
namespace tarvix::foundation {
struct Profile;
class AppLogger;
}  // namespace tarvix::foundation

namespace tarvix::panel {

using namespace std::chrono_literals;

// The digest of the node list last written into the profile (a mend: the
// cached user info's list was taken before the write, so a failed write
// was never tried again).
inline constexpr std::string_view kSyncedNodesKey = "sync:written_nodes";
// An older record {"token": ...} the page's sync falls back to.
inline constexpr std::string_view kLegacyTokenKey = "token";

inline constexpr auto kPageSyncTimeout = 15s;
inline constexpr auto kBackgroundSyncTimeout = 10s;
inline constexpr auto kResumeSyncGap = 30s;
inline constexpr auto kStoreReturnWait = 180s;

// The subscription status dialog: shown with a status, a refresh that
// gives the new status and the store its "Visit Store" opens (none: the
// panel's store, PanelRoutes.openStore); completes when it closed.
using StatusRefresh = std::function<QCoro::Task<SubscriptionStatus>()>;
using StatusDialog =
    std::function<QCoro::Task<void>(SubscriptionStatus status, StatusRefresh refresh, std::function<void()> store)>;

struct SyncServices {
  state::Container& container;
  state::PreferencesStore& prefs;
  state::SecretStore& secrets;
  // decryptWithApiKey.
  std::function<std::optional<std::string>(std::string_view)> decrypt;
  // "sync" with these parameters through the panel client, decoded.
  std::function<QCoro::Task<krav::Result<boost::json::object>>(boost::json::object params,
                                                               std::chrono::milliseconds timeout)>
      send;
  // The profile's file exists and opens on this device.
  std::function<bool(const foundation::Profile&)> profileUsable;
  // Profiles::saveSyncedProfile; `guarded`: under the controller's guarded
  // run titled "Sync Subscription", which shows a failure.
  std::function<QCoro::Task<krav::Status>(std::string configuration, bool guarded)> saveSyncedProfile;
  // The start-up step "attach" has run (resume syncs wait for it).
  std::function<bool()> attached = [] { return true; };
  // The panel no longer knows the user ("User information error").
  std::function<QCoro::Task<void>()> logoutAndReset;
  // None: no dialog can be shown (no window).
  StatusDialog showStatusDialog;
};

// How a page's sync ended.
struct SyncOutcome {
  enum class Kind { noToken, skipped, synced, refused, signedOut, failed };
  Kind kind = Kind::failed;
  std::string message;  // refused: the panel's "msg" (may be empty)
  bool wrote = false;
  std::optional<UserPlan> plan;  // the cached plan afterwards
  SubscriptionStatus status = SubscriptionStatus::noPlan;
};

class PanelSync {
 public:
  explicit PanelSync(SyncServices s) : s_(std::move(s)) {}
  ~PanelSync();
  PanelSync(const PanelSync&) = delete;
  PanelSync& operator=(const PanelSync&) = delete;

  // The process-wide sync (set by installPanelSync).
  static PanelSync* current();
  static void setCurrent(PanelSync* sync);

  // ---- The pages ----
  // The account page's sync: skipped while one runs unless manual
  // (silent = false); status 0 "User information error" signs out; with
  // `statusDialog`, a plan that is not active opens the status dialog
  // (once at a time, "Visit Store" running `store`) before the profile is
  // written. The page shows the toasts from the outcome (toastFor).
  QCoro::Task<SyncOutcome> syncNow(bool silent, bool statusDialog = true, std::function<void()> store = {});
  bool syncInProgress() const { return inProgress_; }
  // The status dialog's refresh on the account page: a silent sync, then
  // the plan's status.
  QCoro::Task<SubscriptionStatus> refreshPlanStatus();
  // The status dialog's refresh on the connect page: the answer is only
  // cached; nothing is written.
  QCoro::Task<SubscriptionStatus> refreshStatusOnly();

  // ---- Background ----
  // True on status 1 unless the profile write failed.
  QCoro::Task<bool> panelSyncNow(bool force = false);
  // After "attach" only; every failure is swallowed.
  QCoro::Task<void> resumeSync();
  // The app was resumed: a resume sync unless one started less than 30 s
  // ago; and the store-return watcher fires. True when a resume sync began.
  bool onResumed();
  // The store was opened in the browser: a sync when the app comes back,
  // at the latest after 180 s (arming again restarts the wait).
  void armStoreReturn();
  bool storeReturnArmed() const { return storeTimer_ != 0; }

  // ---- Start-up ----
  QCoro::Task<void> startupSync();
  QCoro::Task<SubscriptionStatus> refreshStatusOnStartup();

  // ---- Shared ----
  SubscriptionStatus currentStatus();
  std::optional<UserPlan> cachedPlan();
  static bool statusDialogOpen();
  // Raised after a store-return sync (and by the account page's store
  // flow); its listener (the account page) lowers it and syncs silently.
  // Raising it while raised tells nobody.
  bool dataRefreshed() const { return dataRefreshed_; }
  void raiseDataRefreshed();
  void lowerDataRefreshed() { dataRefreshed_ = false; }
  void onDataRefreshed(std::function<void()> listener) { refreshListeners_.push_back(std::move(listener)); }

 private:
  std::optional<std::string> token();
  QCoro::Task<krav::Result<boost::json::object>> request(std::string token, std::chrono::milliseconds timeout);
  // The answer rule on status 1 after caching: the profile write.
  // Gives whether a profile was written.
  QCoro::Task<krav::Result<bool>> writeIfChanged(const SyncAnswer& answer, bool force, bool guarded);
  QCoro::Task<void> showDialog(SubscriptionStatus status, StatusRefresh refresh, std::function<void()> store);
  void fireStoreReturn();

  SyncServices s_;
  bool inProgress_ = false;
  bool dataRefreshed_ = false;
  std::vector<std::function<void()>> refreshListeners_;
  std::optional<std::chrono::microseconds> lastResume_;
  std::uint64_t storeTimer_ = 0;
  std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
};

// The toast a page shows for its sync's outcome (none for silent syncs):
// "Data synced", the panel's message or "Refresh failed", "Network error,
// please try again later".
struct SyncToast {
  std::string key;      // the message key (empty: the panel's own text)
  std::string message;  // the panel's text when key is empty
  bool error = false;
};
std::optional<SyncToast> toastFor(const SyncOutcome& outcome, bool silent);

}  // namespace tarvix::panel

namespace tarvix::profiles {
class Profiles;
}
namespace tarvix::database {
class AppDatabase;
}
namespace tarvix::panel {

// The start-up brand check: a changed fingerprint wipes the panel's
// caches, the token, the database rows and the profiles folder.
struct BrandServices {
  state::PreferencesStore& prefs;
  state::SecretStore& secrets;
  database::AppDatabase* database = nullptr;
  std::string profilesDir;
  std::string fingerprint;
  // Where the cleanup's failures go (none: the process's logger).
  foundation::AppLogger* logger = nullptr;
  // After the token went: the shell signs out (the root shows sign-in).
  std::function<void()> forgetToken;
};
inline constexpr std::string_view kBrandFingerprintKey = "brand_fingerprint";
inline constexpr std::string_view kVortaConfigKey = "vorta_config";
// SHA-256 in lowercase hex of "<display name>:<16 hex digits>".
std::string brandFingerprint(std::string_view displayName, std::string_view buildConstant);
// The build's fingerprint (the build constant is a CMake setting).
std::string buildBrandFingerprint();
// A failed cleanup step is logged (E-INIT-02) and the next one runs; the
// old fingerprint then stays and the next start cleans again. The step
// itself succeeds.
QCoro::Task<krav::Status> checkBrandFingerprint(BrandServices s);

}  // namespace tarvix::panel
