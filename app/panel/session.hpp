// The panel login: the cached user info and app configuration, the token
// of a login answer, and the session (profile set-up at login, the token in
// the Secret Service and in authTokenProvider, sign-out and its teardown).
#pragma once

#include "common/result.hpp"
#include "foundation/profile.hpp"
#include "panel/user_info.hpp"

#include <boost/json/object.hpp>
#include <qcoro/qcorotask.h>

#include <array>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tarvix::state {
class Container;
class PreferencesStore;
class SecretStore;
}  // namespace tarvix::state

namespace tarvix::panel {

inline constexpr std::string_view kUserInfoKey = "api:user_info";
inline constexpr std::string_view kAppConfigKey = "api:app_config";
// The user info's token lives in the Secret Service, not in the cached text.
inline constexpr std::string_view kUserInfoTokenSecret = "api:user_info:token";
inline constexpr std::string_view kLoginProfileLabel = "kProxy";
// Cleared at sign-out, in this order.
inline constexpr std::array<std::string_view, 9> kPanelCacheKeys = {
    "api:user_info", "api:app_config", "api:alert",        "api:notice",        "api:invite",
    "api:shop",      "api:order_list", "api:order_detail", "api:payment_method"};

std::optional<boost::json::object> readApiCache(state::PreferencesStore& prefs, std::string_view key);
krav::Status writeApiCache(state::PreferencesStore& prefs, std::string_view key, const boost::json::object& value);
// The answer without its token goes to "api:user_info"; the token to the
// Secret Service (removed there when the answer has none).
krav::Status cacheUserInfo(state::PreferencesStore& prefs, state::SecretStore& secrets,
                           const boost::json::object& answer);
// None when absent; fails on a member of the wrong type. The token comes
// from the Secret Service.
krav::Result<std::optional<UserPlan>> readCachedUserInfo(state::PreferencesStore& prefs, state::SecretStore& secrets);
krav::Result<std::optional<PanelAppConfig>> readCachedAppConfig(state::PreferencesStore& prefs);
// Removes the nine panel cache keys and the user info's token.
krav::Status clearApiCache(state::PreferencesStore& prefs, state::SecretStore& secrets);

struct SessionServices {
  state::Container& container;
  state::PreferencesStore& prefs;
  state::SecretStore& secrets;
  // decryptWithApiKey.
  std::function<std::optional<std::string>(std::string_view)> decrypt;
  // The profiles in list order.
  std::function<std::vector<std::int64_t>()> profileIds;
  std::function<QCoro::Task<void>(std::int64_t)> deleteProfile;
  // A new profile with this label and document: checked by the core and
  // written, not yet listed. A failure leaves every profile as it was.
  std::function<QCoro::Task<krav::Result<foundation::Profile>>(std::string label, std::string text)> writeProfile;
  std::function<void(const foundation::Profile&)> saveProfileAndSelect;
  std::function<bool()> proxyRunning;
  std::function<QCoro::Task<void>()> stopRunning;
  // The next login starts on the connect page.
  std::function<void()> showConnectPage;
};

class PanelSession {
 public:
  explicit PanelSession(SessionServices s) : s_(std::move(s)) {}

  // The process-wide session the sign-in screens use (set by the app).
  static PanelSession* current();
  static void setCurrent(PanelSession* session);

  // Profile set-up, then the token stored and held (the root switches).
  // Fails (token not stored) only on an unexpected error.
  QCoro::Task<krav::Status> onLoginSuccess(std::string token);
  QCoro::Task<krav::Status> loginProfileSetup();
  QCoro::Task<krav::Status> signOut();
  // The panel no longer knows the user. `mounted` tells whether the asking
  // page is still shown; then `expiredDialog` runs and is awaited.
  QCoro::Task<krav::Status> logoutAndReset(std::function<bool()> mounted,
                                           std::function<QCoro::Task<void>()> expiredDialog);

 private:
  QCoro::Task<krav::Status> teardown();
  void forgetToken();
  SessionServices s_;
};

}  // namespace tarvix::panel

namespace tarvix::profiles {
class Profiles;
}
namespace tarvix::panel {
// The profile operations of the session over the app's profiles.
void bindProfiles(SessionServices& s, profiles::Profiles& profiles);
}  // namespace tarvix::panel

namespace tarvix::panel {
// What the app wires once at start-up: the process-wide session over the
// app's stores and profiles, and the services every AuthFlow the root
// makes starts with (discovery's base URL, the session's login).
struct SignInWiring {
  state::Container& container;
  state::PreferencesStore& prefs;
  state::SecretStore& secrets;
  profiles::Profiles& profiles;
  std::function<bool()> proxyRunning;
  std::function<QCoro::Task<void>()> stopRunning;
  std::function<void()> showConnectPage;
};
PanelSession& installSignIn(SignInWiring wiring);
}  // namespace tarvix::panel
