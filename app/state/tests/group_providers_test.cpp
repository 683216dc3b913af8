/*
 * Checks what the derived providers compute from proxy groups, stored selections, settings and
 * delays. Tests write source state through a container's notifiers and then read the derived
 * provider, so each result covers the path from write to computed value. Selections live in the
 * one profile that the fixture makes current. The scheduler is passed in but not run here, so
 * results must be right immediately after a write.
 */
#include "state/group_providers.hpp"

#include "state/families.hpp"
#include "state/layout.hpp"
#include "state/profile_providers.hpp"
#include "state/runtime.hpp"
#include "state/settings_notifiers.hpp"

#include <gtest/gtest.h>

namespace tarvix::state {
namespace {

using foundation::Group;
using foundation::GroupType;
using foundation::Mode;
using foundation::Profile;
using foundation::Proxy;
using foundation::ProxiesLayout;
using foundation::SelectedProxyState;

Proxy proxy(std::string name, std::string type = "Shadowsocks") {
  Proxy p;
  p.name = std::move(name);
  p.type = std::move(type);
  return p;
}

// Every member gets the default type of proxy(), even when its name is that of another group, so a
// test with nested groups has to set the member's type itself.
Group group(std::string name, GroupType type, std::vector<std::string> members, std::optional<std::string> now = {},
            std::optional<std::string> testUrl = {}, bool hidden = false) {
  Group g;
  g.name = std::move(name);
  g.type = type;
  for (auto& m : members) g.all.push_back(proxy(m));
  g.now = std::move(now);
  g.testUrl = std::move(testUrl);
  g.hidden = hidden;
  return g;
}

std::vector<std::string> names(const std::vector<Group>& gs) {
  std::vector<std::string> out;
  for (const auto& g : gs) out.push_back(g.name);
  return out;
}

class GroupProvidersTest : public ::testing::Test {
 protected:
  // GoogleTest builds the fixture without arguments, hence the default width. The overrides are
  // only starting values that select() later replaces. The current id must match the id in
  // profile().
  explicit GroupProvidersTest(double width = 1000)
      : c({contentWidthProvider.overrideWithValue(width), profilesProvider.overrideWithValue({profile()}),
           currentProfileIdProvider.overrideWithValue(1)},
          std::make_shared<ManualScheduler>()) {}

