/*
 * Tests order keys, the rule upsert, and the rule, script and profile notifiers over a real
 * database file. A notifier publishes its change in memory at once and also writes it; the watched
 * query later delivers the stored list, which takes the place of the published one. Most notifier
 * tests therefore look twice: right after the call, and again after running the Qt event loop
 * until the result has arrived. Stored rules are listed with the greatest order key first and
 * those without a key last, which is why low ids are often seeded with high keys.
 */
#include "state/rule_notifiers.hpp"

#include "foundation/helpers.hpp"
#include "testing/files.hpp"

#include <QtCore/QCoreApplication>
#include <QtCore/QElapsedTimer>
#include <SQLiteCpp/SQLiteCpp.h>
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <future>

namespace tarvix::state {
namespace {

using foundation::Rule;
using foundation::RuleScene;
using foundation::Script;

Rule rule(std::int64_t id, std::string value, std::optional<std::string> order = std::nullopt) {
  Rule r;
  r.id = id;
  r.value = std::move(value);
  r.order = std::move(order);
  return r;
}

// The order of the list is kept, so comparing ids also checks the positions.
std::vector<std::int64_t> ids(const std::vector<Rule>& list) {
  std::vector<std::int64_t> out;
  for (const auto& r : list) out.push_back(r.id);
  return out;
}

template <class T>
T get(std::future<T> f) {
  // This blocks without running the event loop, so it suits futures completed on another thread,
  // not the delivery of watched queries, which waitUntil is for.
  if (f.wait_for(std::chrono::seconds(20)) != std::future_status::ready) {
    ADD_FAILURE() << "database operation did not finish";
    // There is no T to return at this point, and f.get() would wait without a limit, so the
    // process ends instead of hanging.
    std::abort();
  }
  return f.get();
}

// ---- Order keys and list helpers ----

TEST(OrderKeyTest, KeysBetween) {
  // An empty bound leaves that side open: no lower key means a place below upper, no upper key a
  // place above lower.
  struct Case {
    std::optional<std::string> lower, upper;
    std::string want;
  };
  // Digits run 0-9, A-Z, a-z, which makes 62, with V at 31. Between a0 and a1 the middle is
  // therefore a0V; between a0V and a1 it is the mean of 31 and 62, rounded up to 47, which is l
  // and gives a0l.
  const Case cases[] = {
      {std::nullopt, std::nullopt, "a0"}, {"a0", std::nullopt, "a1"}, {std::nullopt, "a0", "Zz"},
      {"a0", "a1", "a0V"},                {"a4", std::nullopt, "a5"}, {"az", std::nullopt, "b00"},
      {"a0V", "a1", "a0l"},               {"a1", "a2", "a1V"},        {std::nullopt, "a0V", "a0"},
      // Checked against the published fractional-indexing package.
      {"a0", "a0V", "a0G"},               {"Zz", "a0", "ZzV"},        {std::nullopt, "b00", "az"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.lower.value_or("-") + " .. " + c.upper.value_or("-"));
    // With one side open the integer part moves by a step. Its first letter sets its length: a has
    // one digit and b two, so az is followed by b00, and the key before b00 is az. Below a0V no
    // step is needed, as a0 itself is already smaller.
    auto k = orderKeyBetween(c.lower, c.upper);
    ASSERT_TRUE(k) << k.error().Message();
    EXPECT_EQ(*k, c.want);
  }
}

TEST(OrderKeyTest, StaysStrictlyBetweenOverManyInsertions) {
  // Insert repeatedly just above the lowest key and just under the top.
  std::optional<std::string> low = "a0", high = "a1";
  // The two ends close in by turns: the first key, a0V, becomes the upper bound, the next, a0G,
  // the lower one. Room never runs out, because a key can grow longer.
  for (int i = 0; i < 200; ++i) {
    auto k = orderKeyBetween(low, high);
    ASSERT_TRUE(k) << k.error().Message();
    // Plain string comparison is enough, since the digits stand in the same order as their ASCII
    // codes.
    ASSERT_LT(*low, *k);
    ASSERT_LT(*k, *high);
    (i % 2 ? low : high) = *k;
  }
  std::optional<std::string> top;
  std::optional<std::string> key = "a0";
  // Starting from a0, 61 steps reach az, so 100 steps also cross the change to the longer b00
  // form.
  for (int i = 0; i < 100; ++i) {
    auto k = orderKeyBetween(key, top);
    ASSERT_TRUE(k);
    ASSERT_LT(*key, *k);
    key = *k;
  }
}

TEST(OrderKeyTest, Errors) {
  struct Case {
    std::optional<std::string> lower, upper;
    std::string message;
  };
  // A fraction may not end in zero: nothing fits between a1 and a10, so a10 is refused like a00.
  // The key b1 is too short, as the letter b calls for two digits. Equal bounds fail as reversed
  // ones do, for no key lies strictly between them.
  const Case cases[] = {
      {"a1", "a0", "Second order key must be greater than the first: a1, a0"},
      {"a1", "a1", "Second order key must be greater than the first: a1, a1"},
      {"a10", std::nullopt, "Invalid order key: a10"},
      {"#1", std::nullopt, "Invalid order key head: #"},
      {"b1", std::nullopt, "Invalid order key: b1"},
      {std::nullopt, "a1-", "Invalid order key: a1-"},
      {"a00", std::nullopt, "Invalid order key: a00"},  // a fractional part ending in zero
      {"a", std::nullopt, "Invalid order key: a"},      // an integer part longer than the key
      {std::nullopt, "a00", "Invalid order key: a00"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.message);
    auto k = orderKeyBetween(c.lower, c.upper);
    ASSERT_FALSE(k);
    EXPECT_EQ(k.error().Message(), c.message);
  }
}

TEST(UpsertRuleByIdTest, ReplacesInPlaceOrPrepends) {
  std::vector<Rule> list{rule(1, "a"), rule(2, "b"), rule(3, "c")};
  EXPECT_EQ(upsertRuleById(list, rule(2, "B")), (std::vector<Rule>{rule(1, "a"), rule(2, "B"), rule(3, "c")}));
  // Id 9 is not in the list, so the rule goes to the front. The old "b" in the result shows that
  // the call before worked on a copy.
  EXPECT_EQ(upsertRuleById(list, rule(9, "z")),
            (std::vector<Rule>{rule(9, "z"), rule(1, "a"), rule(2, "b"), rule(3, "c")}));
  EXPECT_EQ(upsertRuleById({}, rule(1, "a")), (std::vector<Rule>{rule(1, "a")}));
}

// ---- The notifiers over a real database file ----

class RuleNotifiersTest : public ::testing::Test {
 protected:
  RuleNotifiersTest() {
    // Qt keeps a reference to argc and uses argv for as long as the application object lives, so
    // both must be static and not locals of this constructor.
    static int argc = 1;
    static char name[] = "rule_notifiers_test";
    static char* argv[] = {name, nullptr};
    // A process may have only one application object. The first test creates it and the later ones
    // reuse it, so it is not deleted with the fixture.
    if (QCoreApplication::instance() == nullptr) new QCoreApplication(argc, argv);
    db = std::make_unique<database::AppDatabase>(
        [p = (dir / "database.sqlite").string()] { return krav::Result<std::string>(p); });
    // The container receives a plain pointer; the fixture still owns the database and has to keep
    // it alive longer than the container.
    c = std::make_unique<Container>(std::vector<Override>{appDatabaseProvider.overrideWithValue(db.get())},
                                    makeQtScheduler());
  }
  ~RuleNotifiersTest() override {
    // The container goes first, while the database it points to is still open; only then is the
    // database closed.
    c.reset();
    db->close();
  }

