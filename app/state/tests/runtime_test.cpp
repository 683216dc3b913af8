/*
 * Checks the run-time holders of the state layer and the catalogue that lists providers with their
 * lifetimes. Most tests build a Container, write through notifier() and then compare read() with
 * the expected value or count the calls a listener received. Two tests start from
 * makeRootContainer with a start record, which gives the bounded lists their capacity. Where
 * notifications are counted, the listener is attached after the set-up writes, so the count covers
 * just the steps under test.
 */
#include "state/catalogue.hpp"
#include "state/runtime.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace tarvix::state {
namespace {

namespace f = foundation;

// The lambda keeps a reference to n, so the counter has to outlive the subscription; the tests
// declare it before sub, which is then destroyed first. T cannot be deduced from the argument, so
// callers name the state type.
template <class T>
Listener<T> counting(int& n) {
  return [&n](const std::optional<T>&, const T&) { ++n; };
}

TEST(Runtime, IsStartFollowsTheRunTimeOnly) {
  struct Case {
    std::optional<std::int64_t> runTime;
    f::CoreStatus status;
    bool isStart;
  };
  // Status and run time disagree on purpose: connected without a run time is not started, while 0
  // with a disconnected core is. What counts is that a run time is present, not that it is above
  // zero.
  const Case cases[] = {
      {std::nullopt, f::CoreStatus::connected, false},
      {std::nullopt, f::CoreStatus::connecting, false},
      {0, f::CoreStatus::disconnected, true},
      {12'000, f::CoreStatus::connected, true},
  };
  for (const auto& tc : cases) {
    Container c;
    c.notifier(coreStatusProvider).setState(tc.status);
    c.notifier(runTimeProvider).setState(tc.runTime);
    // In the failure text -1 stands for an absent run time.
    EXPECT_EQ(c.read(isStartProvider), tc.isStart) << (tc.runTime ? *tc.runTime : -1);
  }
}

TEST(Runtime, RunTimeTicksDoNotRecomputeIsStart) {
  Container c;
  int told = 0;
  auto sub = c.listen(isStartProvider, counting<bool>(told));
  c.notifier(runTimeProvider).setState(1000);
  c.notifier(runTimeProvider).setState(2000);
  c.notifier(runTimeProvider).setState(std::nullopt);
  // The flag turns true at 1000, stays true at 2000 and turns false at nullopt, which makes two
  // notifications for three writes.
  EXPECT_EQ(told, 2);
}

TEST(Runtime, StartValuesComeFromTheStartRecord) {
  auto root = makeRootContainer(startAppState(f::Brightness::light, 42), {}, nullptr);
  EXPECT_EQ(root->read(coreStatusProvider), f::CoreStatus::connecting);
  EXPECT_EQ(root->read(systemBrightnessProvider), f::Brightness::light);
  EXPECT_EQ(root->read(versionProvider), 42);
  EXPECT_EQ(root->read(logsProvider).capacity(), 1000);
  EXPECT_EQ(root->read(requestsProvider).capacity(), 1000);
  EXPECT_EQ(root->read(trafficsProvider).capacity(), 30);
  EXPECT_EQ(root->read(currentPageLabelProvider), f::PageLabel::dashboard);
  EXPECT_EQ(root->read(networkDetectionProvider), (f::NetworkDetectionState{.isLoading = true}));
  EXPECT_FALSE(root->read(initProvider));

  // Without start values the build values apply.
  Container bare;
  EXPECT_EQ(bare.read(coreStatusProvider), f::CoreStatus::disconnected);
  EXPECT_EQ(bare.read(systemBrightnessProvider), f::Brightness::dark);
  EXPECT_EQ(bare.read(logsProvider).capacity(), 0);
}

TEST(Runtime, TheThousandAndFirstLogDropsTheOldestAndNotifies) {
  auto root = makeRootContainer(startAppState(f::Brightness::dark, 1), {}, nullptr);
  auto& logs = root->notifier(logsProvider);
  // Payloads 0 to 999 fill the list exactly to its capacity, so the next append is the first that
  // has to drop something.
  for (int i = 0; i < 1000; ++i) logs.appendBounded(f::Log{.payload = std::to_string(i)});
  int told = 0;
  auto sub = root->listen(logsProvider, counting<f::BoundedList<f::Log>>(told));
  auto before = root->read(logsProvider);
  logs.appendBounded(f::Log{.payload = "1000"});
  EXPECT_EQ(told, 1);
  auto after = root->read(logsProvider);
  // Both values hold 1000 items, so a comparison by length alone would take them for equal and no
  // listener would be told.
  EXPECT_FALSE(before == after);
  auto items = after.list();
  ASSERT_EQ(items.size(), 1000u);
  // 1001 payloads went into 1000 places: "0" is gone, "1" is now the oldest.
  EXPECT_EQ(items.front().payload, "1");
  EXPECT_EQ(items.back().payload, "1000");
}

TEST(Runtime, ReplacingAnExternalProviderByName) {
  f::ExternalProvider a, b;
  a.name = "a";
  b.name = "b";
  f::ExternalProvider newA = a;
  newA.count = 9;
  f::ExternalProvider unknown;
  unknown.name = "zzz";

  Container c({providersProvider.overrideWithValue({a, b})});
  int told = 0;
  auto sub = c.listen(providersProvider, counting<std::vector<f::ExternalProvider>>(told));
  auto& h = c.notifier(providersProvider);
  // Neither a name that is not in the list nor an absent provider changes anything, so the
  // listener stays silent.
  h.replaceProvider(unknown);
  h.replaceProvider(std::nullopt);
  EXPECT_EQ(told, 0);
  h.replaceProvider(newA);
  EXPECT_EQ(told, 1);
  // The entry is matched by name and replaced in its place; the order a, b is kept.
  EXPECT_EQ(c.read(providersProvider), (std::vector<f::ExternalProvider>{newA, b}));
}

TEST(Runtime, GroupsSetToAnEqualListStillNotify) {
  f::Group g;
  g.name = "g";
  Container c({groupsProvider.overrideWithValue({g})});
  int told = 0;
  auto sub = c.listen(groupsProvider, counting<std::vector<f::Group>>(told));
  // A new vector with equal contents. Group lists are not compared by element, so setting one
  // notifies even when nothing differs.
  c.notifier(groupsProvider).setState({g});
  EXPECT_EQ(told, 1);
}

TEST(Runtime, StoringDelays) {
  Container c;
  int told = 0;
  auto sub = c.listen(delayDataSourceProvider, counting<f::DelayMap>(told));
  auto& h = c.notifier(delayDataSourceProvider);
  h.setDelay({.name = "p", .url = "u", .value = 120});
  h.setDelay({.name = "p", .url = "u", .value = 120});  // the same: nothing happens
  EXPECT_EQ(told, 1);
  // A delay without a value is stored as an entry of its own and replaces the 120, so it counts as
  // a change.
  h.setDelay({.name = "p", .url = "u", .value = std::nullopt});
  h.setDelay({.name = "q", .url = "u", .value = -1});
  h.setDelay({.name = "p", .url = "v", .value = 5});
  // One call from the first write, none from its repetition and one from each of the three that
  // follow.
  EXPECT_EQ(told, 4);
  const auto map = c.read(delayDataSourceProvider);
  ASSERT_NE(map.find("u"), nullptr);
  // The star opens the pointer that find() returns; the entry is there and holds no value, which
  // differs from a missing entry.
  EXPECT_EQ(*map.find("u")->find("p"), std::nullopt);
  EXPECT_EQ(*map.find("u")->find("q"), -1);
  EXPECT_EQ(*map.find("v")->find("p"), 5);
}

TEST(Runtime, CountersIncrement) {
  Container c;
  // incrementState() returns the value before the step: the first call gives 0 and leaves 1 in the
  // holder.
  EXPECT_EQ(c.notifier(checkIpNumProvider).incrementState(), 0);
  EXPECT_EQ(c.notifier(sortNumProvider).incrementState(), 0);
  EXPECT_EQ(c.notifier(sortNumProvider).incrementState(), 1);
  EXPECT_EQ(c.read(checkIpNumProvider), 1);
  EXPECT_EQ(c.read(sortNumProvider), 2);
}

TEST(Runtime, UnwatchedFlagsDropWhileLoadingFlagsStay) {
  auto sched = std::make_shared<ManualScheduler>();
  Container c({}, sched);
  c.notifier(isUpdatingProvider("provider_x")).setState(true);
  c.notifier(loadingProvider(f::LoadingTag::backup_restore)).startLoading();
  c.notifier(queryProvider(f::QueryTag::proxies)).setState("hk");
  // Runs the disposals that were put off because nothing listens to the three holders. The reads
  // below then build the dropped ones anew with false and an empty text.
  sched->runPending();
  EXPECT_FALSE(c.read(isUpdatingProvider("provider_x")));
  EXPECT_EQ(c.read(queryProvider(f::QueryTag::proxies)), "");
  EXPECT_TRUE(c.read(loadingProvider(f::LoadingTag::backup_restore)));
}

TEST(Catalogue, NamesAndLifetimes) {
  for (const auto& e : providerCatalogue()) {
    EXPECT_TRUE(e.name.ends_with("Provider")) << e.name;
    // An entry may carry no provider object; then its name alone is checked here.
    if (e.provider) {
      EXPECT_EQ(e.provider->lifetime(), e.lifetime) << e.name;
    }
  }
  auto lifetimeOf = [](std::string_view name) {
    for (const auto& e : providerCatalogue())
      if (e.name == name) return e.lifetime;
    // FAIL() and ASSERT_* return without a value and cannot stand in a lambda that returns a
    // Lifetime, so the failure is recorded and a filler is returned.
    ADD_FAILURE() << name << " missing";
    return Lifetime::autoDispose;
  };
  EXPECT_EQ(lifetimeOf("coreStatusProvider"), Lifetime::keepAlive);
  EXPECT_EQ(lifetimeOf("isStartProvider"), Lifetime::autoDispose);
  EXPECT_EQ(lifetimeOf("realTunEnableProvider"), Lifetime::autoDispose);
  EXPECT_EQ(lifetimeOf("viewModeProvider"), Lifetime::keepAlive);
  EXPECT_EQ(lifetimeOf("contentWidthProvider"), Lifetime::autoDispose);
  EXPECT_EQ(lifetimeOf("loadingProvider"), Lifetime::keepAlive);
}

}  // namespace
}  // namespace tarvix::state
