// The global added rules page and the scripts page over a real SQLite
// database: a move writes the moved rule's order key alone (the other
// rules' stored keys stay), two pages keep their own selections, Select
// all twice clears, back clears a selection first, delete; a script's
// single selection.
#include "database/database.hpp"
#include "settings/rules_scripts_qml.hpp"
#include "settings/settings_qml.hpp"
#include "state/families.hpp"
#include "state/rule_notifiers.hpp"
#include "state/settings_notifiers.hpp"
#include "testing/files.hpp"

#include <gtest/gtest.h>

#include <QtCore/QCoreApplication>
#include <QtCore/QElapsedTimer>
#include <QtQml/QJSEngine>
#include <QtTest/QAbstractItemModelTester>

#include <functional>
#include <map>

namespace tarvix::settings {
namespace {

namespace f = foundation;

// Without an order argument the rule carries no order key, and seedGlobal then writes none. So
// rule(1, "DOMAIN,a.example,DIRECT") leaves order as nullopt.
f::Rule rule(std::int64_t id, std::string value, std::optional<std::string> order = std::nullopt) {
  f::Rule r;
  r.id = id;
  r.value = std::move(value);
  r.order = std::move(order);
  return r;
}

// Takes the future by value because a std::future gives up its result once. The thread blocks in
// get(), and this thread's event loop does not run meanwhile, so results that arrive through
// events go through waitUntil instead.
template <class T>
T get(std::future<T> fut) {
  return fut.get();
}

// GoogleTest builds a new fixture for each test, so rules, scripts and selections never carry
// over. The container's database provider is overridden with db, so the pages under test and the
// direct reads in the helpers look at the same rows.
class RulesScriptsTest : public ::testing::Test {
 protected:
  RulesScriptsTest() {
    // QCoreApplication keeps referring to argc and argv for as long as it lives, and the instance
    // outlives this constructor, so these need static storage.
    static int argc = 1;
    static char name[] = "rules_scripts_test";
    static char* argv[] = {name, nullptr};
    // Qt allows one application object per process. The first fixture creates it, and the later
    // ones find the instance and reuse it.
    if (QCoreApplication::instance() == nullptr) new QCoreApplication(argc, argv);
    // The lambda owns a copy of the path, so it does not depend on when the database calls it.
    // path() already works here because dir is initialised before the constructor body runs.
    db = std::make_unique<database::AppDatabase>([p = path()] { return krav::Result<std::string>(p); });
    c = std::make_unique<state::Container>(
        std::vector<state::Override>{state::appDatabaseProvider.overrideWithValue(db.get())}, state::makeQtScheduler());
  }
  // The container goes first because its override holds the raw pointer db.get(). Closing the
  // database before that would leave the container with a closed one.
  ~RulesScriptsTest() override {
    c.reset();
    db->close();
  }
  std::string path() const { return (dir.path() / "database.sqlite").string(); }

  // Runs the event loop until the predicate holds, and returns false once about ten seconds have
  // passed. A predicate that is already true returns at once without handling an event, and the
  // callers turn false into a test failure.
  bool waitUntil(const std::function<bool()>& pred) {
    QElapsedTimer t;
    t.start();
    while (!pred()) {
      if (t.elapsed() > 10000) return false;
      QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
    }
    return true;
  }
  // Waits for each write, so the rules are stored before a test builds its page. A failed ASSERT
  // leaves this helper alone; the calling test goes on.
  void seedGlobal(const std::vector<f::Rule>& rules) {
    for (const auto& r : rules) {
      ASSERT_TRUE(get(db->rulesDao().putRuleLinked(r)));
      // The key is written in a second step, once the rule with that id is in place. Rules without
      // a key skip it, which leaves them keyless for the "a0" test.
      if (r.order) ASSERT_TRUE(get(db->rulesDao().setGlobalRuleOrder(*r.order, r.id)));
    }
  }
  // The stored order key of every global rule.
  std::map<std::int64_t, std::string> storedKeys() {
    auto got = get(db->fetch(database::RulesDao::linkedRules()));
    std::map<std::int64_t, std::string> out;
    // A rule without a key is entered as "", so it stays distinct from a rule that is absent. A
    // failed query gives an empty map, and the at() lookups of the move test would then throw.
    if (got)
      for (const auto& r : *got) out[r.id] = r.order.value_or("");
    return out;
  }
  // Keeps the row order of the query, so comparing with an expected vector checks the order as
  // well as the ids. A failed query gives an empty vector, which waitUntil predicates see as "not
  // yet".
  std::vector<std::int64_t> storedIds() {
    auto got = get(db->fetch(database::RulesDao::linkedRules()));
    std::vector<std::int64_t> out;
    if (got)
      for (const auto& r : *got) out.push_back(r.id);
    return out;
  }

