/*
 * Checks the providers that derive the current profile, its setup state and the proxy, tray,
 * update and IP-check states from stored lists and settings. The tests build a Container whose
 * lists are overridden, change a source through its notifier and then read the derived value,
 * which must already reflect the change. While the rules of a profile are loading, its setup state
 * is loading too, and the current setup state is empty. Missing profiles and scripts are ordinary
 * results here, not errors.
 */
#include "state/profile_providers.hpp"

#include "state/group_providers.hpp"
#include "state/layout.hpp"
#include "state/rule_notifiers.hpp"
#include "state/runtime.hpp"
#include "state/settings_notifiers.hpp"

#include <gtest/gtest.h>

namespace tarvix::state {
namespace {

using foundation::DateTime;
using foundation::Profile;
using foundation::Rule;
using foundation::Script;
using foundation::VortaConfig;

// The selection, the unfolded group and the script overwrite type all differ from what is expected
// without a current profile, so a test can tell a real profile from the fallback.
Profile profile(std::int64_t id, std::optional<std::int64_t> scriptId = std::nullopt) {
  Profile p;
  p.id = id;
  p.label = "p" + std::to_string(id);
  p.scriptId = scriptId;
  p.selectedMap.set("Proxy", "hk");
  p.unfoldSet.insert("Proxy");
  p.overwriteType = foundation::OverwriteType::script;
  return p;
}

Script script(std::int64_t id) {
  Script s;
  s.id = id;
  s.label = "s" + std::to_string(id);
  return s;
}

// A container whose database-backed lists are given, so no database runs.
class ProfileProvidersTest : public ::testing::Test {
 protected:
  // Profile 1 names script 5, which is in the list, and only profile 1 has its added rules
  // overridden. Tests that need a setup state with a profile therefore use profile 1.
  ProfileProvidersTest()
      : c({profilesProvider.overrideWithValue({profile(1, 5), profile(2)}),
           scriptsProvider.overrideWithValue(AsyncValue<std::vector<Script>>::data({script(5)})),
           addedRuleStreamProvider(1).overrideWithValue(AsyncValue<std::vector<Rule>>::data({rule(9)}))},
          std::make_shared<ManualScheduler>()) {}

