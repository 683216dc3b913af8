/*
 * Derives the app's combined states from smaller providers, each build function reading its inputs
 * through ref.watch and a select that narrows them to what is needed. The selected id and the
 * profile list give a profile, whose script id leads to the script, and both feed the set-up state
 * together with the added rules and the DNS settings. The port override and the configured port
 * meet in one effective port, which the core parameters, the proxy state and the tray state share.
 * A missing profile yields defaults rather than an error.
 */
#include "state/profile_providers.hpp"

#include "state/group_providers.hpp"
#include "state/layout.hpp"
#include "state/rule_notifiers.hpp"
#include "state/runtime.hpp"
#include "state/settings_notifiers.hpp"

#include <algorithm>

namespace tarvix::state {

using foundation::Profile;
using foundation::Script;
using foundation::SetupState;
using foundation::VortaConfig;

namespace {

// Gives a copy of the first match, so the result does not point into the list. An id left over
// from a removed profile gives none, the same as no id.
std::optional<Profile> findProfile(const std::vector<Profile>& list, const ProfileId& id) {
  if (!id) return std::nullopt;
  auto it = std::find_if(list.begin(), list.end(), [&](const Profile& p) { return p.id == *id; });
  // Spelling out the optional type gives both branches of the conditional a common type; nullopt
  // and a bare Profile have none.
  return it == list.end() ? std::nullopt : std::optional<Profile>(*it);
}

template <class F>
auto selectPatch(F f) {
  return patchVortaConfigProvider.select(std::move(f));
}

}  // namespace

// ---- Current profile ----

std::optional<Profile> buildCurrentProfile(Ref& ref) {
  auto id = ref.watch(currentProfileIdProvider);
  if (!id) return std::nullopt;
  // The id is captured by value, so the selector does not refer to this function's local.
  return ref.watch(profilesProvider.select([id](const std::vector<Profile>& list) { return findProfile(list, id); }));
}

std::optional<Profile> buildProfile(Ref& ref, const ProfileId& id) {
  if (!id) return std::nullopt;
  return ref.watch(profilesProvider.select([id](const std::vector<Profile>& list) { return findProfile(list, id); }));
}

foundation::OverwriteType buildOverwriteType(Ref& ref, const ProfileId& id) {
  return ref.watch(profileProvider(id).select([](const std::optional<Profile>& p) {
    return p ? p->overwriteType : foundation::OverwriteType::standard;
  }));
}

foundation::OrderedMap<std::string, std::string> buildSelectedMap(Ref& ref) {
  return ref.watch(currentProfileProvider.select([](const std::optional<Profile>& p) {
    return p ? p->selectedMap : foundation::OrderedMap<std::string, std::string>{};
  }));
}

foundation::OrderedSet<std::string> buildUnfoldSet(Ref& ref) {
  return ref.watch(currentProfileProvider.select([](const std::optional<Profile>& p) {
    return p ? p->unfoldSet : foundation::OrderedSet<std::string>{};
  }));
}

// ---- Scripts and set-up state ----

AsyncValue<std::optional<Script>> buildScript(Ref& ref, const ProfileId& scriptId) {
  using Out = AsyncValue<std::optional<Script>>;
  // Answered before the scripts list is watched, so a profile without a script never waits for
  // that list or fails with it.
  if (!scriptId) return Out::data(std::nullopt);
  auto scripts = ref.watch(scriptsProvider);
  // Loading is ruled out first, so that a state without data on the next line can be taken as a
  // failure.
  if (scripts.isLoading()) return Out::loading();
  if (!scripts.hasData()) return Out::failure(scripts.error);
  for (const auto& s : *scripts.value)
    if (s.id == *scriptId) return Out::data(s);
  // An id without a script is a finished answer, not an error: a set-up state that names such a
  // script goes on without one.
  return Out::data(std::nullopt);
}

// Watches its inputs before the first return, then settles the outcome: a failure wins over
// loading, and loading over data. If the script has failed while the rules still load, the result
// is the script's failure at once.
AsyncValue<SetupState> buildSetupState(Ref& ref, const ProfileId& profileId) {
  using Out = AsyncValue<SetupState>;
  auto profile = ref.watch(profileProvider(profileId));
  auto dns = ref.watch(selectPatch([](const VortaConfig& c) { return c.dns; }));
  // With no profile or no script id this asks for the empty id, which buildScript answers with
  // data holding none.
  auto script = ref.watch(scriptProvider(profile ? profile->scriptId : std::nullopt));
  bool overrideDns = ref.watch(overrideDnsProvider);
  std::vector<foundation::Rule> addedRules;
  bool rulesLoading = false;
  std::optional<std::string> rulesError;
  // Without a profile id there are no rules to wait for: the list stays empty and neither flag is
  // set.
  if (profileId) {
    auto rules = ref.watch(addedRuleStreamProvider(*profileId));
    if (rules.isLoading()) rulesLoading = true;
    else if (!rules.hasData()) rulesError = rules.error;
    else addedRules = *rules.value;
  }
  if (!script.hasData() && !script.isLoading()) return Out::failure(script.error);
  if (rulesError) return Out::failure(*rulesError);
  if (script.isLoading() || rulesLoading) return Out::loading();

  SetupState s;
  s.profileId = profileId;
  // A profile without an update date leaves the field at its default.
  if (profile && profile->lastUpdateDate) s.profileLastUpdateDate = profile->lastUpdateDate->millis();
  s.overwriteType = profile ? profile->overwriteType : foundation::OverwriteType::standard;
  s.addedRules = std::move(addedRules);
  // The checks above have returned for every state without data, so the outer value is present.
  // What it holds is itself optional and may be none.
  s.script = *script.value;
  s.overrideDns = overrideDns;
  s.dns = dns;
  return Out::data(std::move(s));
}

// None means loading or failed, not that no profile is selected: an empty id still produces a
// set-up state, with the standard overwrite type, no rules and no script.
std::optional<SetupState> buildCurrentSetupState(Ref& ref) {
  auto id = ref.watch(currentProfileIdProvider);
  auto s = ref.watch(setupStateProvider(id));
  return s.hasData() ? s.value : std::nullopt;
}

// ---- Ports and live settings ----

std::optional<std::int64_t> MixedPortOverride::build(Ref& ref) {
  ref.listen(patchVortaConfigProvider,
             Listener<VortaConfig>([this](const std::optional<VortaConfig>& previous, const VortaConfig& next) {
               // The listener hears of changes to the whole configuration, so the ports are
               // compared. A DNS edit that leaves the port at 8000 keeps the override, while a
               // change from 8000 to 8001 drops it. Without a previous value there is nothing to
               // compare and the override stays.
               if (previous && previous->mixedPort != next.mixedPort) setState(std::nullopt);
             }));
  return std::nullopt;
}

// The override wins over the configured port. With 8000 configured and an override of 8005 the
// result is 8005; configuring 8010 then clears the override through MixedPortOverride, and the
// result is 8010.
std::int64_t buildRealMixedPort(Ref& ref) {
  if (auto o = ref.watch(mixedPortOverrideProvider)) return *o;
  return ref.watch(selectPatch([](const VortaConfig& c) { return c.mixedPort; }));
}

foundation::UpdateParams buildUpdateParams(Ref& ref) {
  auto p = ref.watch(selectPatch([](const VortaConfig& c) {
    auto u = foundation::UpdateParams::of(c);
    // Blanked inside the selector so that the selected value does not depend on the configured
    // port. The effective port is filled in after the select, since it may come from the override.
    u.mixedPort = 0;
    // A running core always gets these TUN values, whatever the patch says.
    u.tun.autoRoute = true;
    u.tun.stack = foundation::TunStack::mixed;
    u.tun.routeAddress.clear();
    return u;
  }));
  p.mixedPort = ref.watch(realMixedPortProvider);
  return p;
}

foundation::ProxyState buildProxyState(Ref& ref) {
  foundation::ProxyState s;
  // Selects only whether a run time exists, so a run time that advances still selects the same
  // true.
  s.isStart = ref.watch(runTimeProvider.select([](const std::optional<std::int64_t>& t) { return t.has_value(); }));
  auto net = ref.watch(networkSettingProvider.select([](const foundation::NetworkProps& n) {
    foundation::VM2<bool, std::vector<std::string>> v;
    v.a = n.systemProxy;
    v.b = n.bypassDomain;
    return v;
  }));
  s.systemProxy = net.a;
  s.bassDomain = net.b;
  s.port = ref.watch(realMixedPortProvider);
  return s;
}

foundation::TrayState buildTrayState(Ref& ref) {
  foundation::TrayState s;
  auto patch = ref.watch(selectPatch([](const VortaConfig& c) {
    foundation::VM2<foundation::Mode, bool> v;
    v.a = c.mode;
    v.b = c.tun.enable;
    return v;
  }));
  s.mode = patch.a;
  s.tunEnable = patch.b;
  s.port = ref.watch(realMixedPortProvider);
  auto app = ref.watch(appSettingProvider.select([](const foundation::AppSettingProps& a) {
    foundation::VM3<bool, std::optional<std::string>, bool> v;
    v.a = a.autoLaunch;
    v.b = a.locale;
    v.c = a.showTrayTitle;
    return v;
  }));
  s.autoLaunch = app.a;
  s.locale = app.b;
  s.showTrayTitle = app.c;
  s.systemProxy = ref.watch(networkSettingProvider.select([](const foundation::NetworkProps& n) { return n.systemProxy; }));
  s.isStart = ref.watch(runTimeProvider.select([](const std::optional<std::int64_t>& t) { return t.has_value(); }));
  s.brightness = ref.watch(systemBrightnessProvider);
  s.groups = ref.watch(currentGroupsStateProvider).value;
  s.selectedMap = ref.watch(selectedMapProvider);
  return s;
}

foundation::VM2<bool, bool> buildAutoSetSystemDnsState(Ref& ref) {
  foundation::VM2<bool, bool> v;
  // Both values are read into locals before they are combined. Watching inside the && would skip
  // the TUN provider whenever the first value is false.
  bool started = ref.watch(isStartProvider);
  bool tun = ref.watch(realTunEnableProvider);
  v.a = started && tun;
  v.b = ref.watch(networkSettingProvider.select([](const foundation::NetworkProps& n) { return n.autoSetSystemDns; }));
  return v;
}

foundation::VM3<bool, std::int64_t, bool> buildCheckIp(Ref& ref) {
  foundation::VM3<bool, std::int64_t, bool> v;
  v.a = ref.watch(initProvider);
  v.b = ref.watch(checkIpNumProvider);
  // Reduces the dashboard to one yes or no, so moving widgets around or adding others does not
  // alter the selected value.
  v.c = ref.watch(dashboardStateProvider.select([](const foundation::DashboardState& d) {
    return std::find(d.dashboardWidgets.begin(), d.dashboardWidgets.end(),
                     foundation::DashboardWidget::networkDetection) != d.dashboardWidgets.end();
  }));
  return v;
}

foundation::HotKeyAction buildHotKeyAction(Ref& ref, const foundation::HotAction& action) {
  return ref.watch(hotKeyActionsProvider.select([action](const std::vector<foundation::HotKeyAction>& list) {
    for (const auto& h : list)
      if (h.action == action) return h;
    // No stored entry for this action: the caller gets a default record that carries the requested
    // action, so the result can be used without a check for absence.
    foundation::HotKeyAction none;
    none.action = action;
    return none;
  }));
}

}  // namespace tarvix::state
