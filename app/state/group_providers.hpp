// What the proxies page, the tray and the dashboard show of the core's proxy
// groups: the groups visible in the outbound mode, filtered by the search
// text, what each group finally uses through nested groups, descriptions,
// delays and the column count.
#pragma once

#include "foundation/channel.hpp"
#include "foundation/enums.hpp"
#include "foundation/record.hpp"
#include "foundation/state.hpp"
#include "state/state.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace tarvix::state {

// The member a group effectively uses, given the name stored for it: the
// core's choice first for URLTest and Fallback groups, the stored one first
// for the others.
std::string resolveGroupMember(const foundation::Group& group, const std::string& selected);

// The groups of the mode (rule: not hidden and not "GLOBAL"; global: all;
// direct: none), their selections emptied.
foundation::GroupsState visibleGroups(const std::vector<foundation::Group>& groups, foundation::Mode mode);
// The members whose lower-case name contains the query in lower case; groups
// left empty are dropped. An empty query keeps everything.
foundation::GroupsState filterGroups(const foundation::GroupsState& groups, const std::string& query);
// ceil(width / 250), at least 2, then one less for loose and one more for
// tight.
std::int64_t proxiesColumns(double contentWidth, foundation::ProxiesLayout layout);
// Follows the selection through nested groups; stops at a name already
// visited on the way.
foundation::SelectedProxyState followSelection(const std::vector<foundation::Group>& groups,
                                               const foundation::OrderedMap<std::string, std::string>& selectedMap,
                                               const std::string& groupName);

// The argument of `getDelayProvider`.
struct DelayArgument final : foundation::Record<DelayArgument> {
  std::string proxyName;
  std::optional<std::string> testUrl;
  static constexpr auto describe() {
    return foundation::record("DelayArgument", foundation::field("proxyName", &DelayArgument::proxyName),
                              foundation::field("testUrl", &DelayArgument::testUrl));
  }
};

foundation::GroupsState buildCurrentGroupsState(Ref& ref);
foundation::ProxiesListState buildProxiesListState(Ref& ref);
foundation::ProxiesTabState buildProxiesTabState(Ref& ref);
foundation::VM2<std::vector<std::string>, std::optional<std::string>> buildProxiesTabControllerState(Ref& ref);
std::int64_t buildProxiesColumns(Ref& ref);
foundation::VM3<bool, std::int64_t, foundation::ProxiesSortType> buildNeedUpdateGroups(Ref& ref);

foundation::GroupsState buildFilterGroupsState(Ref& ref, const std::string& query);
foundation::SelectedProxyState buildRealSelectedProxyState(Ref& ref, const std::string& groupName);
std::optional<std::string> buildProxyName(Ref& ref, const std::string& groupName);
std::optional<std::string> buildSelectedProxyName(Ref& ref, const std::string& groupName);
std::string buildProxyDesc(Ref& ref, const foundation::Proxy& proxy);
std::string buildRealTestUrl(Ref& ref, const std::optional<std::string>& testUrl);
std::optional<std::int64_t> buildDelay(Ref& ref, const DelayArgument& arg);

inline const Provider<foundation::GroupsState> currentGroupsStateProvider("currentGroupsStateProvider",
                                                                          &buildCurrentGroupsState);
inline const ProviderFamily<foundation::GroupsState, std::string> filterGroupsStateProvider(
    "filterGroupsStateProvider", computedMembers<foundation::GroupsState, std::string>(&buildFilterGroupsState));
inline const Provider<foundation::ProxiesListState> proxiesListStateProvider("proxiesListStateProvider",
                                                                             &buildProxiesListState);
inline const Provider<foundation::ProxiesTabState> proxiesTabStateProvider("proxiesTabStateProvider",
                                                                           &buildProxiesTabState);
inline const Provider<foundation::VM2<std::vector<std::string>, std::optional<std::string>>>
    proxiesTabControllerStateProvider("proxiesTabControllerStateProvider", &buildProxiesTabControllerState);
inline const Provider<std::int64_t> getProxiesColumnsProvider("getProxiesColumnsProvider", &buildProxiesColumns);
inline const ProviderFamily<foundation::SelectedProxyState, std::string> realSelectedProxyStateProvider(
    "realSelectedProxyStateProvider",
    computedMembers<foundation::SelectedProxyState, std::string>(&buildRealSelectedProxyState));
inline const ProviderFamily<std::optional<std::string>, std::string> getProxyNameProvider(
    "getProxyNameProvider", computedMembers<std::optional<std::string>, std::string>(&buildProxyName));
inline const ProviderFamily<std::optional<std::string>, std::string> getSelectedProxyNameProvider(
    "getSelectedProxyNameProvider",
    computedMembers<std::optional<std::string>, std::string>(&buildSelectedProxyName));
inline const ProviderFamily<std::string, foundation::Proxy> getProxyDescProvider(
    "getProxyDescProvider", computedMembers<std::string, foundation::Proxy>(&buildProxyDesc));
inline const ProviderFamily<std::string, std::optional<std::string>> realTestUrlProvider(
    "realTestUrlProvider", computedMembers<std::string, std::optional<std::string>>(&buildRealTestUrl));
inline const ProviderFamily<std::optional<std::int64_t>, DelayArgument> getDelayProvider(
    "getDelayProvider", computedMembers<std::optional<std::int64_t>, DelayArgument>(&buildDelay),
    FamilyText::appended);
inline const Provider<foundation::VM3<bool, std::int64_t, foundation::ProxiesSortType>> needUpdateGroupsProvider(
    "needUpdateGroupsProvider", &buildNeedUpdateGroups);

}  // namespace tarvix::state