  // Declared first, so it exists when the database is opened and, as members are destroyed in
  // reverse order, outlives both the database and the container.
  krav::testsupport::TempDir dir{"tarvix-settings-rules"};
  std::unique_ptr<database::AppDatabase> db;
  std::unique_ptr<state::Container> c;
};

// The order on the page, read from its model without touching the database; storedIds() is the
// stored counterpart.
std::vector<std::int64_t> shownIds(GlobalRulesController& page) {
  std::vector<std::int64_t> out;
  for (const auto& r : page.rules()->rules()) out.push_back(r.id);
  return out;
}

TEST_F(RulesScriptsTest, AMoveWritesTheMovedRulesKeyAlone) {
  // The keys fall from a3 to a0 because higher keys come first, which makes the starting order 1,
  // 2, 3, 4.
  seedGlobal({rule(1, "DOMAIN,a.example,DIRECT", "a3"), rule(2, "DOMAIN,b.example,DIRECT", "a2"),
              rule(3, "DOMAIN,c.example,DIRECT", "a1"), rule(4, "DOMAIN,d.example,DIRECT", "a0")});
  GlobalRulesController page(*c);
  QAbstractItemModelTester tester(page.rules(), QAbstractItemModelTester::FailureReportingMode::Fatal);
  ASSERT_TRUE(waitUntil([&] { return page.rules()->count() == 4; }));
  ASSERT_EQ(shownIds(page), (std::vector<std::int64_t>{1, 2, 3, 4}));

  struct Case {
    const char* name;
    // "to" is a slot counted before the row is lifted out. With four rows, 4 is the place after
    // the last one, and a move from 3 to 1 lands between rows 0 and 1.
    int from, to;
    std::vector<std::int64_t> want;
  };
  // The cases run on one page and build on each other: 1,2,3,4 becomes 4,1,2,3, then 1,2,3,4
  // again, then 1,4,2,3. Reordering them would change the wanted lists.
  const Case cases[] = {
      {"last to the top: a key above the first", 3, 0, {4, 1, 2, 3}},
      {"first to the bottom: a key below the last", 0, 4, {1, 2, 3, 4}},
      {"between two rows", 3, 1, {1, 4, 2, 3}},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.name);
    const auto before = storedKeys();
    // Taken before the move, since afterwards the same row holds another rule.
    const std::int64_t moved = page.rules()->rules()[std::size_t(k.from)].id;
    ASSERT_TRUE(page.moveRule(k.from, k.to));
    EXPECT_EQ(shownIds(page), k.want);  // shown at once
    // The database's order (higher keys first) is the new one, and only the
    // moved rule's key changed.
    ASSERT_TRUE(waitUntil([&] { return storedIds() == k.want; })) << ::testing::PrintToString(storedIds());
    // Read after the wait has seen the new order; the page shows a move before the database has
    // it.
    const auto after = storedKeys();
    for (const auto& [id, key] : before)
      if (id != moved) EXPECT_EQ(after.at(id), key) << id;
    EXPECT_NE(after.at(moved), before.at(moved));
  }
  EXPECT_FALSE(page.moveRule(0, 9));  // out of range: nothing
}

TEST_F(RulesScriptsTest, RulesWithoutKeysGetA0AndTheDialogsRuleGoesFirst) {
  seedGlobal({rule(1, "DOMAIN,a.example,DIRECT"), rule(2, "DOMAIN,b.example,DIRECT")});
  GlobalRulesController page(*c);
  ASSERT_TRUE(waitUntil([&] { return page.rules()->count() == 2; }));
  // The ids are read from the page because no key settles the order of these two rules. The rule
  // in row 1 is the one moved below.
  const auto before = shownIds(page);
  ASSERT_TRUE(page.moveRule(1, 0));
  ASSERT_TRUE(waitUntil([&] {
    auto got = get(db->fetch(database::RulesDao::linkedRules()));
    if (!got) return false;
    for (const auto& r : *got)
      if (r.id == before[1]) return r.order == std::optional<std::string>("a0");
    return false;
  }));

  // The id arrives as text. The new rule 40 is expected in the first row as soon as saveRule
  // returns.
  EXPECT_TRUE(page.saveRule(QVariantMap{{"id", "40"}, {"value", "DOMAIN,new.example,REJECT"}}));
  EXPECT_EQ(shownIds(page).front(), 40);
  EXPECT_FALSE(page.saveRule(QVariantMap{{"id", "x"}, {"value", "DOMAIN,f,DIRECT"}}));
  EXPECT_FALSE(page.saveRule(QVariantMap{{"id", "41"}, {"value", "  "}}));
  // Rules 1, 2 and 40 make three. The two refused saves, one with an id that is no number and one
  // with a blank value, must not have added a row.
  ASSERT_TRUE(waitUntil([&] { return storedIds().size() == 3; }));
}

TEST_F(RulesScriptsTest, TwoRulesPagesKeepTheirOwnSelections) {
  seedGlobal({rule(1, "DOMAIN,a.example,DIRECT", "a2"), rule(2, "DOMAIN,b.example,DIRECT", "a1"),
              rule(3, "DOMAIN,c.example,DIRECT", "a0")});
  // Both pages share one container and so the same rules; their differing selection keys are what
  // separates the selections.
  GlobalRulesController one(*c), two(*c);
  ASSERT_NE(one.selectionKey(), two.selectionKey());
  ASSERT_TRUE(waitUntil([&] { return one.rules()->count() == 3 && two.rules()->count() == 3; }));

  // Keys a2, a1 and a0 put rule 2 in row 1, the row whose selected role is read below.
  one.toggleSelected("2");
  EXPECT_EQ(one.selectedCount(), 1);
  EXPECT_EQ(two.selectedCount(), 0);
  EXPECT_TRUE(one.rules()->data(one.rules()->index(1), GlobalRulesModel::SelectedRole).toBool());
  EXPECT_FALSE(two.rules()->data(two.rules()->index(1), GlobalRulesModel::SelectedRole).toBool());
  // The selection lives in the page's own family member.
  EXPECT_EQ(c->read(state::selectedItemsProvider(one.selectionKey().toStdString())).size(), 1u);

  // Select all twice: everything, then nothing.
  one.selectAll();
  EXPECT_EQ(one.selectedCount(), 3);
  one.selectAll();
  EXPECT_EQ(one.selectedCount(), 0);
  // Back clears a selection first and keeps the page.
  two.toggleSelected("3");
  // The result tells whether there was anything to clear: true for the selected rule 3, then
  // false.
  EXPECT_TRUE(two.clearSelection());
  EXPECT_FALSE(two.clearSelection());

  two.toggleSelected("1");
  two.toggleSelected("3");
  two.deleteSelected();
  EXPECT_EQ(two.selectedCount(), 0);
  EXPECT_EQ(shownIds(two), (std::vector<std::int64_t>{2}));
  // The deleting page drops the rules at once, while the database and the other page catch up
  // through the event loop.
  ASSERT_TRUE(waitUntil([&] { return storedIds() == std::vector<std::int64_t>{2} && one.rules()->count() == 1; }));
}

TEST_F(RulesScriptsTest, TwoScriptsPagesKeepTheirOwnSingleSelection) {
  auto& scripts = c->notifier(state::scriptsProvider);
  ScriptsPageController one(*c), two(*c);
  QAbstractItemModelTester tester(one.scripts(), QAbstractItemModelTester::FailureReportingMode::Fatal);
  // The stored scripts have to be loaded first, so that the upserts below go into a loaded list.
  ASSERT_TRUE(waitUntil([&] { return c->read(state::scriptsProvider).hasData(); }));
  for (auto [id, label] : {std::pair<std::int64_t, const char*>{11, "first"}, {12, "second"}}) {
    f::Script s;
    s.id = id;
    s.label = label;
    scripts.upsert(s);
  }
  ASSERT_TRUE(waitUntil([&] { return one.scripts()->count() == 2 && two.scripts()->count() == 2; }));

  one.tap("11");
  EXPECT_EQ(one.selectedId(), "11");
  EXPECT_EQ(two.selectedId(), "");
  // Another script replaces the selection; the selected one tapped again
  // clears it.
  one.tap("12");
  EXPECT_EQ(one.selectedId(), "12");
  EXPECT_TRUE(one.scripts()->data(one.scripts()->index(1), ScriptsListModel::SelectedRole).toBool());
  one.tap("12");
  EXPECT_EQ(one.selectedId(), "");
  two.tap("11");
  EXPECT_EQ(one.selectedId(), "");
  EXPECT_EQ(two.labelOf("11"), "first");
  EXPECT_TRUE(two.clearSelection());
  EXPECT_FALSE(two.clearSelection());
  // A new script's text is the default script.
  EXPECT_EQ(one.scriptText(""), "const main = (config) => {\n  return config;\n}");

  // Selected again before the delete, so that the next check shows the deletion dropping the
  // selection too.
  two.tap("11");
  two.deleteScript("11");
  EXPECT_EQ(two.selectedId(), "");
  ASSERT_TRUE(waitUntil([&] {
    auto stored = get(db->fetch(database::ScriptsDao::selectAllScripts()));
    return stored && stored->size() == 1 && (*stored)[0].id == 12 && one.scripts()->count() == 1;
  }));
}

TEST_F(RulesScriptsTest, TheEditorsSaveAndLeaveGoToThePageActions) {
  auto& scripts = c->notifier(state::scriptsProvider);
  ScriptsPageController page(*c);
  ASSERT_TRUE(waitUntil([&] { return c->read(state::scriptsProvider).hasData(); }));
  f::Script known;
  known.id = 21;
  known.label = "mine";
  scripts.upsert(known);
  ASSERT_TRUE(waitUntil([&] { return page.scripts()->count() == 1; }));

  struct Saved {
    std::string title, text;
    std::optional<f::Script> script;
    bool mounted;
  };
  std::vector<Saved> saved;
  // The hub is one instance for the whole process, and the hook below refers to the local vector.
  // That is why saveScript is emptied again further down.
  auto& hub = SettingsHub::instance();
  hub.saveScript = [&](std::string title, std::string text, std::optional<f::Script> script,
                       pages::actions::PageContext editor) {
    saved.push_back({title, text, script, editor.isMounted()});
  };
  QObject editor;
  // A new script without a name: the page actions get the empty title (they
  // ask for a name); an edit carries its script.
  page.saveScript(&editor, "", "", "const main = (c) => c");
  page.saveScript(&editor, "21", "renamed", "x");
  ASSERT_EQ(saved.size(), 2u);
  EXPECT_EQ(saved[0].title, "");
  EXPECT_FALSE(saved[0].script);
  EXPECT_TRUE(saved[0].mounted);
  // Checked with ASSERT because the next line dereferences the optional. The id "21" was resolved
  // to the known script, while the title is the typed one, not the stored "mine".
  ASSERT_TRUE(saved[1].script);
  EXPECT_EQ(saved[1].script->id, 21);
  EXPECT_EQ(saved[1].title, "renamed");

  // Without the page actions the leave question answers "unchanged".
  hub.saveScript = {};
  hub.leaveScriptEditor = {};
  QJSEngine engine;
  // The value of the evaluated text is its last expression, the function, so "done" is callable.
  // Its answers collect in the global array "left", which is read back after both calls.
  QJSValue done = engine.evaluate("var left = []; (function (yes) { left.push(yes) })");
  page.leaveEditor(&editor, "21", "mine", "same", "same", done);
  page.leaveEditor(&editor, "21", "mine", "edited", "same", done);
  EXPECT_EQ(engine.globalObject().property("left").toVariant().toList(), (QVariantList{true, false}));
}

}  // namespace
}  // namespace tarvix::settings
