// The session's profile operations over the app's profiles.
#include "panel/session.hpp"
#include "profiles/profiles.hpp"
#include "state/settings_notifiers.hpp"
#include "state/state.hpp"

namespace tarvix::panel {

void bindProfiles(SessionServices& s, profiles::Profiles& profiles) {
  state::Container* c = &s.container;
  profiles::Profiles* p = &profiles;
  s.profileIds = [c] {
    std::vector<std::int64_t> ids;
    for (const auto& profile : c->read(state::profilesProvider)) ids.push_back(profile.id);
    return ids;
  };
  s.deleteProfile = [p](std::int64_t id) { return p->deleteProfile(id); };
  s.writeProfile = [p](std::string label, std::string text) -> QCoro::Task<krav::Result<foundation::Profile>> {
    auto fresh = profiles::newProfile({}, std::move(label));
    if (!fresh) co_return fresh.error();
    co_return co_await p->saveProfileFile(std::move(*fresh), std::move(text));
  };
  s.saveProfileAndSelect = [p](const foundation::Profile& profile) { p->saveProfileAndSelect(profile); };
}

}  // namespace tarvix::panel