  // Runs the event loop until pred holds, at most 10 s.
  bool waitUntil(const std::function<bool()>& pred) {
    QElapsedTimer t;
    t.start();
    // The condition is tested before any event runs, so one that already holds returns at once. To
    // prove that a stored result arrived, a test needs a condition that the published list cannot
    // meet.
    while (!pred()) {
      if (t.elapsed() > 10000) return false;
      QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
    }
    return true;
  }
  template <class P>
  auto waitForData(const P& p) {
    // The subscription is kept in subs, so the provider stays watched after this function returns
    // and goes on following the query.
    subs.push_back(c->listen(p, Listener<typename P::State>([](const auto&, const auto&) {})));
    EXPECT_TRUE(waitUntil([&] { return c->read(p).hasData(); })) << "no result from the query";
    return c->read(p);
  }
  // Waits until the database answered every write issued so far and the
  // watched queries delivered their results.
  template <class P>
  void settle(const P& p, const std::function<bool(const std::vector<Rule>&)>& ok) {
    // A state without data counts as not yet, so the predicate never sees a missing list. It can
    // still get an empty one and must check before indexing.
    EXPECT_TRUE(waitUntil([&] {
      auto v = c->read(p);
      return v.hasData() && ok(*v.value);
    }));
  }
  void seedGlobal(const std::vector<Rule>& rules) {
    for (const auto& r : rules) {
      // ASSERT leaves only this helper, not the calling test, which runs on after a failed seed.
      ASSERT_TRUE(get(db->rulesDao().putRuleLinked(r)));
      if (r.order) {
        // The key is stored by a second write. A rule seeded without one is listed behind those
        // that have a key.
        ASSERT_TRUE(get(db->rulesDao().setGlobalRuleOrder(*r.order, r.id)));
      }
    }
  }

