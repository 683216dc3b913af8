// The current profile and its selections, the inputs of setting a profile
// up in the core, the live settings of a running core, the system proxy and
// tray states, the effective mixed port and the public-IP check trigger.
#pragma once

#include "foundation/channel.hpp"
#include "foundation/profile.hpp"
#include "foundation/settings.hpp"
#include "foundation/state.hpp"
#include "state/state.hpp"

#include <cstdint>
#include <optional>

namespace tarvix::state {

using ProfileId = std::optional<std::int64_t>;

// Empty both when no profile is selected and when the selected id is not in the list; the result
// does not tell the two apart.
std::optional<foundation::Profile> buildCurrentProfile(Ref& ref);
std::optional<foundation::Profile> buildProfile(Ref& ref, const ProfileId& id);
// Falls back to the standard type for a missing profile, so the answer is no proof that the
// profile exists.
foundation::OverwriteType buildOverwriteType(Ref& ref, const ProfileId& id);
// An empty map when there is no current profile, as well as when that profile has no selections.
foundation::OrderedMap<std::string, std::string> buildSelectedMap(Ref& ref);
foundation::OrderedSet<std::string> buildUnfoldSet(Ref& ref);
// Data holding none is a complete answer: either no id was given or no script has it. Check for
// loading and failure before reading the value.
AsyncValue<std::optional<foundation::Script>> buildScript(Ref& ref, const ProfileId& scriptId);
// Accepts an empty id, which gives a state without rules or script. Fails when the scripts or the
// profile's rules cannot be loaded.
AsyncValue<foundation::SetupState> buildSetupState(Ref& ref, const ProfileId& profileId);
std::optional<foundation::SetupState> buildCurrentSetupState(Ref& ref);

// With inline, the source files that include this header share one provider object; a plain const
// at namespace scope would give each file its own.
inline const Provider<std::optional<foundation::Profile>> currentProfileProvider("currentProfileProvider",
                                                                                 &buildCurrentProfile);
// One member for each id. The empty id is a valid argument too and its member yields none.
inline const ProviderFamily<std::optional<foundation::Profile>, ProfileId> profileProvider(
    "profileProvider", computedMembers<std::optional<foundation::Profile>, ProfileId>(&buildProfile));
inline const ProviderFamily<foundation::OverwriteType, ProfileId> overwriteTypeProvider(
    "overwriteTypeProvider", computedMembers<foundation::OverwriteType, ProfileId>(&buildOverwriteType));
inline const Provider<foundation::OrderedMap<std::string, std::string>> selectedMapProvider("selectedMapProvider",
                                                                                           &buildSelectedMap);
inline const Provider<foundation::OrderedSet<std::string>> unfoldSetProvider("unfoldSetProvider", &buildUnfoldSet);
// Loading until the scripts list is there.
inline const ProviderFamily<AsyncValue<std::optional<foundation::Script>>, ProfileId> scriptProvider(
    "scriptProvider", computedMembers<AsyncValue<std::optional<foundation::Script>>, ProfileId>(&buildScript));
// Loading until the script and the profile's rules are there.
inline const ProviderFamily<AsyncValue<foundation::SetupState>, ProfileId> setupStateProvider(
    "setupStateProvider", computedMembers<AsyncValue<foundation::SetupState>, ProfileId>(&buildSetupState));
inline const Provider<std::optional<foundation::SetupState>> currentSetupStateProvider(
    "currentSetupStateProvider", &buildCurrentSetupState);

// ---- Ports and live settings ----

// None while it lives; set back to none whenever the configured mixed port
// changes, and by the port-conflict repair.
class MixedPortOverride final : public Notifier<std::optional<std::int64_t>> {
 public:
  // Starts with no override and registers the listener that clears it.
  std::optional<std::int64_t> build(Ref& ref) override;
};
// Kept alive so that an override outlasts the times when nothing is using the provider.
inline const NotifierProvider<MixedPortOverride> mixedPortOverrideProvider(
    "", [] { return std::make_unique<MixedPortOverride>(); }, Lifetime::keepAlive);

// The port to show or connect to: the override if one is set, otherwise the configured port.
std::int64_t buildRealMixedPort(Ref& ref);
// Carries the effective port and fixed TUN values, so it can differ from the stored configuration.
foundation::UpdateParams buildUpdateParams(Ref& ref);
foundation::ProxyState buildProxyState(Ref& ref);
foundation::TrayState buildTrayState(Ref& ref);
// First whether the core is started with TUN on, then the setting that allows the system DNS to be
// changed.
foundation::VM2<bool, bool> buildAutoSetSystemDnsState(Ref& ref);
// In order: the init state, the check number, and whether the network detection widget is on the
// dashboard.
foundation::VM3<bool, std::int64_t, bool> buildCheckIp(Ref& ref);
// Gives a record even for an action without a stored entry; only its action is then filled in.
foundation::HotKeyAction buildHotKeyAction(Ref& ref, const foundation::HotAction& action);

inline const Provider<std::int64_t> realMixedPortProvider("", &buildRealMixedPort, Lifetime::keepAlive);
inline const Provider<foundation::UpdateParams> updateParamsProvider("updateParamsProvider", &buildUpdateParams);
inline const Provider<foundation::ProxyState> proxyStateProvider("proxyStateProvider", &buildProxyState);
inline const Provider<foundation::TrayState> trayStateProvider("trayStateProvider", &buildTrayState);
inline const Provider<foundation::VM2<bool, bool>> autoSetSystemDnsStateProvider("autoSetSystemDnsStateProvider",
                                                                                 &buildAutoSetSystemDnsState);
inline const Provider<foundation::VM3<bool, std::int64_t, bool>> checkIpProvider("checkIpProvider", &buildCheckIp);
inline const ProviderFamily<foundation::HotKeyAction, foundation::HotAction> getHotKeyActionProvider(
    "getHotKeyActionProvider", computedMembers<foundation::HotKeyAction, foundation::HotAction>(&buildHotKeyAction));

}  // namespace tarvix::state