  static Profile profile() {
    Profile p;
    p.id = 1;
    p.currentGroupName = "Proxy";
    return p;
  }
  void setGroups(std::vector<Group> gs) { c.notifier(groupsProvider).setState(std::move(gs)); }
  // Edits a copy of the first profile and publishes it as the whole list. Earlier selections stay
  // in the map, so selecting for A and then for B leaves both stored.
  void select(const std::string& group, const std::string& proxyName) {
    auto p = c.read(profilesProvider).at(0);
    p.selectedMap.set(group, proxyName);
    c.notifier(profilesProvider).setState({p});
  }
  void setMode(Mode m) {
    c.notifier(patchVortaConfigProvider).updateState(
        [m](const foundation::VortaConfig& v) -> std::optional<foundation::VortaConfig> {
          return v.with(&foundation::VortaConfig::mode, m);
        });
  }
  Container c;
};

TEST_F(GroupProvidersTest, VisibleGroupsByMode) {
  setGroups({group("GLOBAL", GroupType::Selector, {"Proxy", "DIRECT"}), group("Proxy", GroupType::Selector, {"p1"}),
             group("Hidden", GroupType::Selector, {"p2"}, {}, {}, true)});
  struct Case {
    Mode mode;
    std::vector<std::string> want;
  };
  // Rule mode leaves out GLOBAL and the hidden group, global mode lists all three in their
  // original order, and direct mode lists none.
  for (const auto& k : {Case{Mode::rule, {"Proxy"}}, Case{Mode::global, {"GLOBAL", "Proxy", "Hidden"}},
                        Case{Mode::direct, {}}}) {
    setMode(k.mode);
    EXPECT_EQ(names(c.read(currentGroupsStateProvider).value), k.want);
  }
}

TEST_F(GroupProvidersTest, SelectionChangesDoNotChangeTheVisibleGroups) {
  setGroups({group("Proxy", GroupType::Selector, {"p1", "p2"}, "p1")});
  int changes = 0;
  auto sub = c.listen(currentGroupsStateProvider,
                      Listener<foundation::GroupsState>([&](const auto&, const auto&) { ++changes; }));
  // Only now moves, from p1 to p2. The provider blanks now in its result, so the old and new
  // values compare equal and the listener stays silent. Adding p3 below changes the members and
  // counts once.
  setGroups({group("Proxy", GroupType::Selector, {"p1", "p2"}, "p2")});
  EXPECT_EQ(changes, 0);
  EXPECT_EQ(c.read(currentGroupsStateProvider).value[0].now, "");
  setGroups({group("Proxy", GroupType::Selector, {"p1", "p2", "p3"}, "p2")});
  EXPECT_EQ(changes, 1);
}

TEST_F(GroupProvidersTest, SearchKeepsMatchingMembersAndDropsEmptyGroups) {
  setGroups({group("HK", GroupType::Selector, {"jp-01", "us-02"}), group("All", GroupType::Selector, {"hk-01", "jp-01"})});
  struct Case {
    std::string query;
    std::vector<std::string> groups;
    std::size_t firstMembers;
  };
  // The query matches member names, not group names, and ignores case: HK finds hk-01 in All and
  // drops the group called HK. For zz nothing is left, so its member count is not compared.
  for (const auto& k : {Case{"", {"HK", "All"}, 2}, Case{"HK", {"All"}, 1}, Case{"JP", {"HK", "All"}, 1},
                        Case{"zz", {}, 0}}) {
    SCOPED_TRACE(k.query);
    auto v = c.read(filterGroupsStateProvider(k.query)).value;
    EXPECT_EQ(names(v), k.groups);
    if (!v.empty()) {
      EXPECT_EQ(v[0].all.size(), k.firstMembers);
    }
  }
  // The filter text now comes from the shared query state. The current group name still comes from
  // the profile, so it stays Proxy although the filtered list has no such group.
  c.notifier(queryProvider(foundation::QueryTag::proxies)).setState("hk");
  EXPECT_EQ(names(c.read(proxiesListStateProvider).groups), (std::vector<std::string>{"All"}));
  EXPECT_EQ(c.read(proxiesTabStateProvider).currentGroupName, "Proxy");
  auto tabs = c.read(proxiesTabControllerStateProvider);
  EXPECT_EQ(tabs.a, (std::vector<std::string>{"All"}));
  EXPECT_EQ(tabs.b, "Proxy");
}

TEST(ProxiesColumnsTest, ByWidthAndLayout) {
  struct Case {
    double width;
    ProxiesLayout layout;
    std::int64_t want;
  };
  // The expected numbers agree with one column per started 250 of width, at least two, then one
  // more for tight or one fewer for loose. So 501 starts a third column and loose makes it 2,
  // while 0 is raised to 2 and loose makes it 1.
  for (const auto& k : {Case{400, ProxiesLayout::standard, 2}, Case{501, ProxiesLayout::loose, 2},
                        Case{1000, ProxiesLayout::tight, 5}, Case{0, ProxiesLayout::loose, 1},
                        Case{250, ProxiesLayout::standard, 2}, Case{751, ProxiesLayout::standard, 4}}) {
    EXPECT_EQ(proxiesColumns(k.width, k.layout), k.want) << k.width;
  }
  Container c({contentWidthProvider.overrideWithValue(1000.0)}, std::make_shared<ManualScheduler>());
  EXPECT_EQ(c.read(getProxiesColumnsProvider), 4);
  c.notifier(proxiesStyleSettingProvider).updateState([](auto p) {
    return p.with(&foundation::ProxiesStyleProps::layout, ProxiesLayout::tight);
  });
  EXPECT_EQ(c.read(getProxiesColumnsProvider), 5);
}

TEST_F(GroupProvidersTest, NestedSelectionEndsAtTheProxyThatCarriesTheTraffic) {
  Group a = group("A", GroupType::Selector, {"B", "p9"});
  Group b = group("B", GroupType::URLTest, {"p1", "p2"}, "p1", "https://b.test/204");
  a.all[0].type = "URLTest";
  setGroups({a, b});
  select("A", "B");
  // The walk goes from A to its stored choice B, then to B's now, p1, because B is a URLTest
  // group. It ends there, as p1 is no group, and the test URL is taken from B.
  auto s = c.read(realSelectedProxyStateProvider("A"));
  EXPECT_EQ(s, (SelectedProxyState{.proxyName = "p1", .group = true, .testUrl = "https://b.test/204"}));
  Proxy entry = proxy("A", "Selector");
  EXPECT_EQ(c.read(getProxyDescProvider(entry)), "Selector(p1)");
  EXPECT_EQ(c.read(getProxyDescProvider(proxy("p1"))), "Shadowsocks");
  // A plain proxy name.
  EXPECT_EQ(c.read(realSelectedProxyStateProvider("p")), (SelectedProxyState{.proxyName = "p", .group = true}));
  EXPECT_EQ(c.read(realSelectedProxyStateProvider("")), SelectedProxyState{});
  // A group without anything to use names itself.
  setGroups({group("Empty", GroupType::Selector, {})});
  EXPECT_EQ(c.read(getProxyDescProvider(proxy("Empty", "Selector"))), "Selector(Empty)");
}

TEST_F(GroupProvidersTest, StoredSelectionsInACircleEndTheWalk) {
  setGroups({group("A", GroupType::Selector, {"x"}), group("B", GroupType::Selector, {"y"})});
  // Each group stores the other as its choice, although neither lists the other as a member.
  // Following stored names alone would go from A to B and back without end, so the read has to
  // stop by itself.
  select("A", "B");
  select("B", "A");
  auto s = c.read(realSelectedProxyStateProvider("A"));
  EXPECT_TRUE(s.group);
  EXPECT_EQ(s.proxyName, "A");
}

TEST_F(GroupProvidersTest, SelectedProxyNameShown) {
  setGroups({group("S", GroupType::Selector, {"p1", "p2"}, "p2"), group("U", GroupType::URLTest, {"p1", "p2"}, "p1"),
             group("N", GroupType::Selector, {"p1"})});
  struct Case {
    std::string group;
    std::optional<std::string> stored;
    std::optional<std::string> want;
  };
  const Case cases[] = {
      {"S", std::nullopt, "p2"},   // nothing stored: the core's member
      {"S", "p1", "p1"},           // stored and a member
      {"S", "gone", "p2"},         // stored but no member: the core's now
      {"N", "gone", std::nullopt}, // ... and without a now: nothing
      {"N", std::nullopt, ""},     // nothing at all
      {"U", "p2", "p1"},           // the core chooses for URLTest
      {"missing", "p1", std::nullopt},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.group + "/" + k.stored.value_or("-"));
    auto p = c.read(profilesProvider).at(0);
    p.selectedMap = {};
    if (k.stored) p.selectedMap.set(k.group, *k.stored);
    c.notifier(profilesProvider).setState({p});
    // The stored name comes back as it is, even for gone or for a missing group. Membership and
    // group type count only for the selected name below.
    EXPECT_EQ(c.read(getProxyNameProvider(k.group)), k.stored);
    EXPECT_EQ(c.read(getSelectedProxyNameProvider(k.group)), k.want);
  }
}

TEST_F(GroupProvidersTest, TestUrlsAndDelays) {
  c.notifier(appSettingProvider).updateState([](auto a) {
    return a.with(&foundation::AppSettingProps::testUrl, std::string("  https://app.test/204  "));
  });
  // Spaces are trimmed before the check for emptiness, so a blank URL falls back to the app's, and
  // a URL of its own wins.
  EXPECT_EQ(c.read(realTestUrlProvider(std::nullopt)), "https://app.test/204");
  EXPECT_EQ(c.read(realTestUrlProvider(std::string("  "))), "https://app.test/204");
  EXPECT_EQ(c.read(realTestUrlProvider(std::string(" https://own/ "))), "https://own/");
  c.notifier(appSettingProvider).updateState([](auto a) {
    return a.with(&foundation::AppSettingProps::testUrl, std::string(" "));
  });
  EXPECT_EQ(c.read(realTestUrlProvider(std::nullopt)), "");

  // Restores the default settings, because delays stored under appUrl would not be found while the
  // app's URL is blank.
  c.notifier(appSettingProvider).setState(foundation::AppSettingProps{});
  const std::string appUrl = foundation::AppSettingProps{}.testUrl;
  setGroups({group("G", GroupType::Selector, {"p1"}, {}, "https://g.test")});
  select("G", "p1");
  foundation::DelayMap delays;
  foundation::OrderedMap<std::string, std::optional<std::int64_t>> byGroupUrl, byAppUrl;
  // p1 has a different delay under each URL, so reading 120 shows that the group's URL was used,
  // where the app's would give 300.
  byGroupUrl.set("p1", 120);
  byAppUrl.set("p1", 300);
  byAppUrl.set("plain", 50);
  delays.set("https://g.test", byGroupUrl);
  delays.set(appUrl, byAppUrl);
  c.notifier(delayDataSourceProvider).setState(delays);
  // A group card shows its member's delay under the group's own URL.
  EXPECT_EQ(c.read(getDelayProvider(DelayArgument{.proxyName = "G"})), 120);
  EXPECT_EQ(c.read(getDelayProvider(DelayArgument{.proxyName = "plain"})), 50);
  // An explicit URL has no fallback: the 50 stored under the app's URL is not borrowed.
  EXPECT_EQ(c.read(getDelayProvider(DelayArgument{.proxyName = "plain", .testUrl = "https://g.test"})), std::nullopt);
  // Equal arguments must yield the very same provider object, not merely an equal one.
  EXPECT_EQ(&getDelayProvider(DelayArgument{.proxyName = "x", .testUrl = "u"}),
            &getDelayProvider(DelayArgument{.proxyName = "x", .testUrl = "u"}));
}

TEST_F(GroupProvidersTest, RefetchTrigger) {
  auto v = c.read(needUpdateGroupsProvider);
  EXPECT_FALSE(v.a);
  EXPECT_EQ(v.b, 0);
  c.notifier(currentPageLabelProvider).setState(foundation::PageLabel::proxies);
  c.notifier(sortNumProvider).incrementState();
  c.notifier(proxiesStyleSettingProvider).updateState([](auto p) {
    return p.with(&foundation::ProxiesStyleProps::sortType, foundation::ProxiesSortType::delay);
  });
  v = c.read(needUpdateGroupsProvider);
  EXPECT_TRUE(v.a);
  EXPECT_EQ(v.b, 1);
  EXPECT_EQ(v.c, foundation::ProxiesSortType::delay);
}

}  // namespace
}  // namespace tarvix::state
