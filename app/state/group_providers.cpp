/*
 * Turns the core's groups, the stored selections and the settings into the values that the views
 * watch. Plain functions do the computing, and the build functions feed them watched values. One
 * path strips the choices from the groups, then applies the mode, then the query, and ends in the
 * list and tab states. The other follows a group's choice down to its final name, which the
 * descriptions and delays use.
 */
#include "state/group_providers.hpp"

#include "foundation/profile.hpp"
#include "state/families.hpp"
#include "state/layout.hpp"
#include "state/profile_providers.hpp"
#include "state/runtime.hpp"
#include "state/settings_notifiers.hpp"

#include <QtCore/QString>

#include <algorithm>
#include <cmath>
#include <set>

namespace tarvix::state {

using foundation::Group;
using foundation::GroupsState;
using foundation::GroupType;
using foundation::Proxy;

namespace {

bool empty(const std::optional<std::string>& s) { return !s || s->empty(); }

// Goes through QString so that letters outside ASCII are lowered too, which a byte-by-byte
// conversion of UTF-8 would not do.
std::string lower(const std::string& s) { return QString::fromStdString(s).toLower().toStdString(); }

// The result points into `groups`, so it is valid only while that vector lives and is not changed.
// The first of several equal names wins; null means no match.
const Group* groupNamed(const std::vector<Group>& groups, const std::string& name) {
  auto it = std::find_if(groups.begin(), groups.end(), [&](const Group& g) { return g.name == name; });
  return it == groups.end() ? nullptr : &*it;
}

}  // namespace

// With now "A" and stored "B", a URLTest group gives "A" and a Selector gives "B". The result is
// empty when neither name is set.
std::string resolveGroupMember(const Group& group, const std::string& selected) {
  if (group.type == GroupType::URLTest || group.type == GroupType::Fallback)
    return !empty(group.now) ? *group.now : selected;
  if (!selected.empty()) return selected;
  return group.now.value_or("");
}

GroupsState visibleGroups(const std::vector<Group>& groups, foundation::Mode mode) {
  GroupsState out;
  if (mode == foundation::Mode::direct) return out;
  for (const auto& g : groups) {
    if (mode == foundation::Mode::rule && (g.hidden.value_or(false) || g.name == "GLOBAL")) continue;
    out.value.push_back(g);
  }
  return out;
}

GroupsState filterGroups(const GroupsState& groups, const std::string& query) {
  if (query.empty()) return groups;
  const std::string q = lower(query);
  GroupsState out;
  for (const auto& g : groups.value) {
    // The copy keeps the group's other fields, and its member list is refilled with the matches in
    // their old order. The group's own name is not searched.
    Group kept = g;
    kept.all.clear();
    for (const auto& p : g.all)
      if (lower(p.name).find(q) != std::string::npos) kept.all.push_back(p);
    if (!kept.all.empty()) out.value.push_back(std::move(kept));
  }
  return out;
}

std::int64_t proxiesColumns(double contentWidth, foundation::ProxiesLayout layout) {
  // A width of 900 gives 3.6, rounded up to 4: 3 columns for loose, 4 for standard, 5 for tight.
  // The minimum applies before the layout step, so a narrow loose page has 1 column.
  auto n = std::max<std::int64_t>(2, static_cast<std::int64_t>(std::ceil(contentWidth / 250)));
  switch (layout) {
    case foundation::ProxiesLayout::loose: return n - 1;
    case foundation::ProxiesLayout::standard: return n;
    case foundation::ProxiesLayout::tight: return n + 1;
  }
  return n;
}

// Say "Main" selects "Auto" and "Auto" selects "HK", which is no group. The walk returns "HK" with
// the test URL of "Auto", the last group it passed through. A group without a choice is itself the
// result and carries the URL of the group before it.
foundation::SelectedProxyState followSelection(const std::vector<Group>& groups,
                                               const foundation::OrderedMap<std::string, std::string>& selectedMap,
                                               const std::string& groupName) {
  foundation::SelectedProxyState state;
  state.proxyName = groupName;
  // A stored selection may name a group that does not contain it, so two
  // selections can form a circle: stop at a name seen before.
  std::set<std::string> visited;
  for (;;) {
    if (state.proxyName.empty()) return state;
    // `d` is the answer if the walk ends at this name. It is taken before the lookup, so an
    // unknown name, a repeated one and a group without a choice share it; an empty groupName
    // returns without the flag being set here.
    auto d = state.with(&foundation::SelectedProxyState::group, true);
    const Group* g = groupNamed(groups, state.proxyName);
    if (g == nullptr || !visited.insert(state.proxyName).second) return d;
    const std::string* stored = selectedMap.find(state.proxyName);
    std::string next = resolveGroupMember(*g, stored ? *stored : std::string());
    if (next.empty()) return d;
    state.proxyName = next;
    state.group = true;
    state.testUrl = g->testUrl;
  }
}

// ---- Visible groups ----

GroupsState buildCurrentGroupsState(Ref& ref) {
  // Without the selections the value changes only with the structure.
  auto groups = ref.watch(groupsProvider.select([](const std::vector<Group>& gs) {
    std::vector<Group> out = gs;
    for (auto& g : out) {
      // Views built on this value, filtered or not, find `now` empty. Code that needs the actual
      // choice has to watch groupsProvider, as buildSelectedProxyName does.
      g.now = std::string();
      for (auto& p : g.all) p.now = std::string();
    }
    return out;
  }));
  auto mode = ref.watch(patchVortaConfigProvider.select([](const foundation::VortaConfig& c) { return c.mode; }));
  return visibleGroups(groups, mode);
}

GroupsState buildFilterGroupsState(Ref& ref, const std::string& query) {
  return filterGroups(ref.watch(currentGroupsStateProvider), query);
}

foundation::ProxiesListState buildProxiesListState(Ref& ref) {
  auto query = ref.watch(queryProvider(foundation::QueryTag::proxies));
  foundation::ProxiesListState s;
  s.groups = ref.watch(filterGroupsStateProvider(query)).value;
  s.currentUnfoldSet = ref.watch(unfoldSetProvider);
  s.proxyCardType = ref.watch(
      proxiesStyleSettingProvider.select([](const foundation::ProxiesStyleProps& p) { return p.cardType; }));
  s.columns = ref.watch(getProxiesColumnsProvider);
  return s;
}

foundation::ProxiesTabState buildProxiesTabState(Ref& ref) {
  auto query = ref.watch(queryProvider(foundation::QueryTag::proxies));
  foundation::ProxiesTabState s;
  s.groups = ref.watch(filterGroupsStateProvider(query)).value;
  // No current profile and a profile without a group name both read as nullopt.
  s.currentGroupName = ref.watch(currentProfileProvider.select(
      [](const std::optional<foundation::Profile>& p) { return p ? p->currentGroupName : std::nullopt; }));
  s.proxyCardType = ref.watch(
      proxiesStyleSettingProvider.select([](const foundation::ProxiesStyleProps& p) { return p.cardType; }));
  s.columns = ref.watch(getProxiesColumnsProvider);
  return s;
}

foundation::VM2<std::vector<std::string>, std::optional<std::string>> buildProxiesTabControllerState(Ref& ref) {
  // Narrowed to the group names and the current name, so a new column count or card type leaves
  // this value equal.
  return ref.watch(proxiesTabStateProvider.select([](const foundation::ProxiesTabState& s) {
    foundation::VM2<std::vector<std::string>, std::optional<std::string>> v;
    for (const auto& g : s.groups) v.a.push_back(g.name);
    v.b = s.currentGroupName;
    return v;
  }));
}

std::int64_t buildProxiesColumns(Ref& ref) {
  double width = ref.watch(contentWidthProvider);
  auto layout =
      ref.watch(proxiesStyleSettingProvider.select([](const foundation::ProxiesStyleProps& p) { return p.layout; }));
  return proxiesColumns(width, layout);
}

// ---- Selections ----

std::optional<std::string> buildProxyName(Ref& ref, const std::string& groupName) {
  return ref.watch(selectedMapProvider.select(
      [groupName](const foundation::OrderedMap<std::string, std::string>& m) -> std::optional<std::string> {
        const std::string* v = m.find(groupName);
        // A missing entry stays distinct from a stored empty name here; buildSelectedProxyName
        // treats the two alike.
        return v ? std::optional<std::string>(*v) : std::nullopt;
      }));
}

std::optional<std::string> buildSelectedProxyName(Ref& ref, const std::string& groupName) {
  auto group = ref.watch(groupsProvider.select([groupName](const std::vector<Group>& gs) -> std::optional<Group> {
    const Group* g = groupNamed(gs, groupName);
    return g ? std::optional<Group>(*g) : std::nullopt;
  }));
  // Nullopt stands for an unknown group, while an existing group with nothing chosen gives an
  // empty string below.
  if (!group) return std::nullopt;
  auto stored = ref.watch(getProxyNameProvider(groupName));
  std::string r = resolveGroupMember(*group, stored.value_or(""));
  if (r.empty()) return std::string();
  bool member = std::any_of(group->all.begin(), group->all.end(), [&](const Proxy& p) { return p.name == r; });
  // A stored name may have left the group: if "HK 01" is gone and now is "JP 02", the result is
  // "JP 02". That fallback is not checked against the members, and without it the result is
  // nullopt.
  if (!member) return !empty(group->now) ? group->now : std::nullopt;
  return r;
}

foundation::SelectedProxyState buildRealSelectedProxyState(Ref& ref, const std::string& groupName) {
  auto groups = ref.watch(groupsProvider);
  auto selectedMap = ref.watch(selectedMapProvider);
  return followSelection(groups, selectedMap, groupName);
}

std::string buildProxyDesc(Ref& ref, const Proxy& proxy) {
  static const std::set<std::string> groupTypes{"Selector", "URLTest", "Fallback", "LoadBalance", "Relay"};
  auto groups = ref.watch(groupsProvider);
  // Both tests are needed to treat the proxy as a group: its type must be a group type and its
  // name must be among the current groups. A Selector that ends at "HK" then reads "Selector(HK)",
  // and one without a choice shows its own name in the brackets.
  if (groupTypes.count(proxy.type) == 0 || groupNamed(groups, proxy.name) == nullptr) return proxy.type;
  auto s = ref.watch(realSelectedProxyStateProvider(proxy.name));
  return proxy.type + "(" + (s.proxyName.empty() ? std::string("*") : s.proxyName) + ")";
}

// ---- Test URLs and delays ----

std::string buildRealTestUrl(Ref& ref, const std::optional<std::string>& testUrl) {
  auto app = ref.watch(appSettingProvider);
  return foundation::firstNonBlank(testUrl, {app.testUrl});
}

std::optional<std::int64_t> buildDelay(Ref& ref, const DelayArgument& arg) {
  std::string url = ref.watch(realTestUrlProvider(arg.testUrl));
  auto s = ref.watch(realSelectedProxyStateProvider(arg.proxyName));
  // The test URL found along the selection path takes precedence, even over arg.testUrl. If "Main"
  // leads through "Auto" to "HK" and "Auto" has its own URL, the delay is looked up under that URL
  // and the name "HK", not "Main".
  std::string own = foundation::firstNonBlank(s.testUrl, {});
  std::string key = own.empty() ? url : own;
  std::string name = s.proxyName;
  return ref.watch(delayDataSourceProvider.select(
      [key, name](const foundation::DelayMap& delays) -> std::optional<std::int64_t> {
        const auto* byName = delays.find(key);
        if (byName == nullptr) return std::nullopt;
        const auto* delay = byName->find(name);
        // The stored delay is itself optional, so an entry without a value reads the same as no
        // entry.
        return delay ? *delay : std::nullopt;
      }));
}

// ---- Re-fetch trigger ----

foundation::VM3<bool, std::int64_t, foundation::ProxiesSortType> buildNeedUpdateGroups(Ref& ref) {
  // Serves as a change signal: a difference in any of the three parts makes a new value. The first
  // part flips on leaving the proxies page as well as on entering it, so a watcher must check it
  // before acting on the page being open.
  foundation::VM3<bool, std::int64_t, foundation::ProxiesSortType> v;
  v.a = ref.watch(currentPageLabelProvider.select(
      [](const foundation::PageLabel& l) { return l == foundation::PageLabel::proxies; }));
  v.b = ref.watch(sortNumProvider);
  v.c = ref.watch(
      proxiesStyleSettingProvider.select([](const foundation::ProxiesStyleProps& p) { return p.sortType; }));
  return v;
}

}  // namespace tarvix::state