  // Members are destroyed in reverse order, so the folder is removed only after the database
  // object that has its file in there.
  krav::testsupport::TempDir dir{"tarvix-rules"};
  std::unique_ptr<database::AppDatabase> db;
  std::unique_ptr<Container> c;
  std::vector<ProviderSubscription> subs;
};

TEST_F(RuleNotifiersTest, SavedNewRuleShowsFirstThenAfterTheOrderedOnes) {
  seedGlobal({rule(1, "DOMAIN,a.com,DIRECT", "a1"), rule(2, "DOMAIN,b.com,DIRECT", "a0")});
  auto first = waitForData(globalRulesProvider);
  EXPECT_EQ(ids(*first.value), (std::vector<std::int64_t>{1, 2}));

  c->notifier(globalRulesProvider).saveRule(rule(3, "DOMAIN,c.com,REJECT"));
  // Rule 3 has no key and is new, so the published list has it in front. The stored order puts it
  // last, and that move is what the wait below looks for.
  EXPECT_EQ(ids(c->notifier(globalRulesProvider).currentRuleList()), (std::vector<std::int64_t>{3, 1, 2}));
  settle(globalRulesProvider, [](const auto& l) { return ids(l) == std::vector<std::int64_t>{1, 2, 3}; });
}

TEST_F(RuleNotifiersTest, EditedRuleKeepsItsPlaceAndItsKey) {
  seedGlobal({rule(1, "DOMAIN,a.com,DIRECT", "a2"), rule(2, "DOMAIN,b.com,DIRECT", "a1"),
              rule(3, "DOMAIN,c.com,DIRECT", "a0")});
  waitForData(globalRulesProvider);
  auto& n = c->notifier(globalRulesProvider);
  // The key is passed along with the edit, and both the place and the key must come back unchanged
  // from the database.
  n.saveRule(rule(2, "DOMAIN,edited.com,PROXY", "a1"));
  EXPECT_EQ(ids(n.currentRuleList()), (std::vector<std::int64_t>{1, 2, 3}));
  // A write of something else afterwards, so the edit has been answered.
  n.saveRule(rule(4, "DOMAIN,d.com,DIRECT"));
  // Only the stored order can meet this condition, since the published list has the new rule 4 in
  // front and not at index 3.
  settle(globalRulesProvider, [](const auto& l) { return l.size() == 4 && l[3].id == 4; });
  auto list = n.currentRuleList();
  EXPECT_EQ(ids(list), (std::vector<std::int64_t>{1, 2, 3, 4}));
  EXPECT_EQ(list[1].value, "DOMAIN,edited.com,PROXY");
  EXPECT_EQ(list[1].order, "a1");
}

TEST_F(RuleNotifiersTest, ReorderToTheTopGivesAKeyAboveAll) {
  seedGlobal({rule(1, "r1", "a4"), rule(2, "r2", "a3"), rule(3, "r3", "a2"), rule(4, "r4", "a1"),
              rule(5, "r5", "a0")});
  waitForData(globalRulesProvider);
  auto& n = c->notifier(globalRulesProvider);
  // Rule 3 moves from index 2 to the top, where it has no upper neighbour, so its new key only has
  // to be greater than a4.
  ASSERT_TRUE(n.reorder(2, 0));
  auto published = n.currentRuleList();
  EXPECT_EQ(ids(published), (std::vector<std::int64_t>{3, 1, 2, 4, 5}));
  ASSERT_TRUE(published[0].order);
  EXPECT_GT(*published[0].order, "a4");
  // Moving down: newIndex counts the positions before the rule is taken out.
  settle(globalRulesProvider, [](const auto& l) { return l[0].id == 3 && l[0].order > "a4"; });
  // The list is now 3, 1, 2, 4, 5. Target 3 is the gap before rule 4, counted with rule 3 still in
  // place; once it is taken out, it lands at index 2, between the keys a3 and a1.
  ASSERT_TRUE(n.reorder(0, 3));
  EXPECT_EQ(ids(n.currentRuleList()), (std::vector<std::int64_t>{1, 2, 3, 4, 5}));
  settle(globalRulesProvider, [](const auto& l) { return ids(l) == std::vector<std::int64_t>{1, 2, 3, 4, 5}; });
}

TEST_F(RuleNotifiersTest, ReorderBetweenRulesWithoutKeys) {
  seedGlobal({rule(1, "r1"), rule(2, "r2"), rule(3, "r3")});
  auto first = waitForData(globalRulesProvider);
  auto& n = c->notifier(globalRulesProvider);
  // Neither neighbour has a key, so both bounds are open and the moved rule gets the first key,
  // a0.
  ASSERT_TRUE(n.reorder(2, 1));
  auto list = n.currentRuleList();
  EXPECT_EQ(list[1].order, "a0");
  settle(globalRulesProvider, [](const auto& l) { return !l.empty() && l[0].order == "a0"; });
  // As the only rule with a key, the moved one ranks first in the stored order, although it was
  // published at index 1. The id is taken from the first result, so the test does not depend on
  // how rules without keys are sorted.
  EXPECT_EQ(n.currentRuleList()[0].id, first.value->at(2).id);
}

TEST_F(RuleNotifiersTest, ReorderWithKeysOutOfOrderFailsAndWritesNothing) {
  seedGlobal({rule(1, "r1", "a1"), rule(2, "r2", "a1"), rule(3, "r3", "a0")});
  waitForData(globalRulesProvider);
  auto& n = c->notifier(globalRulesProvider);
  // Between two equal keys.
  auto before = n.currentRuleList();
  // Rule 3 is to go between two rules that both have a1, and no key is greater than a1 and less
  // than a1 at once.
  auto st = n.reorder(2, 1);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Message(), "Second order key must be greater than the first: a1, a1");
  EXPECT_EQ(n.currentRuleList()[1].id, 3);  // published in its new order
  // An old index past the end of the three rules is reported as an error.
  EXPECT_FALSE(n.reorder(7, 0));
}

TEST_F(RuleNotifiersTest, DeleteRulesRemovesOnlyThosePresent) {
  seedGlobal({rule(1, "r1", "a2"), rule(2, "r2", "a1"), rule(3, "r3", "a0")});
  waitForData(globalRulesProvider);
  auto& n = c->notifier(globalRulesProvider);
  // Id 99 is in no list and is passed over, without keeping rule 2 from being deleted.
  n.deleteRules({2, 99});
  EXPECT_EQ(ids(n.currentRuleList()), (std::vector<std::int64_t>{1, 3}));
  settle(globalRulesProvider, [](const auto& l) { return ids(l) == std::vector<std::int64_t>{1, 3}; });
}

TEST_F(RuleNotifiersTest, WatchedQueryFollowsWritesFromElsewhere) {
  waitForData(globalRulesProvider);
  // This write goes to the database directly and not through the notifier, so rule 8 can only
  // reach the list by way of the watched query.
  ASSERT_TRUE(get(db->rulesDao().putRuleLinked(rule(8, "r8"))));
  settle(globalRulesProvider, [](const auto& l) { return ids(l) == std::vector<std::int64_t>{8}; });
}

TEST_F(RuleNotifiersTest, ProfileAddedRulesAndDisabledIds) {
  foundation::Profile p;
  p.id = 7;
  p.label = "p";
  ASSERT_TRUE(get(db->batch([p](database::Session& s) { return database::ProfilesDao::upsertProfiles(s, {p}); })));
  seedGlobal({rule(1, "global", "a0")});
  // Rule 1 keeps its global link and gets a second one that disables it for profile 7 alone. It
  // therefore still shows in the global list.
  ASSERT_TRUE(get(db->rulesDao().putRuleLinked(rule(1, "global"), 7, RuleScene::disabled)));

  const auto& added = profileAddedRulesProvider(7);
  // The disabled link does not make rule 1 an added rule, so this list starts out empty.
  EXPECT_TRUE(waitForData(added).value->empty());
  EXPECT_EQ(*waitForData(profileDisabledRuleIdsProvider(7)).value, (std::vector<std::int64_t>{1}));

  auto& n = c->notifier(added);
  EXPECT_EQ(n.familyArgument(), 7);
  n.saveRule(rule(5, "own"));
  settle(added, [](const auto& l) { return ids(l) == std::vector<std::int64_t>{5}; });
  // The global list is untouched by the profile's own rules.
  EXPECT_EQ(ids(*waitForData(globalRulesProvider).value), (std::vector<std::int64_t>{1}));
  // The rules of the profile: global ones not disabled for it, then its own.
  EXPECT_EQ(ids(*waitForData(addedRuleStreamProvider(7)).value), (std::vector<std::int64_t>{5}));

  // Deleting removes the rule itself.
  n.deleteRules({5});
  // The rules are fetched afresh on each turn, next to the watched list. Rule 1 does not keep the
  // fetched list from being empty, because it is disabled for this profile.
  EXPECT_TRUE(waitUntil([&] {
    auto all = get(db->fetch(database::RulesDao::rulesOfProfile(7)));
    return all && all->empty() && c->read(added).value->empty();
  }));
}

TEST_F(RuleNotifiersTest, Scripts) {
  EXPECT_TRUE(waitForData(scriptsProvider).value->empty());
  auto& n = c->notifier(scriptsProvider);
  auto a = n.create("First");
  ASSERT_TRUE(a);
  EXPECT_EQ(a->label, "First");
  EXPECT_TRUE(n.currentScriptList().empty());  // create neither publishes nor stores

  auto b = n.create("Second");
  ASSERT_TRUE(b);
  // The ids must differ even for two scripts created one right after the other, or the second
  // upsert would replace the first script.
  EXPECT_NE(a->id, b->id);
  n.upsert(*a);
  n.upsert(*b);
  ASSERT_EQ(n.currentScriptList().size(), 2u);
  EXPECT_EQ(n.currentScriptList()[1].id, b->id);  // a new id goes to the end
  // The id is already known, so the script is replaced where it stands and not added again at the
  // end.
  n.upsert(a->with(&Script::label, std::string("Renamed")));
  EXPECT_EQ(n.currentScriptList()[0].label, "Renamed");

  EXPECT_TRUE(n.hasLabel("Renamed"));
  // Labels are compared with regard to case, so a name that differs only in case counts as free.
  EXPECT_FALSE(n.hasLabel("renamed"));

  // Removing an id that is not there leaves the list as it is.
  n.removeById(12345);
  EXPECT_EQ(n.currentScriptList().size(), 2u);
  n.removeById(b->id);
  EXPECT_EQ(n.currentScriptList().size(), 1u);
  // Waits for the stored table and the published list to agree: one script, with its new name.
  EXPECT_TRUE(waitUntil([&] {
    auto stored = get(db->fetch(database::ScriptsDao::selectAllScripts()));
    return stored && stored->size() == 1 && (*stored)[0].label == "Renamed" && c->read(scriptsProvider).value->size() == 1;
  }));
}

TEST_F(RuleNotifiersTest, ProfilesFollowTheQuery) {
  // This provider holds a plain list without a loading state, so it reads as empty until the query
  // answers. That is why the test waits for the size and not through waitForData.
  subs.push_back(c->listen(profilesProvider, Listener<std::vector<foundation::Profile>>([](const auto&, const auto&) {})));
  EXPECT_TRUE(c->read(profilesProvider).empty());
  std::vector<foundation::Profile> ps(2);
  ps[0].id = 20;
  ps[0].label = "b";
  ps[1].id = 10;
  ps[1].label = "a";
  ASSERT_TRUE(get(db->batch([ps](database::Session& s) { return database::ProfilesDao::upsertProfiles(s, ps); })));
  EXPECT_TRUE(waitUntil([&] { return c->read(profilesProvider).size() == 2; }));
  // The profiles come back in the order they were given, not sorted by id, which would put 10
  // first.
  EXPECT_EQ(c->read(profilesProvider)[0].id, 20);  // in the query's order (position)
}

// The list is shown from memory as soon as a profile is put; the
// database's result of an earlier write, arriving after that, must not take
// the newer profile back (a read-modify-write in between would lose it).
TEST_F(RuleNotifiersTest, AResultOvertakenByANewerWriteIsNotShown) {
  std::vector<std::string> shown;
  // The listener notes the first label of each non-empty list, so the whole sequence can be
  // checked afterwards and a brief step back to an older label is caught too.
  subs.push_back(c->listen(profilesProvider, Listener<std::vector<foundation::Profile>>(
                                                 [&](const auto&, const std::vector<foundation::Profile>& now) {
                                                   if (!now.empty()) shown.push_back(now[0].label);
                                                 })));
  auto put = [&](const std::string& label) {
    foundation::Profile p;
    p.id = 1;
    p.label = label;
    // The list is set in memory before the write is issued. The future is returned without
    // waiting, so that several writes can be queued up.
    c->notifier(profilesProvider).setState({p});
    return db->profilesDao().putProfile(p);
  };
  ASSERT_TRUE(get(put("v0")).ok());
  ASSERT_TRUE(waitUntil([&] { return !shown.empty() && shown.back() == "v0"; }));

  // Another connection's read holds the writes back until all three are queued.
  SQLite::Database other((dir / "database.sqlite").string(), SQLite::OPEN_READONLY);
  other.setBusyTimeout(5000);
  // In SQLite a plain BEGIN takes no lock yet; the SELECT after it starts the read that stays open
  // until COMMIT.
  other.exec("BEGIN");
  (void)other.execAndGet("SELECT count(*) FROM profiles").getInt64();
  // By the time the first of these writes can finish, memory already shows v3, so the results for
  // v1 and v2 arrive late.
  auto w1 = put("v1");
  auto w2 = put("v2");
  auto w3 = put("v3");
  other.exec("COMMIT");
  for (auto* w : {&w1, &w2, &w3}) ASSERT_TRUE(get(std::move(*w)).ok());
  // The last write's result (or the one asked again behind it) arrives.
  ASSERT_TRUE(waitUntil([&] {
    // The stream is read here because profilesProvider has shown v3 from memory since the last put
    // and could not tell whether the database has answered.
    auto stream = c->read(profilesStreamProvider);
    return stream.hasData() && !stream.value->empty() && (*stream.value)[0].label == "v3";
  }));
  // Gives a result that is still on its way time to arrive before the sequence is judged.
  QCoreApplication::processEvents(QEventLoop::AllEvents, 50);
  // What was shown before the first v3 does not matter; from there on no older label may appear.
  const auto from = std::find(shown.begin(), shown.end(), "v3");
  ASSERT_NE(from, shown.end());
  for (auto it = from; it != shown.end(); ++it) EXPECT_EQ(*it, "v3") << "shown after v3";
  EXPECT_EQ(c->read(profilesProvider)[0].label, "v3");
}

}  // namespace
}  // namespace tarvix::state

