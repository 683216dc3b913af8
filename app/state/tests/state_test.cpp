/*
 * Checks the state library itself: when holders notify, when derived providers recompute, when
 * unwatched ones are dropped, how families, overrides and the loading flag behave, and how values
 * reach QML bindings. The small providers declared between the tests are descriptions; the values
 * belong to the Container, so tests can share a provider without sharing its state. The global
 * build counters are shared, and the tests that compare them reset them first. Disposal and timers
 * run on a ManualScheduler where a test controls them; the last test uses the real event loop.
 */
#include "state/families.hpp"
#include "state/qml_seam.hpp"
#include "state/state.hpp"

#include "foundation/channel.hpp"
#include "foundation/logging.hpp"
#include "foundation/profile.hpp"

#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QEventLoop>
#include <QTimer>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

namespace tarvix::state {
namespace {

namespace f = foundation;
using std::chrono::milliseconds;

// How many times a listener of a holder starting at `start` is told when
// the state is set to `next`.
template <class T>
int notificationsOf(T start, T next, Equals<T> equals = &holderEquals<T>) {
  // Declared before the container, so it outlives the container that refers to it.
  StateProvider<T> holder("holderProvider", [start] { return start; }, Lifetime::autoDispose, equals);
  Container c;
  int told = 0;
  Listener<T> count = [&told](const std::optional<T>&, const T&) { ++told; };
  // The listener does not fire for the start value, so the result is 0 or 1 for the single write
  // below.
  auto sub = c.listen(holder, count);
  c.notifier(holder).setState(next);
  return told;
}

TEST(StateNotify, ComparesByTheStateTypesEquality) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  f::Traffic traffic{.up = 1, .down = 2};
  f::BoundedList<f::Log> buffer(10);
  f::Group group;
  group.name = "g";
  f::Profile profile;
  profile.id = 3;

