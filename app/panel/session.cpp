/*
 * Keeps the panel's cached answers and drives signing in and out. The user info is split on
 * writing, its token going to the secret store and the rest to the preferences, and joined again
 * on reading. Login reads that cache to set up the profile, so cacheUserInfo has to run before
 * onLoginSuccess. Both ways out share one teardown, and the token in memory is dropped only after
 * it has succeeded.
 */
#include "panel/session.hpp"

#include "foundation/helpers.hpp"
#include "foundation/json.hpp"
#include "foundation/logging.hpp"
#include "foundation/redact.hpp"
#include "state/secret_store.hpp"
#include "state/settings_notifiers.hpp"
#include "state/state.hpp"

#include <boost/json.hpp>

#include <cmath>
#include <cstdlib>

namespace tarvix::panel {

namespace json = boost::json;
namespace f = tarvix::foundation;

// Absent, empty, unparsable and non-object text all give nullopt, so a damaged entry counts as no
// cache rather than as an error.
std::optional<json::object> readApiCache(state::PreferencesStore& prefs, std::string_view key) {
  auto text = prefs.getString(key);
  if (!text || text->empty()) return std::nullopt;
  auto v = f::parseJson(*text);
  if (!v || !v->is_object()) return std::nullopt;
  return std::move(v->as_object());
}

krav::Status writeApiCache(state::PreferencesStore& prefs, std::string_view key, const json::object& value) {
  return prefs.setString(key, json::serialize(value));
}

// Works on a copy, and reads the token from the untouched answer before the copy is stripped. If
// the secret store fails, the cached text is left as it was.
krav::Status cacheUserInfo(state::PreferencesStore& prefs, state::SecretStore& secrets, const json::object& answer) {
  const std::optional<std::string> token = loginAnswerToken(answer);
  json::object stripped = answer;
  stripped.erase("token");
  if (auto data = stripped.find("data"); data != stripped.end()) {
    if (data->value().is_string()) {
      // A string here is dropped whole; an object loses just its two credential members and keeps
      // the rest.
      stripped.erase("data");
    } else if (data->value().is_object()) {
      data->value().as_object().erase("token");
      data->value().as_object().erase("auth_data");
    }
  }
  // The token first: a cache without it must never stand beside an old one.
  krav::Status secret = token ? secrets.write(kUserInfoTokenSecret, f::Secret(*token))
                              : secrets.remove(kUserInfoTokenSecret);
  if (!secret) return secret;
  return writeApiCache(prefs, kUserInfoKey, stripped);
}

krav::Result<std::optional<UserPlan>> readCachedUserInfo(state::PreferencesStore& prefs, state::SecretStore& secrets) {
  auto cached = readApiCache(prefs, kUserInfoKey);
  if (!cached) return std::optional<UserPlan>();
  auto plan = userPlanFromJson(*cached);
  if (!plan) return plan.error();
  // A token found in the cached text wins. Otherwise the secret store is asked, and a failed read
  // or an empty secret just leaves the plan without a token.
  if (!plan->token) {
    auto stored = secrets.read(kUserInfoTokenSecret);
    if (stored && *stored && !(*stored)->empty()) plan->token = (*stored)->reveal();
  }
  return std::optional<UserPlan>(std::move(*plan));
}

krav::Result<std::optional<PanelAppConfig>> readCachedAppConfig(state::PreferencesStore& prefs) {
  auto cached = readApiCache(prefs, kAppConfigKey);
  if (!cached) return std::optional<PanelAppConfig>();
  auto config = appConfigFromJson(*cached);
  if (!config) return config.error();
  return std::optional<PanelAppConfig>(std::move(*config));
}

krav::Status clearApiCache(state::PreferencesStore& prefs, state::SecretStore& secrets) {
  for (std::string_view key : kPanelCacheKeys) {
    // Stops at the first failure: later keys and the token then remain, and the caller gets the
    // error.
    if (auto st = prefs.remove(key); !st) return st;
  }
  return secrets.remove(kUserInfoTokenSecret);
}

// ---- The session ----

namespace {
// Not owned here; whoever sets it must reset it before the session is destroyed.
PanelSession* g_current = nullptr;
}

PanelSession* PanelSession::current() { return g_current; }
void PanelSession::setCurrent(PanelSession* session) { g_current = session; }

// Fails only when the cached user info cannot be read into a plan. No config, a failed decryption
// and a rejected document are logged and return success, so login goes on without a new profile.
QCoro::Task<krav::Status> PanelSession::loginProfileSetup() {
  auto plan = readCachedUserInfo(s_.prefs, s_.secrets);
  if (!plan) co_return plan.error();
  if (!*plan || !(*plan)->vorta || (*plan)->vorta->empty()) {
    f::appLog("[Login] No vorta config, skip profile setup");
    co_return krav::Status{};
  }
  std::optional<std::string> text = s_.decrypt ? s_.decrypt(*(*plan)->vorta) : std::nullopt;
  if (!text || f::trimText(*text).empty()) {
    f::appLog("[Login] Vorta config parse failed");
    co_return krav::Status{};
  }
  // The old profiles go only once the new document has been accepted and
  // written: a rejected one leaves the user's profiles as they were.
  const std::vector<std::int64_t> old = s_.profileIds ? s_.profileIds() : std::vector<std::int64_t>{};
  auto written = co_await s_.writeProfile(std::string(kLoginProfileLabel), std::move(*text));
  if (!written) {
    f::appLog("[Login] Profile setup failed (validateConfig rejected)",
              f::LogLevel::warning);
    co_return krav::Status{};
  }
  // The ids were collected before the write, so the new profile is not among those deleted.
  for (std::int64_t id : old) co_await s_.deleteProfile(id);
  // The new profile was written but not yet listed; this lists it and selects it.
  s_.saveProfileAndSelect(*written);
  f::appLog("[Login] Vorta profile applied: " + std::to_string(written->id));
  co_return krav::Status{};
}

QCoro::Task<krav::Status> PanelSession::onLoginSuccess(std::string token) {
  if (token.empty()) co_return krav::Error::New("no token");
  if (auto st = co_await loginProfileSetup(); !st) co_return st;
  // A failed store is only a warning: the user is signed in for this run, but the token is not
  // kept for the next.
  if (auto st = state::saveAuthToken(s_.secrets, token); !st)
    f::appLog("[Login] the token could not be stored: " + st.error().Message(), f::LogLevel::warning);
  // Last, so that whatever watches the provider finds the profile work already done.
  s_.container.notifier(state::authTokenProvider).setState(std::optional<std::string>(std::move(token)));
  co_return krav::Status{};
}

// The order matters: the connection stops before its profile is deleted, and the auth token goes
// last. A failure while clearing the cache returns early and leaves that token stored.
QCoro::Task<krav::Status> PanelSession::teardown() {
  if (s_.proxyRunning && s_.proxyRunning() && s_.stopRunning) co_await s_.stopRunning();
  if (s_.profileIds && s_.deleteProfile) {
    for (std::int64_t id : s_.profileIds()) co_await s_.deleteProfile(id);
  }
  if (auto st = clearApiCache(s_.prefs, s_.secrets); !st) co_return st;
  co_return state::clearAuthToken(s_.secrets);
}

void PanelSession::forgetToken() {
  s_.container.notifier(state::authTokenProvider).setState(std::optional<std::string>());
  if (s_.showConnectPage) s_.showConnectPage();
}

QCoro::Task<krav::Status> PanelSession::signOut() {
  // On failure the token in memory stays, so the app remains signed in and the user can try again.
  if (auto st = co_await teardown(); !st) co_return st;
  forgetToken();
  co_return krav::Status{};
}

QCoro::Task<krav::Status> PanelSession::logoutAndReset(std::function<bool()> mounted,
                                                       std::function<QCoro::Task<void>()> expiredDialog) {
  if (auto st = co_await teardown(); !st) co_return st;
  // Asked only after the teardown's awaits, since the page may have closed meanwhile. The dialog
  // is awaited before the token goes, so it is still up while the app counts as signed in.
  if (mounted && mounted() && expiredDialog) co_await expiredDialog();
  // Whatever became of the page: a token kept in memory would leave the
  // shell signed in with nothing behind it.
  forgetToken();
  co_return krav::Status{};
}

}  // namespace tarvix::panel