  static Rule rule(std::int64_t id) {
    Rule r;
    r.id = id;
    r.value = "DOMAIN,x.com,DIRECT";
    return r;
  }
  // The function works on a copy of the current patch and its result is always stored, so
  // successive calls build on each other.
  void setPatch(std::function<VortaConfig(VortaConfig)> fn) {
    c.notifier(patchVortaConfigProvider).updateState(
        [fn](const VortaConfig& v) -> std::optional<VortaConfig> { return fn(v); });
  }
  Container c;
};

TEST_F(ProfileProvidersTest, WithoutACurrentProfile) {
  EXPECT_FALSE(c.read(currentProfileProvider));
  EXPECT_EQ(c.read(selectedMapProvider).size(), 0u);
  EXPECT_EQ(c.read(unfoldSetProvider).size(), 0u);
  auto s = c.read(currentSetupStateProvider);
  // Having no current profile is not the same as loading: a setup state is still there, with no
  // profile id and standard values.
  ASSERT_TRUE(s);
  EXPECT_FALSE(s->profileId);
  EXPECT_TRUE(s->addedRules.empty());
  EXPECT_FALSE(s->script);
  EXPECT_EQ(s->overwriteType, foundation::OverwriteType::standard);
  EXPECT_EQ(c.read(overwriteTypeProvider(std::nullopt)), foundation::OverwriteType::standard);
}

TEST_F(ProfileProvidersTest, CurrentProfileAndItsSetupState) {
  c.notifier(currentProfileIdProvider).setState(1);
  ASSERT_TRUE(c.read(currentProfileProvider));
  EXPECT_EQ(c.read(currentProfileProvider)->id, 1);
  EXPECT_EQ(*c.read(selectedMapProvider).find("Proxy"), "hk");
  EXPECT_TRUE(c.read(unfoldSetProvider).contains("Proxy"));
  EXPECT_EQ(c.read(overwriteTypeProvider(1)), foundation::OverwriteType::script);
  // Id 77 is in no list and falls back to standard, just as a null id does.
  EXPECT_EQ(c.read(overwriteTypeProvider(77)), foundation::OverwriteType::standard);
  // One argument must give one and the same provider object, because the tests write through one
  // call of the family and read through another.
  EXPECT_EQ(&profileProvider(3), &profileProvider(3));
  EXPECT_NE(&profileProvider(3), &profileProvider(4));

  auto s = c.read(currentSetupStateProvider);
  ASSERT_TRUE(s);
  EXPECT_EQ(s->profileId, 1);
  ASSERT_TRUE(s->script);
  EXPECT_EQ(s->script->id, 5);
  EXPECT_EQ(s->addedRules.size(), 1u);
  EXPECT_EQ(s->dns, VortaConfig{}.dns);

  // The DNS override, the DNS block, then the script's deletion.
  c.notifier(overrideDnsProvider).setState(true);
  // This form of with takes a path of two members and changes the inner field in a copy, leaving
  // the other DNS values alone.
  setPatch([](VortaConfig v) { return v.with(&VortaConfig::dns, &foundation::Dns::ipv6, true); });
  c.notifier(scriptsProvider).setScripts({});
  s = c.read(currentSetupStateProvider);
  ASSERT_TRUE(s);
  EXPECT_TRUE(s->overrideDns);
  EXPECT_TRUE(s->dns.ipv6);
  EXPECT_FALSE(s->script);  // the profile still names script 5
  EXPECT_EQ(c.read(currentProfileProvider)->scriptId, 5);
}

TEST_F(ProfileProvidersTest, LastUpdateDateInMilliseconds) {
  struct Case {
    std::optional<std::int64_t> micros;
    std::optional<std::int64_t> want;
  };
  // Microseconds are rounded down, not towards zero: 1500 gives 1, but -1500 gives -2, where plain
  // integer division would give -1. A missing date stays missing and does not turn into 0.
  for (const auto& k : {Case{std::nullopt, std::nullopt}, Case{1500, 1}, Case{-1500, -2}, Case{0, 0}}) {
    Profile p = profile(1, 5);
    if (k.micros) p.lastUpdateDate = DateTime::fromMicros(*k.micros, true);
    c.notifier(profilesProvider).setState({p});
    auto s = c.read(setupStateProvider(1));
    ASSERT_TRUE(s.hasData());
    EXPECT_EQ(s.value->profileLastUpdateDate, k.want);
  }
}

TEST_F(ProfileProvidersTest, ScriptWaitsForTheList) {
  Container loading({scriptsProvider.overrideWithValue(AsyncValue<std::vector<Script>>::loading())},
                    std::make_shared<ManualScheduler>());
  EXPECT_TRUE(loading.read(scriptProvider(5)).isLoading());
  // Without a script id there is nothing to look up, so the answer is there even while the list is
  // loading.
  EXPECT_TRUE(loading.read(scriptProvider(std::nullopt)).hasData());
  loading.notifier(scriptsProvider).setScripts({script(5)});
  EXPECT_EQ(loading.read(scriptProvider(5)).value->value().id, 5);
  // For a loaded list that lacks the id, the provider has data and the optional inside it is
  // empty. The outer state only tells whether the list has arrived.
  EXPECT_FALSE(loading.read(scriptProvider(6)).value->has_value());
}

TEST_F(ProfileProvidersTest, SetupStateWaitsForTheRules) {
  // Profile 1 has no script id here, so the added rules are the only source still outstanding.
  Container waiting({profilesProvider.overrideWithValue({profile(1)}),
                     addedRuleStreamProvider(1).overrideWithValue(AsyncValue<std::vector<Rule>>::loading()),
                     currentProfileIdProvider.overrideWithValue(1)},
                    std::make_shared<ManualScheduler>());
  // The subscription is held to the end of the test, so the setup state has a listener at the
  // moment the rules arrive.
  auto keep = waiting.listen(currentSetupStateProvider,
                             Listener<std::optional<foundation::SetupState>>([](const auto&, const auto&) {}));
  EXPECT_TRUE(waiting.read(setupStateProvider(1)).isLoading());
  EXPECT_FALSE(waiting.read(currentSetupStateProvider));
  waiting.notifier(addedRuleStreamProvider(1)).setState(AsyncValue<std::vector<Rule>>::data({rule(3), rule(4)}));
  auto s = waiting.read(currentSetupStateProvider);
  ASSERT_TRUE(s);
  EXPECT_EQ(s->addedRules.size(), 2u);
}

TEST_F(ProfileProvidersTest, MixedPortOverrideReachesEveryPortAndClearsOnChange) {
  auto keep = c.listen(updateParamsProvider, Listener<foundation::UpdateParams>([](const auto&, const auto&) {}));
  // With no override set, the port comes from the patch, whose default is 26800.
  EXPECT_EQ(c.read(realMixedPortProvider), 26800);
  c.notifier(mixedPortOverrideProvider).setState(7891);
  EXPECT_EQ(c.read(realMixedPortProvider), 7891);
  EXPECT_EQ(c.read(proxyStateProvider).port, 7891);
  EXPECT_EQ(c.read(trayStateProvider).port, 7891);
  EXPECT_EQ(c.read(updateParamsProvider).mixedPort, 7891);
  // Another change of the patch leaves it; a new mixed port clears it.
  setPatch([](VortaConfig v) { return v.with(&VortaConfig::allowLan, true); });
  EXPECT_EQ(c.read(mixedPortOverrideProvider), 7891);
  setPatch([](VortaConfig v) { return v.with(&VortaConfig::mixedPort, 7000); });
  // The mixed port went from 26800 to 7000, which drops the override. If it stayed, the real port
  // would still read 7891 and the new setting would have no effect.
  EXPECT_FALSE(c.read(mixedPortOverrideProvider));
  EXPECT_EQ(c.read(realMixedPortProvider), 7000);
  EXPECT_EQ(c.read(updateParamsProvider).mixedPort, 7000);
  // The earlier allowLan change survives the port change, since each patch update starts from the
  // one before.
  EXPECT_TRUE(c.read(updateParamsProvider).allowLan);
}

TEST_F(ProfileProvidersTest, LiveTunSettingsAreFixed) {
  setPatch([](VortaConfig v) {
    v.tun.enable = true;
    v.tun.autoRoute = false;
    v.tun.stack = foundation::TunStack::gvisor;
    v.tun.routeAddress = {"10.0.0.0/8"};
    v.tun.device = "utun9";
    return v;
  });
  // Only enable and device come through from the patch. Its autoRoute false, gvisor stack and
  // route list are replaced by true, mixed and an empty list.
  auto t = c.read(updateParamsProvider).tun;
  EXPECT_TRUE(t.enable);
  EXPECT_TRUE(t.autoRoute);
  EXPECT_EQ(t.stack, foundation::TunStack::mixed);
  EXPECT_TRUE(t.routeAddress.empty());
  EXPECT_EQ(t.device, "utun9");
  EXPECT_EQ(t.dnsHijack, (std::vector<std::string>{"any:53"}));
  EXPECT_TRUE(c.read(trayStateProvider).tunEnable);
}

TEST_F(ProfileProvidersTest, ProxyAndTrayStates) {
  EXPECT_FALSE(c.read(proxyStateProvider).isStart);
  // The started flag follows from whether a run time is set: it is false before this call and true
  // after it, with no flag of its own to keep in step.
  c.notifier(runTimeProvider).setState(1000);
  auto p = c.read(proxyStateProvider);
  EXPECT_TRUE(p.isStart);
  EXPECT_TRUE(p.systemProxy);
  EXPECT_EQ(p.bassDomain, foundation::NetworkProps{}.bypassDomain);
  // The tray takes its selected proxies from the current profile, so one has to be chosen before
  // the map can hold "Proxy".
  c.notifier(currentProfileIdProvider).setState(1);
  auto t = c.read(trayStateProvider);
  EXPECT_TRUE(t.isStart);
  EXPECT_EQ(t.mode, foundation::Mode::rule);
  EXPECT_EQ(t.brightness, foundation::Brightness::dark);
  EXPECT_TRUE(t.showTrayTitle);
  EXPECT_EQ(*t.selectedMap.find("Proxy"), "hk");
}

TEST_F(ProfileProvidersTest, SystemDnsAndPublicIpTriggers) {
  EXPECT_EQ(c.read(autoSetSystemDnsStateProvider), (foundation::VM2<bool, bool>{.a = false, .b = true}));
  // The run time and the real tun state are both set before the next read, so the test fixes the
  // result for the two together, not for either alone.
  c.notifier(runTimeProvider).setState(1);
  c.notifier(realTunEnableProvider).setState(true);
  EXPECT_TRUE(c.read(autoSetSystemDnsStateProvider).a);

  auto v = c.read(checkIpProvider);
  EXPECT_FALSE(v.a);
  EXPECT_TRUE(v.c);  // the default dashboard has the network-detection card
  c.notifier(initProvider).setState(true);
  c.notifier(checkIpNumProvider).incrementState();
  // The widget list is replaced by one without the network-detection card. The read that follows
  // has to reflect this together with the init flag and the raised counter.
  c.notifier(appSettingProvider).updateState([](auto a) {
    return a.with(&foundation::AppSettingProps::dashboardWidgets,
                  std::vector<foundation::DashboardWidget>{foundation::DashboardWidget::networkSpeed});
  });
  v = c.read(checkIpProvider);
  EXPECT_TRUE(v.a);
  EXPECT_EQ(v.b, 1);
  EXPECT_FALSE(v.c);
}

TEST_F(ProfileProvidersTest, HotKeyActions) {
  // An action nobody has bound still yields an entry that names the action, with no key and no
  // modifiers, so callers need not handle a missing one.
  auto none = c.read(getHotKeyActionProvider(foundation::HotAction::tun));
  EXPECT_EQ(none.action, foundation::HotAction::tun);
  EXPECT_FALSE(none.key);
  EXPECT_EQ(none.modifiers.size(), 0u);
  foundation::HotKeyAction bound;
  bound.action = foundation::HotAction::tun;
  bound.key = 65;
  c.notifier(hotKeyActionsProvider).setState({bound});
  EXPECT_EQ(c.read(getHotKeyActionProvider(foundation::HotAction::tun)).key, 65);
  // Another action in a non-empty list must not pick up the binding of tun.
  EXPECT_FALSE(c.read(getHotKeyActionProvider(foundation::HotAction::mode)).key);
}

}  // namespace
}  // namespace tarvix::state