  struct Case {
    const char* what;
    int told;
    int expected;
  };
  // The calls run while the table is built; the loop just compares. NaN is not equal to itself, so
  // setting it again notifies. A bounded list is compared by identity: a copy over the same items
  // counts as a change. A plain vector notifies even with equal contents, unless elementEquals is
  // passed, as for the profiles.
  const Case cases[] = {
      {"bool same", notificationsOf(true, true), 0},
      {"bool other", notificationsOf(true, false), 1},
      {"int same", notificationsOf<std::int64_t>(5, 5), 0},
      {"text same", notificationsOf<std::string>("a", "a"), 0},
      {"text other", notificationsOf<std::string>("a", "b"), 1},
      {"enum same", notificationsOf(f::CoreStatus::connected, f::CoreStatus::connected), 0},
      {"enum other", notificationsOf(f::CoreStatus::connected, f::CoreStatus::disconnected), 1},
      {"double same", notificationsOf(1.5, 1.5), 0},
      {"double NaN to NaN", notificationsOf(nan, nan), 1},
      {"none to none", notificationsOf<std::optional<std::int64_t>>(std::nullopt, std::nullopt), 0},
      {"none to 0", notificationsOf<std::optional<std::int64_t>>(std::nullopt, 0), 1},
      {"record equal copy", notificationsOf(traffic, f::Traffic{.up = 1, .down = 2}), 0},
      {"record other", notificationsOf(traffic, f::Traffic{.up = 1, .down = 3}), 1},
      {"buffer same object", notificationsOf(buffer, buffer), 0},
      {"buffer copy over the same items", notificationsOf(buffer, buffer.copy()), 1},
      {"plain list with equal contents", notificationsOf(std::vector<f::Group>{group}, std::vector<f::Group>{group}),
       1},
      {"profiles compared by element",
       notificationsOf(std::vector<f::Profile>{profile}, std::vector<f::Profile>{profile},
                       &elementEquals<std::vector<f::Profile>>),
       0},
  };
  for (const auto& c : cases) EXPECT_EQ(c.told, c.expected) << c.what;
}

// ---- Derived providers ----

struct Wide final : f::Record<Wide> {
  std::int64_t mode = 0;
  std::int64_t other = 0;
  static constexpr auto describe() {
    return record("Wide", field("mode", &Wide::mode), field("other", &Wide::other));
  }
};

// Global so that the provider lambdas, which have no captures, can count their runs. The counts
// add up over containers, hence the resets in the tests.
int gModeBuilds = 0;
int gSumBuilds = 0;
const StateProvider<Wide> wideProvider("wideProvider", [] { return Wide{}; });
// Watches the selected mode, not the whole record, so a change to other must not run this lambda
// again.
const Provider<std::int64_t> modeProvider("modeProvider", [](Ref& ref) {
  ++gModeBuilds;
  return ref.watch(wideProvider.select([](const Wide& w) { return w.mode; }));
});
const StateProvider<std::int64_t> baseProvider("baseProvider", [] { return std::int64_t{1}; });
const Provider<std::int64_t> doubleProvider("doubleProvider", [](Ref& ref) { return ref.watch(baseProvider) * 2; });
const Provider<std::int64_t> tripleProvider("tripleProvider", [](Ref& ref) { return ref.watch(baseProvider) * 3; });
const Provider<std::int64_t> sumProvider("sumProvider", [](Ref& ref) {
  ++gSumBuilds;
  return ref.watch(doubleProvider) + ref.watch(tripleProvider);
});

TEST(StateDerived, SelectionRecomputesOnlyWhenThePartChanges) {
  Container c;
  gModeBuilds = 0;
  // The subscription keeps the provider alive and builds it once right away; without it, reads
  // would decide when it is computed.
  auto sub = c.listen(modeProvider, Listener<std::int64_t>([](auto&, auto&) {}));
  EXPECT_EQ(gModeBuilds, 1);
  c.notifier(wideProvider).setState(Wide{.mode = 0, .other = 0});  // equal copy
  // The two writes are stopped at different places. The equal copy above does not notify at all;
  // this one does change the record, but the selected mode is still 0.
  c.notifier(wideProvider).updateState([](Wide w) { return w.with(&Wide::other, 9); });
  EXPECT_EQ(gModeBuilds, 1);
  c.notifier(wideProvider).updateState([](Wide w) { return w.with(&Wide::mode, 2); });
  EXPECT_EQ(gModeBuilds, 2);
  EXPECT_EQ(c.read(modeProvider), 2);
}

TEST(StateDerived, DiamondIsRecomputedOnceWithConsistentValues) {
  Container c;
  gSumBuilds = 0;
  std::vector<std::int64_t> seen;
  Listener<std::int64_t> record = [&seen](auto&, const std::int64_t& v) { seen.push_back(v); };
  auto sub = c.listen(sumProvider, record);
  // 1 * 2 + 1 * 3 = 5.
  EXPECT_EQ(c.read(sumProvider), 5);
  c.notifier(baseProvider).setState(2);
  c.notifier(baseProvider).setState(2);
  // One value, 2 * 2 + 2 * 3 = 10. Adding up before both branches were current would have shown 4
  // + 3 = 7 or 2 + 6 = 8 in between. The second write of 2 changes nothing.
  EXPECT_EQ(seen, (std::vector<std::int64_t>{10}));
  // One build for the subscription and one for the change to 2, although both branches report a
  // change.
  EXPECT_EQ(gSumBuilds, 2);
}

TEST(StateDerived, ListenerGetsPreviousAndNextAndCanFireAtOnce) {
  Container c;
  std::vector<std::pair<std::optional<std::int64_t>, std::int64_t>> calls;
  Listener<std::int64_t> record = [&calls](const std::optional<std::int64_t>& prev, const std::int64_t& next) {
    calls.emplace_back(prev, next);
  };
  // The last argument asks for a call at once with the current value; that call has no previous
  // value.
  auto sub = c.listen(doubleProvider, record, true);
  c.notifier(baseProvider).setState(4);
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_EQ(calls[0].first, std::nullopt);
  EXPECT_EQ(calls[0].second, 2);
  EXPECT_EQ(calls[1].first, 2);
  EXPECT_EQ(calls[1].second, 8);
  sub.close();
  c.notifier(baseProvider).setState(5);
  // Still two: the change to 5 came after close().
  EXPECT_EQ(calls.size(), 2u);
}

// A notifier whose build watches another provider is rebuilt when it
// changes; its operations work on the rebuilt state.
class EchoNotifier final : public Notifier<std::int64_t> {
 public:
  // Watching here ties the whole state to baseProvider: when that changes, build() runs again and
  // its result replaces what operations such as bump() have set.
  std::int64_t build(Ref& ref) override { return ref.watch(baseProvider) + 100; }
  void bump() { setState(state() + 1); }
};
const NotifierProvider<EchoNotifier> echoProvider("echoProvider");

TEST(StateDerived, NotifierRebuildsWhenWhatItWatchesChanges) {
  Container c;
  auto sub = c.listen(echoProvider, Listener<std::int64_t>([](auto&, auto&) {}));
  c.notifier(echoProvider).bump();
  // 1 + 100 from the build, plus one from bump().
  EXPECT_EQ(c.read(echoProvider), 102);
  c.notifier(baseProvider).setState(7);
  // 7 + 100. The earlier bump is gone; the rebuild does not carry it over to 108.
  EXPECT_EQ(c.read(echoProvider), 107);
}

// ---- A watcher that writes during notification ----

const StateProvider<std::int64_t> sourceProvider("sourceProvider", [] { return std::int64_t{0}; });
const StateProvider<std::int64_t> mirrorProvider("mirrorProvider", [] { return std::int64_t{0}; });
const Provider<std::int64_t> mirrorPlusOneProvider("mirrorPlusOneProvider",
                                                   [](Ref& ref) { return ref.watch(mirrorProvider) + 1; });

TEST(StateDerived, ListenerSettingAnotherProviderReachesItsWatchers) {
  Container c;
  // Writes to a second provider while the first is still notifying, so the container has to cope
  // with a change that starts inside another.
  Listener<std::int64_t> copy = [&c](auto&, const std::int64_t& v) { c.notifier(mirrorProvider).setState(v * 10); };
  auto a = c.listen(sourceProvider, copy);
  std::vector<std::int64_t> seen;
  Listener<std::int64_t> record = [&seen](auto&, const std::int64_t& v) { seen.push_back(v); };
  auto b = c.listen(mirrorPlusOneProvider, record);
  c.notifier(sourceProvider).setState(3);
  c.notifier(sourceProvider).setState(4);
  // 3 is mirrored as 30 and gives 31, 4 as 40 and gives 41; no value is skipped or reported twice.
  EXPECT_EQ(seen, (std::vector<std::int64_t>{31, 41}));
  EXPECT_EQ(c.read(mirrorProvider), 40);
}

// ---- Cycles and failures ----

extern const Provider<int> cycleAProvider;
// Each of the two lambdas names the other provider, so both need a declaration ahead of the
// definitions; for a const object without an initializer that takes extern.
extern const Provider<int> cycleBProvider;
const Provider<int> cycleAProvider("cycleAProvider", [](Ref& ref) { return ref.watch(cycleBProvider) + 1; });
const Provider<int> cycleBProvider("cycleBProvider", [](Ref& ref) { return ref.watch(cycleAProvider) + 1; });

TEST(StateDerived, CycleIsRefusedWithAClearError) {
  Container c;
  try {
    c.read(cycleAProvider);
    FAIL() << "a cycle was computed";
  } catch (const ProviderCycleError& e) {
    // The message lists the path from the provider that was read back to itself, which shows where
    // the cycle closes.
    EXPECT_NE(std::string(e.what()).find("cycleAProvider -> cycleBProvider -> cycleAProvider"), std::string::npos)
        << e.what();
  }
  // The container stays usable.
  EXPECT_EQ(c.read(doubleProvider), 2);
  // Entering the cycle from the other end is refused as well, also after an earlier failure in the
  // same container.
  EXPECT_THROW(c.read(cycleBProvider), ProviderCycleError);
}

int gFailBuilds = 0;
const StateProvider<bool> failSwitchProvider("failSwitchProvider", [] { return true; });
const Provider<int> flakyProvider("flakyProvider", [](Ref& ref) {
  ++gFailBuilds;
  // The switch is watched before the throw, so the failed build has already read what its outcome
  // depends on.
  if (ref.watch(failSwitchProvider)) throw std::runtime_error("not yet");
  return 1;
});

TEST(StateDerived, FailedBuildIsTriedAgainOnTheNextRead) {
  Container c;
  // The exception of the build reaches the caller of read() with its own type.
  EXPECT_THROW(c.read(flakyProvider), std::runtime_error);
  c.notifier(failSwitchProvider).setState(false);
  EXPECT_EQ(c.read(flakyProvider), 1);
}

// ---- Lifetimes ----

int gSquareBuilds = 0;
// The argument selects the member, and members are built separately; the counter covers all of
// them.
const ProviderFamily<std::int64_t, std::int64_t> squareProvider(
    "squareProvider", computedMembers<std::int64_t, std::int64_t>([](Ref&, const std::int64_t& n) {
      ++gSquareBuilds;
      return n * n;
    }));
const StateProvider<int> keptProvider("keptProvider", [] { return 0; }, Lifetime::keepAlive);
// No lifetime given: the next test shows that such a provider is dropped when nothing watches it.
const StateProvider<int> autoProvider("autoProvider", [] { return 0; });

TEST(StateLifetime, UnwatchedIsDisposedOnTheNextTurnAndKeptAliveStays) {
  auto sched = std::make_shared<ManualScheduler>();
  Container c({}, sched);
  // notifier() creates the state without a watcher, so the disposal is already waiting for the
  // next turn of the scheduler.
  c.notifier(autoProvider).setState(5);
  c.notifier(keptProvider).setState(5);
  EXPECT_EQ(c.read(autoProvider), 5);  // same turn: still there
  sched->runPending();
  // Has to come before the read below, which creates the state again.
  EXPECT_FALSE(c.exists(autoProvider));
  // Built anew with the start value; the 5 went with the old state.
  EXPECT_EQ(c.read(autoProvider), 0);
  EXPECT_EQ(c.read(keptProvider), 5);
}

TEST(StateLifetime, FamilyMemberSharedByWatchersDisposedAfterTheLast) {
  auto sched = std::make_shared<ManualScheduler>();
  Container c({}, sched);
  gSquareBuilds = 0;
  Listener<std::int64_t> none = [](auto&, auto&) {};
  auto a = c.listen(squareProvider(3), none);
  auto b = c.listen(squareProvider(3), none);
  auto other = c.listen(squareProvider(4), none);
  // Three subscriptions but two different arguments: the watchers of 3 share one state.
  EXPECT_EQ(gSquareBuilds, 2);
  // Equal arguments give the very same provider object, so separate calls with 3 reach the same
  // state in a container.
  EXPECT_EQ(&squareProvider(3), &squareProvider(3));
  EXPECT_NE(&squareProvider(3), &squareProvider(4));
  a.close();
  sched->runPending();
  // b still watches, so closing a must not dispose of the member.
  EXPECT_TRUE(c.exists(squareProvider(3)));
  b.close();
  sched->runPending();
  EXPECT_FALSE(c.exists(squareProvider(3)));
  auto again = c.listen(squareProvider(3), none);
  // The dropped member is computed again: builds for 3, for 4, and for 3 once more.
  EXPECT_EQ(gSquareBuilds, 3);
}

TEST(StateLifetime, DisposingADependentReleasesWhatItWatched) {
  auto sched = std::make_shared<ManualScheduler>();
  Container c({}, sched);
  {
    auto sub = c.listen(doubleProvider, Listener<std::int64_t>([](auto&, auto&) {}));
    c.notifier(baseProvider).setState(3);
  }
  // The subscription has ended with its block. A single run has to drop both: once doubleProvider
  // goes, baseProvider has no watcher left.
  sched->runPending();
  EXPECT_FALSE(c.exists(doubleProvider));
  EXPECT_FALSE(c.exists(baseProvider));
}

// ---- Families ----

struct PairArg final : f::Record<PairArg> {
  std::string name;
  std::optional<std::string> url;
  static constexpr auto describe() {
    return record("PairArg", field("name", &PairArg::name), field("url", &PairArg::url));
  }
};

// The last argument chooses the text form that puts the argument straight after the name;
// TextForms shows the difference from the default form.
const ProviderFamily<std::string, PairArg> pairProvider(
    "pairProvider",
    computedMembers<std::string, PairArg>([](Ref&, const PairArg& a) { return a.name + a.url.value_or("-"); }),
    FamilyText::appended);

TEST(StateFamily, MembersAreEqualExactlyWhenArgumentsAre) {
  EXPECT_EQ(&pairProvider(PairArg{.name = "a", .url = "u"}), &pairProvider(PairArg{.name = "a", .url = "u"}));
  // A missing url is a different argument from "u", although the names are equal.
  EXPECT_NE(&pairProvider(PairArg{.name = "a", .url = "u"}), &pairProvider(PairArg{.name = "a"}));
  EXPECT_EQ(&loadingProvider(f::LoadingTag::profiles), &loadingProvider(f::LoadingTag::profiles));
  EXPECT_NE(&isUpdatingProvider("provider_a"), &isUpdatingProvider("provider_b"));
}

TEST(StateFamily, TextForms) {
  EXPECT_EQ(squareProvider(3).text(), "squareProvider(3)");
  EXPECT_EQ(squareProvider(3).name(), "squareProvider");
  EXPECT_EQ(loadingProvider(f::LoadingTag::profiles).text(), "loadingProvider(LoadingTag.profiles)");
  // The brackets come from the text of the record. The appended form adds none of its own, unlike
  // squareProvider(3) above.
  EXPECT_EQ(pairProvider(PairArg{.name = "a"}).text(), "pairProviderPairArg(name: a, url: null)");
  EXPECT_EQ(baseProvider.text(), "baseProvider");
}

TEST(StateFamily, HolderKnowsItsArgument) {
  Container c;
  // A holder can ask for the argument it was created with, here the provider's name.
  EXPECT_EQ(c.notifier(isUpdatingProvider("provider_x")).familyArgument(), "provider_x");
  EXPECT_EQ(c.read(queryProvider(f::QueryTag::proxies)), "");
  EXPECT_TRUE(c.read(selectedItemsProvider("list")).empty());
  EXPECT_EQ(c.read(selectedItemProvider("list")), std::nullopt);
}

// ---- Overrides ----

const NotifierProvider<CounterHolder> tickProvider("tickProvider");

TEST(StateOverride, ValueAndBuildAreReplacedAtCreation) {
  Container c({baseProvider.overrideWithValue(10), tripleProvider.overrideWith([](Ref&) { return std::int64_t{-1}; }),
               tickProvider.overrideWithValue(41)});
  EXPECT_EQ(c.read(doubleProvider), 20);
  // 10 * 2 + (-1) = 19: the replaced build of tripleProvider no longer depends on baseProvider.
  EXPECT_EQ(c.read(sumProvider), 19);
  // An overridden holder keeps its operations.
  c.notifier(baseProvider).updateState([](std::int64_t v) { return v + 1; });
  // The override sets the start value and does not fix it: 10 + 1 = 11, doubled 22.
  EXPECT_EQ(c.read(doubleProvider), 22);
  // The old value is returned, so 41 comes back and 42 stays.
  EXPECT_EQ(c.notifier(tickProvider).incrementState(), 41);
  EXPECT_EQ(c.read(tickProvider), 42);
  // Other containers are not affected.
  Container plain;
  EXPECT_EQ(plain.read(doubleProvider), 2);
}

// ---- Update operations ----

TEST(StateOperations, IncrementAppendAndClear) {
  // Both providers are locals and stand before the container, which refers to them, so that they
  // are destroyed after it.
  NotifierProvider<CounterHolder> counter("counterProvider");
  NotifierProvider<BoundedListHolder<f::Traffic>> traffic(
      "trafficProvider", [] { return std::make_unique<BoundedListHolder<f::Traffic>>(); });
  // The override supplies the capacity of 30; the appends below rely on it.
  Container c({traffic.overrideWithValue(f::BoundedList<f::Traffic>(30))});
  EXPECT_EQ(c.notifier(counter).incrementState(), 0);
  EXPECT_EQ(c.read(counter), 1);

  // Fills the list with 0 to 29 before the listener is attached, so the count starts with the
  // append that overflows.
  for (int i = 0; i < 30; ++i) c.notifier(traffic).appendBounded(f::Traffic{.up = double(i)});
  int told = 0;
  Listener<f::BoundedList<f::Traffic>> count = [&told](auto&, auto&) { ++told; };
  auto sub = c.listen(traffic, count);
  c.notifier(traffic).appendBounded(f::Traffic{.up = 30});
  EXPECT_EQ(told, 1);
  auto items = c.read(traffic).list();
  ASSERT_EQ(items.size(), 30u);
  // The append of 30 pushed out the oldest entry, 0.
  EXPECT_EQ(items.front().up, 1);
  EXPECT_EQ(items.back().up, 30);
  c.notifier(traffic).clearBoundedState();
  // Clearing tells the listener once, not once for each item removed.
  EXPECT_EQ(told, 2);
  EXPECT_EQ(c.read(traffic).size(), 0u);
}

TEST(StateOperations, SelectedItemKeepsItsSelectionOnNone) {
  Container c;
  auto& h = c.notifier(selectedItemProvider("list"));
  h.updateState([](const std::optional<std::string>&) { return std::optional<std::string>("k"); });
  // An empty result from the updater keeps the state, so a selection cannot be cleared this way;
  // setState() below can do it.
  h.updateState([](const std::optional<std::string>&) { return std::optional<std::string>(); });
  EXPECT_EQ(c.read(selectedItemProvider("list")), "k");
  h.setState(std::nullopt);
  EXPECT_EQ(c.read(selectedItemProvider("list")), std::nullopt);
}

// ---- The loading flag ----

struct LoadingStep {
  // Counted from the start of the case, not from the step before; the steps must be in ascending
  // order, since the clock only goes forward.
  std::int64_t atMs;
  enum { start, stop, check } op;
  // Read for check steps alone; start and stop leave it at its default.
  bool expected = false;
};

TEST(StateLoading, StopIsHeldBackUntilASecondHasPassed) {
  struct Case {
    const char* what;
    std::vector<LoadingStep> steps;
  };
  // A stop is held back so that the flag stays true for at least a second after its start: a stop
  // at 200 ms waits another 800. In the third case the stop at 100 would take effect at 1000, but
  // the start at 400 cancels it, so the flag is still true at 3000.
  const Case cases[] = {
      {"stop after 200 ms turns false 1 s after the start",
       {{0, LoadingStep::start}, {200, LoadingStep::stop}, {200, LoadingStep::check, true},
        {999, LoadingStep::check, true}, {1000, LoadingStep::check, false}}},
      {"stop after 1500 ms turns false at once",
       {{0, LoadingStep::start}, {1500, LoadingStep::stop}, {1500, LoadingStep::check, false}}},
      {"a start after a quick stop wins",
       {{0, LoadingStep::start}, {100, LoadingStep::stop}, {400, LoadingStep::start},
        {1000, LoadingStep::check, true}, {3000, LoadingStep::check, true}}},
      {"stop without a start turns false at once", {{0, LoadingStep::stop}, {0, LoadingStep::check, false}}},
  };
  for (const auto& tc : cases) {
    auto sched = std::make_shared<ManualScheduler>();
    Container c({}, sched);
    // The reference is kept over all steps, which works because the members of loadingProvider
    // stay alive without a watcher.
    auto& flag = c.notifier(loadingProvider(f::LoadingTag::proxies));
    std::int64_t now = 0;
    for (const auto& s : tc.steps) {
      // Advances by the difference; a check at the same time as the step before moves the clock by
      // 0 ms.
      sched->advance(milliseconds(s.atMs - now));
      now = s.atMs;
      if (s.op == LoadingStep::start) flag.startLoading();
      if (s.op == LoadingStep::stop) flag.stopLoading();
      if (s.op == LoadingStep::check) {
        EXPECT_EQ(c.read(loadingProvider(f::LoadingTag::proxies)), s.expected) << tc.what << " at " << s.atMs;
      }
    }
  }
}

TEST(StateLoading, MembersKeepTheirValueUnwatched) {
  auto sched = std::make_shared<ManualScheduler>();
  Container c({}, sched);
  c.notifier(loadingProvider(f::LoadingTag::profiles)).startLoading();
  c.notifier(isUpdatingProvider("p")).setState(true);
  sched->runPending();
  EXPECT_TRUE(c.read(loadingProvider(f::LoadingTag::profiles)));
  // Checked before the read, which would create the member again.
  EXPECT_FALSE(c.exists(isUpdatingProvider("p")));
  EXPECT_FALSE(c.read(isUpdatingProvider("p")));
}

TEST(StateLoading, OverriddenStartValueStillLoads) {
  auto sched = std::make_shared<ManualScheduler>();
  Container c({loadingProvider(f::LoadingTag::profiles).overrideWithValue(true)}, sched);
  auto& flag = c.notifier(loadingProvider(f::LoadingTag::profiles));
  EXPECT_TRUE(c.read(loadingProvider(f::LoadingTag::profiles)));
  flag.stopLoading();  // no start remembered: at once
  EXPECT_FALSE(c.read(loadingProvider(f::LoadingTag::profiles)));
  flag.startLoading();
  flag.stopLoading();
  // Started and stopped at the same instant, so the whole second is still to run. The earlier stop
  // without a start must not have switched this off.
  EXPECT_TRUE(c.read(loadingProvider(f::LoadingTag::profiles)));
  sched->advance(milliseconds(1000));
  EXPECT_FALSE(c.read(loadingProvider(f::LoadingTag::profiles)));
}

// ---- Asynchronous values ----

class SlowNotifier final : public Notifier<AsyncValue<int>> {
 public:
  // Starts as loading and watches nothing, so a value can come only through setState().
  AsyncValue<int> build(Ref&) override { return AsyncValue<int>::loading(); }
};
const NotifierProvider<SlowNotifier> slowProvider("slowProvider");

TEST(StateAsync, WhenReadyGivesTheFirstValueThatIsNotLoading) {
  Container c;
  std::vector<int> got;
  // Opens the value without a check: the callback is called with something that is not loading,
  // and this test sets nothing but data.
  auto sub = whenReady<int>(c, slowProvider, [&got](const AsyncValue<int>& v) { got.push_back(*v.value); });
  EXPECT_TRUE(got.empty());
  c.notifier(slowProvider).setState(AsyncValue<int>::data(7));
  c.notifier(slowProvider).setState(AsyncValue<int>::data(8));
  // The 8 is not delivered: the callback runs once and is then finished.
  EXPECT_EQ(got, (std::vector<int>{7}));
}

// ---- The seam for QML ----

TEST(StateSeam, BoundValueFollowsItsProvider) {
  Container c;
  int changes = 0;
  BoundValue<std::int64_t> doubled(c, doubleProvider, [&changes] { ++changes; });
  // Bound to a selection, so its callback runs when the answer to "above 5" changes, not for each
  // new number.
  BoundValue<bool> big(c, doubleProvider.select([](std::int64_t v) { return v > 5; }), [&changes] { ++changes; });
  EXPECT_EQ(doubled.value(), 2);
  EXPECT_FALSE(big.value());
  c.notifier(baseProvider).setState(2);
  EXPECT_EQ(doubled.value(), 4);
  // 2 doubled is 4: the number has changed, the flag is still false.
  EXPECT_EQ(changes, 1);
  c.notifier(baseProvider).setState(3);
  EXPECT_TRUE(big.value());
  // 3 doubled is 6: this time both bindings report, which makes 1 + 2.
  EXPECT_EQ(changes, 3);
}

// ---- The Qt scheduler ----

TEST(StateQtScheduler, PostsAndTimersRunOnTheEventLoop) {
  // Declared first, so an application made here is destroyed after the scheduler and the loop that
  // need it.
  std::unique_ptr<QCoreApplication> app;
  static int argc = 1;
  static char name[] = "state_test";
  static char* argv[] = {name, nullptr};
  if (!QCoreApplication::instance()) app = std::make_unique<QCoreApplication>(argc, argv);

  auto sched = makeQtScheduler();
  std::vector<std::string> events;
  QEventLoop loop;
  sched->post([&events] { events.push_back("posted"); });
  // Due before the 20 ms timer, so if cancelling did not work, its entry would be in the list
  // before the loop ends.
  auto cancelled = sched->startTimer(milliseconds(5), [&events] { events.push_back("cancelled"); });
  sched->cancelTimer(cancelled);
  sched->startTimer(milliseconds(20), [&events, &loop] {
    events.push_back("timer");
    loop.quit();
  });
  // Ends the loop if the timer never fires; "timer" is then missing and the comparison below fails
  // instead of the test hanging.
  QTimer::singleShot(5000, &loop, &QEventLoop::quit);  // bound
  loop.exec();
  EXPECT_EQ(events, (std::vector<std::string>{"posted", "timer"}));
}

}  // namespace
}  // namespace tarvix::state