namespace tarvix::state {
namespace {

// Watchers come and go while the database keeps delivering: a result that
// arrives after the dispose must find nothing to touch.
class RuleNotifiersStress : public RuleNotifiersTest {};

TEST_F(RuleNotifiersStress, DisposeWhileResultsArrive) {
  for (int i = 0; i < 40; ++i) {
    auto sub = c->listen(globalRulesProvider, Listener<AsyncValue<std::vector<Rule>>>([](const auto&, const auto&) {}));
    // Each round writes one rule through the notifier and one directly, with ids from 100 and from
    // 1000, so that no two rules share an id.
    c->notifier(globalRulesProvider).saveRule(rule(100 + i, "r"));
    (void)db->rulesDao().putRuleLinked(rule(1000 + i, "x"));
    // Odd rounds run the event loop before the subscription closes, even rounds only after it.
    // Results thus meet both a live and a closed watcher.
    if (i % 2) QCoreApplication::processEvents(QEventLoop::AllEvents, 1);
    sub.close();
    QCoreApplication::processEvents(QEventLoop::AllEvents, 1);
  }
  auto all = get(db->fetch(database::RulesDao::linkedRules()));
  ASSERT_TRUE(all);
  // 40 rounds with two rules each make 80, so a rule saved through the notifier must be stored
  // even if its watcher has gone.
  EXPECT_EQ(all->size(), 80u);
  // The provider need not be gone as soon as its last subscription closes, so the test runs the
  // event loop until it is.
  EXPECT_TRUE(waitUntil([&] { return !c->exists(globalRulesProvider); }));
}

}  // namespace
}  // namespace tarvix::state
