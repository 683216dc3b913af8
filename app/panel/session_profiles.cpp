// The session's profile operations over the app's profiles.
#include "panel/session.hpp"

#include "panel/api_helper.hpp"
#include "panel/auth_flow.hpp"
#include "panel/discovery.hpp"
#include "panel/store.hpp"
#include "profiles/profiles.hpp"
#include "state/settings_notifiers.hpp"
#include "state/state.hpp"

namespace tarvix::panel {

// The lambdas capture the container and the profiles by pointer, never s itself, because s is
// moved into the session afterwards. Both objects must outlive that session.
void bindProfiles(SessionServices& s, profiles::Profiles& profiles) {
  state::Container* c = &s.container;
  profiles::Profiles* p = &profiles;
  s.profileIds = [c] {
    std::vector<std::int64_t> ids;
    // Copies the ids out, so a caller can delete profiles while looping over the result.
    for (const auto& profile : c->read(state::profilesProvider)) ids.push_back(profile.id);
    return ids;
  };
  s.deleteProfile = [p](std::int64_t id) { return p->deleteProfile(id); };
  s.writeProfile = [p](std::string label, std::string text) -> QCoro::Task<krav::Result<foundation::Profile>> {
    auto fresh = profiles::newProfile({}, std::move(label));
    // A failure here returns before anything has been written.
    if (!fresh) co_return fresh.error();
    co_return co_await p->saveProfileFile(std::move(*fresh), std::move(text));
  };
  s.saveProfileAndSelect = [p](const foundation::Profile& profile) { p->saveProfileAndSelect(profile); };
}

PanelSession& installSignIn(SignInWiring w) {
  // The profile functions are still empty at this point; bindProfiles fills them in, and must do
  // so before s is moved away.
  SessionServices s{.container = w.container,
                    .prefs = w.prefs,
                    .secrets = w.secrets,
                    .decrypt = [](std::string_view text) { return ApiHelper::instance().decryptWithApiKey(text); },
                    .proxyRunning = std::move(w.proxyRunning),
                    .stopRunning = std::move(w.stopRunning),
                    .showConnectPage = std::move(w.showConnectPage)};
  bindProfiles(s, w.profiles);
  static PanelSession* session = nullptr;
  // A second call replaces the session; on the first the pointer is null and delete does nothing.
  delete session;
  session = new PanelSession(std::move(s));
  PanelSession::setCurrent(session);
  // A local copy of the static pointer, so the lambda below can capture it and stays tied to the
  // session made by this call.
  PanelSession* current = session;
  // The members of w are references, so these addresses are those of the app's own stores, not of
  // the parameter, and stay valid after the return for as long as the stores live.
  AuthFlow::setDefaultServices(AuthServices{
      .prefs = &w.prefs,
      .secrets = &w.secrets,
      .onLoginSuccess = [current](std::string token) { return current->onLoginSuccess(std::move(token)); },
      .ensureBaseUrl = []() { return PanelDiscovery::instance().ensureBaseUrl(); },
      .locale = [c = &w.container] { return c->read(state::appSettingProvider).locale; },
      .setLocale =
          [c = &w.container](std::optional<std::string> code) {
            // Changes the locale alone and hands back the other settings as they were; nullopt
            // clears the choice.
            c->notifier(state::appSettingProvider).updateState([&](foundation::AppSettingProps p) {
              p.locale = code;
              return p;
            });
          },
  });
  // The store's pages read the same caches. The panel sync and its
  // store-return watcher plug in through setStoreServices (panelSync,
  // armStoreReturn) once they exist.
  StoreServices store = storeServices();
  // Starts from the services already set, so members filled in elsewhere survive; only the two
  // stores are replaced.
  store.prefs = &w.prefs;
  store.secrets = &w.secrets;
  setStoreServices(std::move(store));
  return *session;
}

}  // namespace tarvix::panel
