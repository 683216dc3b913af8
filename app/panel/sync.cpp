/*
 * Runs the account sync as coroutines: the token goes out through request, readSyncAnswer judges
 * the reply, an accepted reply is cached as user info, and writeIfChanged may then save the
 * decrypted configuration into the profile. The plan's status is read back from that cache, not
 * from the reply, so caching has to come before any status check. Page, resume, store-return and
 * start-up runs share these steps but differ in their order and in how a failure surfaces. A run
 * can still be suspended when its PanelSync is destroyed, which is what the weak copies of alive_
 * detect.
 */
#include "panel/sync.hpp"

#include "core/coro.hpp"
#include "foundation/helpers.hpp"
#include "foundation/logging.hpp"
#include "panel/session.hpp"
#include "state/settings_notifiers.hpp"
#include "state/state.hpp"

#include <boost/json.hpp>

#include <exception>

namespace tarvix::panel {

namespace json = boost::json;
namespace f = tarvix::foundation;

namespace {
// Not owned here; the destructor clears it, so current() does not hand out a destroyed sync.
PanelSync* g_currentSync = nullptr;
bool g_statusDialogOpen = false;

// Clears the flag when the dialog's wait ends, however it ends.
struct DialogFlag {
  DialogFlag() { g_statusDialogOpen = true; }
  ~DialogFlag() { g_statusDialogOpen = false; }
};
}  // namespace

PanelSync* PanelSync::current() { return g_currentSync; }
void PanelSync::setCurrent(PanelSync* sync) { g_currentSync = sync; }
bool PanelSync::statusDialogOpen() { return g_statusDialogOpen; }

PanelSync::~PanelSync() {
  if (storeTimer_ != 0) s_.container.scheduler().cancelTimer(storeTimer_);
  // Only its own registration is cleared, so destroying one sync leaves another that is current in
  // place.
  if (g_currentSync == this) g_currentSync = nullptr;
}

std::optional<UserPlan> PanelSync::cachedPlan() {
  auto plan = readCachedUserInfo(s_.prefs, s_.secrets);
  if (!plan) return std::nullopt;
  return *plan;
}

SubscriptionStatus PanelSync::currentStatus() { return planStatusOf(cachedPlan()); }

std::optional<std::string> PanelSync::token() {
  auto plan = cachedPlan();
  if (!plan || !plan->token || plan->token->empty()) return std::nullopt;
  return plan->token;
}

// The token is taken by value because the coroutine may outlive the caller's string. The same
// bound goes to the sender and to waitFor; an empty result from waitFor means the time ran out and
// becomes an error like any other.
QCoro::Task<krav::Result<json::object>> PanelSync::request(std::string token, std::chrono::milliseconds timeout) {
  if (!s_.send) co_return krav::Error::New("no panel client");
  json::object params{{"token", token}, {"safeVersion", "3.0"}};
  // The whole request within the routine's bound, on the app's clock.
  auto sent = core::completionOf(s_.send(std::move(params), timeout));
  auto answer = co_await core::waitFor(sent, s_.container.scheduler(), timeout);
  if (!answer) co_return krav::Error::New("sync timed out");
  co_return std::move(*answer);
}

// Gives false, not an error, when there is nothing to write or it cannot be decrypted; an error
// means the save itself failed or has no writer. Callers must keep `answer` alive until the task
// ends, since it is held by reference.
QCoro::Task<krav::Result<bool>> PanelSync::writeIfChanged(const SyncAnswer& answer, bool force, bool guarded) {
  if (!answer.configsNodes || answer.configsNodes->empty() || !answer.vorta) co_return false;
  // A set `nodes` also proves that s_.decrypt is set, which the second decryption below relies on
  // without asking again.
  const std::optional<std::string> nodes = s_.decrypt ? s_.decrypt(*answer.configsNodes) : std::nullopt;
  if (!nodes) co_return false;
  const auto& list = s_.container.read(state::profilesProvider);
  // Only the first profile in the list is judged; with no profile, or no way to check it, it
  // counts as not usable.
  const bool usable = !list.empty() && s_.profileUsable && s_.profileUsable(list.front());
  if (!shouldWriteProfile(*nodes, s_.prefs.getString(kSyncedNodesKey), force, usable)) co_return false;
  std::optional<std::string> configuration = s_.decrypt(*answer.vorta);
  if (!configuration || f::trimText(*configuration).empty()) co_return false;
  if (!s_.saveSyncedProfile) co_return krav::Error::New("no profile writer");
  auto saving = s_.saveSyncedProfile(std::move(*configuration), guarded);
  krav::Status st = co_await std::move(saving);
  if (!st) co_return st.error();
  // Only a list that reached the profile counts as written.
  (void)s_.prefs.setString(kSyncedNodesKey, nodesDigest(*nodes));
  // Still true when the digest could not be stored, because the profile itself was saved.
  co_return true;
}

QCoro::Task<void> PanelSync::showDialog(SubscriptionStatus status, StatusRefresh refresh,
                                        std::function<void()> store) {
  // Nothing suspends between this test and raising the flag, so two runs cannot both get past it.
  if (!s_.showStatusDialog || g_statusDialogOpen) co_return;
  // Must come after the test above: raised earlier it would block its own dialog, and the early
  // return would clear the flag of a dialog another run has open.
  DialogFlag open;
  try {
    auto shown = s_.showStatusDialog(status, std::move(refresh), std::move(store));
    co_await std::move(shown);
  } catch (const std::exception& e) {
    // The exception stops here, so a dialog that fails does not keep syncNow from going on to the
    // profile write.
    f::appLog(std::string("[sync] status dialog: ") + e.what(), f::LogLevel::warning);
  }
}

QCoro::Task<SyncOutcome> PanelSync::syncNow(bool silent, bool statusDialog, std::function<void()> store) {
  std::weak_ptr<bool> alive = alive_;
  SyncOutcome out;
  // Only silent calls give way to a running sync; a manual one goes ahead beside it.
  if (inProgress_ && silent) {
    out.kind = SyncOutcome::Kind::skipped;
    out.plan = cachedPlan();
    out.status = planStatusOf(out.plan);
    co_return out;
  }
  // The page's sync alone also takes the older "token" record's token; and
  // there only an absent one counts as none.
  std::optional<std::string> tk;
  if (auto plan = cachedPlan(); plan && plan->token) tk = plan->token;
  if (!tk) {
    if (auto legacy = readApiCache(s_.prefs, kLegacyTokenKey))
      if (auto it = legacy->find("token"); it != legacy->end() && it->value().is_string())
        tk = std::string(it->value().as_string());
  }
  if (!tk) {
    out.kind = SyncOutcome::Kind::noToken;
    out.plan = cachedPlan();
    out.status = planStatusOf(out.plan);
    co_return out;
  }
  inProgress_ = true;
  try {
    auto sending = request(*tk, kPageSyncTimeout);
    auto answer = co_await std::move(sending);
    // After a suspension the object may be gone, so the run leaves without touching a member; the
    // outcome then carries no plan.
    if (alive.expired()) co_return out;
    if (!answer) {
      out.kind = SyncOutcome::Kind::failed;
      out.message = answer.error().Message();
    } else {
      const SyncAnswer a = readSyncAnswer(*answer);
      if (a.ok) {
        // Thrown so that a failed cache write ends in the handler below as `failed`, before the
        // kind is set to synced.
        if (auto st = cacheUserInfo(s_.prefs, s_.secrets, *answer); !st) throw std::runtime_error(st.error().Message());
        out.kind = SyncOutcome::Kind::synced;
        const auto status = currentStatus();
        if (statusDialog && status != SubscriptionStatus::active && !g_statusDialogOpen) {
          // The dialog's refresh is itself a silent syncNow, which would be skipped while this
          // flag is up.
          inProgress_ = false;
          auto showing = showDialog(status, [this, alive]() -> QCoro::Task<SubscriptionStatus> {
            // The dialog can outlive the sync, so its refresh checks before it uses `this`.
            if (alive.expired()) co_return SubscriptionStatus::noPlan;
            auto refreshing = refreshPlanStatus();
            co_return co_await std::move(refreshing);
          }, std::move(store));
          co_await std::move(showing);
          if (alive.expired()) co_return out;
        }
        // Not forced, and guarded. A failed write leaves the kind at synced with `wrote` false.
        auto writing = writeIfChanged(a, false, true);
        auto wrote = co_await std::move(writing);
        if (alive.expired()) co_return out;
        // The guarded run has shown a failed write already.
        out.wrote = wrote && *wrote;
      } else if (isUserInfoError(a)) {
        out.kind = SyncOutcome::Kind::signedOut;
        if (s_.logoutAndReset) {
          auto leaving = s_.logoutAndReset();
          co_await std::move(leaving);
          if (alive.expired()) co_return out;
        }
      } else {
        out.kind = SyncOutcome::Kind::refused;
        out.message = a.msg.value_or(std::string());
      }
    }
  } catch (const std::exception& e) {
    // Replaces a kind set earlier: an exception after the caching step turns synced into failed.
    out.kind = SyncOutcome::Kind::failed;
    out.message = e.what();
  }
  inProgress_ = false;
  // Read only now, so that the plan reflects what the dialog's refresh or a sign-out did to the
  // cache.
  out.plan = cachedPlan();
  out.status = planStatusOf(out.plan);
  co_return out;
}

// Asks for no dialog, since it is called from one. If another sync is running this one is skipped,
// and the status comes from the cache as it stands.
QCoro::Task<SubscriptionStatus> PanelSync::refreshPlanStatus() {
  auto syncing = syncNow(true, false);
  co_await std::move(syncing);
  co_return currentStatus();
}

// A failed request, a refused answer or a failed caching all fall through to the status already
// cached.
QCoro::Task<SubscriptionStatus> PanelSync::refreshStatusOnly() {
  if (auto tk = token()) {
    auto sending = request(*tk, kBackgroundSyncTimeout);
    auto answer = co_await std::move(sending);
    if (answer && readSyncAnswer(*answer).ok) (void)cacheUserInfo(s_.prefs, s_.secrets, *answer);
  }
  co_return currentStatus();
}

// Neither reads nor raises inProgress_, so it can run beside a page's sync.
QCoro::Task<bool> PanelSync::panelSyncNow(bool force) {
  auto tk = token();
  if (!tk) co_return false;
  try {
    auto sending = request(*tk, kBackgroundSyncTimeout);
    auto answer = co_await std::move(sending);
    if (!answer) co_return false;
    const SyncAnswer a = readSyncAnswer(*answer);
    if (!a.ok) co_return false;
    if (auto st = cacheUserInfo(s_.prefs, s_.secrets, *answer); !st) co_return false;
    auto writing = writeIfChanged(a, force, false);
    auto wrote = co_await std::move(writing);
    // Tells whether the write failed, not whether one took place: an unchanged node list gives a
    // false `wrote` without an error, and the result is true.
    co_return wrote.ok();
  } catch (const std::exception&) {
    co_return false;
  }
}

QCoro::Task<void> PanelSync::resumeSync() {
  // An unset `attached` counts as attached.
  if (s_.attached && !s_.attached()) co_return;
  auto tk = token();
  if (!tk) co_return;
  try {
    auto sending = request(*tk, kBackgroundSyncTimeout);
    auto answer = co_await std::move(sending);
    if (!answer) co_return;
    const SyncAnswer a = readSyncAnswer(*answer);
    if (!a.ok) co_return;
    if (auto st = cacheUserInfo(s_.prefs, s_.secrets, *answer); !st) co_return;
    auto writing = writeIfChanged(a, false, false);
    (void)co_await std::move(writing);
  } catch (const std::exception&) {
  }
}

bool PanelSync::onResumed() {
  // Comes before the gap check, so an armed store return fires even when the resume sync is held
  // back.
  if (storeTimer_ != 0) fireStoreReturn();
  const auto now = s_.container.scheduler().now();
  // Whole seconds since the last one greater than 29.
  if (lastResume_ && std::chrono::duration_cast<std::chrono::seconds>(now - *lastResume_) < kResumeSyncGap)
    return false;
  // Marks the start, not a success: a resume sync that fails still holds back the next. By the
  // whole-second cast, 29.9 s counts as 29 and is refused, while 30.0 s passes.
  lastResume_ = now;
  core::detach(resumeSync());
  return true;
}

void PanelSync::armStoreReturn() {
  auto& scheduler = s_.container.scheduler();
  if (storeTimer_ != 0) scheduler.cancelTimer(storeTimer_);
  std::weak_ptr<bool> alive = alive_;
  storeTimer_ = scheduler.startTimer(kStoreReturnWait, [this, alive] {
    if (alive.expired()) return;
    // The timer has already run, so its id is cleared to keep fireStoreReturn from cancelling it.
    storeTimer_ = 0;
    fireStoreReturn();
  });
}

void PanelSync::fireStoreReturn() {
  // When the app's return comes before the time-out, this drops the timer, so one arming gives one
  // sync.
  if (storeTimer_ != 0) s_.container.scheduler().cancelTimer(storeTimer_);
  storeTimer_ = 0;
  std::weak_ptr<bool> alive = alive_;
  // `self` and `alive` are parameters, not captures: parameters are copied into the coroutine's
  // frame, while captures would go with the temporary lambda at the end of this statement.
  core::detach([](PanelSync* self, std::weak_ptr<bool> alive) -> QCoro::Task<void> {
    auto syncing = self->panelSyncNow(false);
    const bool ok = co_await std::move(syncing);
    if (ok && !alive.expired()) self->raiseDataRefreshed();
  }(this, alive));
}

void PanelSync::raiseDataRefreshed() {
  if (dataRefreshed_) return;
  // Raised before the listeners run, so a listener that lowers it leaves it lowered.
  dataRefreshed_ = true;
  for (const auto& l : refreshListeners_) l();
}

// Unlike syncNow it writes the profile first and opens the dialog last. Failures are thrown to the
// handler at the end, which only logs them.
QCoro::Task<void> PanelSync::startupSync() {
  std::weak_ptr<bool> alive = alive_;
  auto tk = token();
  if (!tk) co_return;
  try {
    auto sending = request(*tk, kBackgroundSyncTimeout);
    auto answer = co_await std::move(sending);
    if (alive.expired()) co_return;
    if (!answer) throw std::runtime_error(answer.error().Message());
    const SyncAnswer a = readSyncAnswer(*answer);
    if (!a.ok) {
      // The status and message only: the answer carries the token.
      f::appLog("[STARTUP] appsync status≠1: " + a.msg.value_or("null") + " (status " + std::to_string(a.status) +
                ")");
      co_return;
    }
    if (auto st = cacheUserInfo(s_.prefs, s_.secrets, *answer); !st) throw std::runtime_error(st.error().Message());
    f::appLog("[STARTUP] appsync OK — plan/traffic refreshed");
    auto writing = writeIfChanged(a, false, false);
    auto wrote = co_await std::move(writing);
    if (alive.expired()) co_return;
    // A failed write therefore also means no status dialog in this run.
    if (!wrote) throw std::runtime_error(wrote.error().Message());
    const auto status = currentStatus();
    if (status == SubscriptionStatus::active) co_return;
    auto showing = showDialog(status, [this, alive]() -> QCoro::Task<SubscriptionStatus> {
      if (alive.expired()) co_return SubscriptionStatus::noPlan;
      auto refreshing = refreshStatusOnStartup();
      co_return co_await std::move(refreshing);
    }, {});
    co_await std::move(showing);
  } catch (const std::exception& e) {
    f::appLog(std::string("[STARTUP] appsync failed (non-fatal): ") + e.what());
  }
}

// Only caches the answer and logs how it went; the profile is not written from here.
QCoro::Task<SubscriptionStatus> PanelSync::refreshStatusOnStartup() {
  if (auto tk = token()) {
    auto sending = request(*tk, kBackgroundSyncTimeout);
    auto answer = co_await std::move(sending);
    if (!answer) {
      f::appLog("[STARTUP] onRefresh sync failed: " + answer.error().Message());
    } else {
      const SyncAnswer a = readSyncAnswer(*answer);
      f::appLog("[STARTUP] onRefresh sync result: status " + std::to_string(a.status) + ", msg " +
                a.msg.value_or("null"));
      if (a.ok) (void)cacheUserInfo(s_.prefs, s_.secrets, *answer);
    }
  }
  co_return currentStatus();
}

std::optional<SyncToast> toastFor(const SyncOutcome& o, bool silent) {
  if (silent) return std::nullopt;
  switch (o.kind) {
    case SyncOutcome::Kind::synced: return SyncToast{"panelSyncSuccess", {}, false};
    case SyncOutcome::Kind::refused:
      // A refusal with a text shows that text under an empty key; one without falls back to the
      // general message key.
      if (o.message.empty()) return SyncToast{"panelRefreshFailed", {}, true};
      return SyncToast{{}, o.message, true};
    // The outcome's own message, such as an exception's text, is not passed on to the toast.
    case SyncOutcome::Kind::failed: return SyncToast{"panelNetworkError", {}, true};
    case SyncOutcome::Kind::noToken:
    case SyncOutcome::Kind::skipped:
    case SyncOutcome::Kind::signedOut: return std::nullopt;
  }
  // Reached only if `kind` holds a value outside the enumerators.
  return std::nullopt;
}

}  // namespace tarvix::panel
