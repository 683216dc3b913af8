/*
 * Runs the database layer against real SQLite files in temporary directories and checks what it
 * stores, returns, refuses and announces. The fixture opens an AppDatabase on demand; a test
 * queues reads and writes on it, and get() turns each future into a result or stops the program
 * after a bounded wait. Where the stored form matters, a test goes past the DAOs, with raw SQL in
 * a session or a second SQLite connection on the same file. The remaining tests check link ids,
 * touched tables and row text without a file, and one stress test builds its own database to mix
 * concurrent writers with a watcher.
 */
#include "database/database.hpp"

#include "foundation/helpers.hpp"
#include "foundation/json.hpp"

#include <SQLiteCpp/Database.h>
#include <SQLiteCpp/Statement.h>
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <mutex>
#include <thread>

namespace tarvix::database {
namespace {

using foundation::Profile;
using foundation::ProfileRuleLink;
using foundation::Rule;
using foundation::Script;
namespace fs = std::filesystem;

// Waits at most 20 seconds for a database future and returns its value. The future is taken by
// value, so a named one must be moved in and cannot be read again.
template <class T>
T get(std::future<T> f) {
  if (f.wait_for(std::chrono::seconds(20)) != std::future_status::ready) {
    ADD_FAILURE() << "database operation did not finish";
    // There is no T to return here, and f.get() would block for as long as the operation hangs, so
    // the whole test program ends instead.
    std::abort();
  }
  return f.get();
}

// Gives each test its own directory and database file, plus shorthands for records and queries.
// The database opens at the first db() call, so a test can prepare or replace the file before
// that.
class DatabaseTest : public ::testing::Test {
 protected:
  // The comma expression creates the directory first and then yields the file path. It reads dir_,
  // which works because dir_ is declared before path_ and members are initialised in declaration
  // order.
  DatabaseTest()
      : dir_(fs::temp_directory_path() / ("tarvix-db-" + foundation::uniqueId())),
        path_((fs::create_directories(dir_), (dir_ / "database.sqlite").string())) {}
  // The database goes first, so that its connection is gone before the files are deleted. The
  // error_code overload keeps a failed removal from throwing out of the destructor.
  ~DatabaseTest() override {
    db_.reset();
    std::error_code ec;
    fs::remove_all(dir_, ec);
  }

  // Creates the database at the first call and after each reopen(). The path is copied into the
  // function that supplies it, so that function does not depend on the fixture's member.
  AppDatabase& db() {
    if (!db_) db_ = std::make_unique<AppDatabase>([p = path_] { return krav::Result<std::string>(p); });
    return *db_;
  }
  // Only drops the current database; the next db() call builds a new one on the same file.
  // References obtained from db() earlier are dangling after this.
  void reopen() { db_.reset(); }

  // Runs a rule query and unwraps it. A failed query is recorded as a test failure and yields an
  // empty list, so the calling test goes on instead of dereferencing an error.
  std::vector<Rule> fetch(const Query<std::vector<Rule>>& q) {
    auto r = get(db().fetch(q));
    EXPECT_TRUE(r.ok()) << r.error().Message();
    return r ? *r : std::vector<Rule>{};
  }
  // Counts rows inside a transaction. A table name cannot be a bound parameter, hence the quoted
  // splice; pass only fixed names. On failure it returns -1, which no real count equals, so the
  // caller's comparison fails as well.
  std::int64_t count(std::string_view table) {
    auto sql = "SELECT count(*) FROM \"" + std::string(table) + "\"";
    auto r = get(db().transaction<std::int64_t>([sql](Session& s) -> krav::Result<std::int64_t> {
      return s.db().execAndGet(sql).getInt64();
    }));
    EXPECT_TRUE(r.ok());
    return r ? *r : -1;
  }
  // Runs raw SQL past the companions and converters, to plant values that the typed writes would
  // not produce. The ASSERT leaves only this helper on failure; the calling test continues.
  void exec(std::string sql) {
    auto st = get(db().batch([sql](Session& s) -> ::krav::Status {
      s.db().exec(sql);
      return {};
    }));
    ASSERT_TRUE(st.ok()) << st.error().Message();
  }

  // Label and address derive from the id, so profile(3) is labelled "p3" and differs from its
  // neighbours in more than the key. Without an order the profile counts as unordered.
  static Profile profile(std::int64_t id, std::optional<std::int64_t> order = std::nullopt) {
    Profile p;
    p.id = id;
    p.label = "p" + std::to_string(id);
    p.url = "https://example.com/" + std::to_string(id);
    p.order = order;
    return p;
  }
  // The order key stays unset: in these tests it comes from the link between a rule and its scope,
  // not from the rule row, which has just id and value.
  static Rule rule(std::int64_t id, std::string value = "DOMAIN,example.com,DIRECT") {
    Rule r;
    r.id = id;
    r.value = std::move(value);
    return r;
  }

  fs::path dir_;
  std::string path_;
  std::unique_ptr<AppDatabase> db_;
};

// Reduces rules to their ids in result order, so one comparison checks both membership and
// sorting.
std::vector<std::int64_t> ids(const std::vector<Rule>& rules) {
  std::vector<std::int64_t> out;
  for (const auto& r : rules) out.push_back(r.id);
  return out;
}

// Reads the schema back with a second connection. The fetch is there to make the database open and
// so create the file.
TEST_F(DatabaseTest, NewFileHoldsTheTablesAndIndexInOrder) {
  ASSERT_TRUE(get(db().fetch(ScriptsDao::selectAllScripts())).ok());
  reopen();
  SQLite::Database raw(path_);
  // Rows enter sqlite_master as objects are created, so rowid order shows creation order. The loop
  // below skips indexes whose names start with "sqlite_", which SQLite makes itself for keys and
  // unique columns.
  SQLite::Statement st(raw, "SELECT type, name FROM sqlite_master ORDER BY rowid");
  std::vector<std::string> names;
  while (st.executeStep())
    if (st.getColumn(0).getString() != "index" || st.getColumn(1).getString().rfind("sqlite_", 0) != 0)
      names.push_back(st.getColumn(0).getString() + " " + st.getColumn(1).getString());
  EXPECT_EQ(names, (std::vector<std::string>{"table profiles", "table scripts", "table rules",
                                             "table profile_rule_mapping",
                                             "index idx_profile_scene_order"}));
  EXPECT_EQ(raw.execAndGet("PRAGMA user_version").getInt(), kSchemaVersion);
}

// Tries versions 2 and 6 while kSchemaVersion is 1. The read and the later write must both fail,
// and the file must keep its version number and gain no profiles table.
TEST_F(DatabaseTest, FileOfAnotherVersionIsRefusedAndLeftAlone) {
  for (int version : {kSchemaVersion + 1, kSchemaVersion + 5}) {
    reopen();
    fs::remove(path_);
    {
      // SQLiteCpp opens read-only by default, so creating the file needs both flags. The inner
      // block closes this connection before AppDatabase opens the file.
      SQLite::Database raw(path_, SQLite::OPEN_READWRITE | SQLite::OPEN_CREATE);
      raw.exec("CREATE TABLE keep (x)");
      raw.exec("PRAGMA user_version = " + std::to_string(version));
    }
    auto first = get(db().fetch(ProfilesDao::selectAllProfiles()));
    ASSERT_FALSE(first.ok());
    EXPECT_NE(first.error().Message().find("without a migration strategy"), std::string::npos);
    EXPECT_FALSE(get(db().rulesDao().putRuleLinked(rule(1))).ok());
    reopen();
    SQLite::Database raw(path_);
    EXPECT_EQ(raw.execAndGet("PRAGMA user_version").getInt(), version);
    EXPECT_FALSE(raw.tableExists("profiles"));
  }
}

// Quotes and SQL fragments in the text fields must come back unchanged, which they would not if
// values were joined into the statement text. One profile has its optional parts filled, the other
// leaves them at their defaults.
TEST_F(DatabaseTest, ProfilesRoundTripWithValuesKeptAsData) {
  Profile p = profile(3, 0);
  p.label = "Robert'); DROP TABLE profiles; --";
  p.currentGroupName = "\"quoted\" group";
  p.url = "https://x/?a='1' OR 1=1";
  p.lastUpdateDate = foundation::DateTime::local(2025, 3, 7, 9, 5, 2, 41);
  p.autoUpdateDuration = std::chrono::minutes(90);
  p.subscriptionInfo = SubscriptionInfo{.upload = 1, .download = 2, .total = 3, .expire = 4};
  p.selectedMap.set("G'1", "proxy \"A\"");
  p.unfoldSet.insert("G'1");
  p.overwriteType = OverwriteType::script;
  p.scriptId = 11;
  Profile plain = profile(4, 1);
  // Replacing assigns orders from list positions, 0 and 1 here. The profiles already carry those
  // orders, so the comparisons below need no adjustment for them.
  ASSERT_TRUE(get(db().restoreDatabase({.profiles = {p, plain}}, true)).ok());

  auto all = get(db().fetch(ProfilesDao::selectAllProfiles()));
  ASSERT_TRUE(all.ok()) << all.error().Message();
  ASSERT_EQ(all->size(), 2u);
  Profile expected = p;
  // The column holds whole seconds, so the 41 milliseconds set above are lost and the expected
  // value is built without them.
  expected.lastUpdateDate = foundation::DateTime::local(2025, 3, 7, 9, 5, 2);  // seconds only
  EXPECT_EQ((*all)[0], expected);
  EXPECT_EQ((*all)[1], plain);

  // Checks the stored forms of the plain profile: true as 1, an empty map as {}, an empty set as
  // [], and an absent subscription as NULL rather than as text.
  auto raw = get(db().transaction<std::string>([](Session& s) -> krav::Result<std::string> {
    SQLite::Statement st(s.db(),
                         "SELECT auto_update, selected_map, unfold_set, subscription_info IS NULL "
                         "FROM profiles WHERE id = 4");
    st.executeStep();
    return st.getColumn(0).getString() + " " + st.getColumn(1).getString() + " " +
           st.getColumn(2).getString() + " " + st.getColumn(3).getString();
  }));
  EXPECT_EQ(*raw, "1 {} [] 1");
  // A flag other than 0 or 1 must be refused by the database itself, since this statement bypasses
  // the converters.
  auto refused = get(db().batch([](Session& s) -> ::krav::Status {
    s.db().exec("UPDATE profiles SET auto_update = 2");
    return {};
  }));
  EXPECT_FALSE(refused.ok());
}

// Text that matches no enumerator makes the whole profile query fail instead of falling back to a
// default. It has to be planted with raw SQL, because the typed writes take an enum.
TEST_F(DatabaseTest, UnknownEnumerationTextFailsTheRead) {
  ASSERT_TRUE(get(db().restoreDatabase({.profiles = {profile(1)}, .rules = {rule(9)},
                                        .links = {ProfileRuleLink{.profileId = 1, .ruleId = 9}}}))
                  .ok());
  exec("UPDATE profiles SET overwrite_type = 'bogus'");
  EXPECT_FALSE(get(db().fetch(ProfilesDao::selectAllProfiles())).ok());
  exec("UPDATE profile_rule_mapping SET scene = 'bogus'");
  // The rule queries read no scene; an unknown one matches no filter.
  EXPECT_TRUE(fetch(RulesDao::linkedRules(1, RuleScene::added)).empty());
}

// The companion sets id but leaves value absent, so the upsert must return an error naming the
// missing column, and the table stays empty.
TEST_F(DatabaseTest, InsertWithoutRequiredColumnIsRefusedBeforeWriting) {
  auto r = get(db().transaction<std::int64_t>(
      [](Session& s) { return s.upsert(RulesCompanion{.id = 1}); }));
  ASSERT_FALSE(r.ok());
  EXPECT_NE(r.error().Message().find("value: a required value is missing"), std::string::npos);
  EXPECT_EQ(count("rules"), 0);
}

// Another connection reading the file across a write (a backup, the user's
// sqlite3): the write waits for its lock instead of failing.
TEST_F(DatabaseTest, AWriteWaitsForAnotherConnectionsRead) {
  // This first write also creates the file, which the read-only connection below needs to find.
  ASSERT_TRUE(get(db().profilesDao().putProfile(profile(1))).ok());
  SQLite::Database other(path_, SQLite::OPEN_READONLY);
  // A plain BEGIN takes no lock yet. The SELECT that follows acquires the read lock, and the open
  // transaction holds it until COMMIT; without that read the write would have nothing to wait for.
  other.exec("BEGIN");
  EXPECT_EQ(other.execAndGet("SELECT count(*) FROM profiles").getInt64(), 1);
  auto write = db().profilesDao().putProfile(profile(2));
  // Still pending after 300 ms means the write is waiting; a busy error would have made the future
  // ready by now.
  EXPECT_EQ(write.wait_for(std::chrono::milliseconds(300)), std::future_status::timeout);
  other.exec("COMMIT");
  auto st = get(std::move(write));
  EXPECT_TRUE(st.ok()) << st.error().Message();
  EXPECT_EQ(count("profiles"), 2);
}

// Orders 0, 1, 1, 2 give ids 8, 4, 7, 5, with the tie at 1 settled by the lower id. Profiles 2 and
// 9 have no order and come last, although SQLite by default sorts NULL first when ascending. The
// restore merges, so the given orders are stored as they are.
TEST_F(DatabaseTest, ProfilesAreListedByOrderThenId) {
  RestoreRecords in{.profiles = {profile(9), profile(5, 2), profile(4, 1), profile(8, 0),
                                 profile(7, 1), profile(2)}};
  ASSERT_TRUE(get(db().restoreDatabase(in)).ok());
  auto all = get(db().fetch(ProfilesDao::selectAllProfiles()));
  std::vector<std::int64_t> got;
  for (const auto& p : *all) got.push_back(p.id);
  EXPECT_EQ(got, (std::vector<std::int64_t>{8, 4, 7, 5, 2, 9}));
}

// An absent part leaves no separator behind: without a scene the id ends at "7_42", and without a
// profile it is just "42".
TEST(LinkIdTest, PresentPartsJoined) {
  struct Case {
    std::optional<std::int64_t> profile;
    std::optional<RuleScene> scene;
    std::string id;
  } cases[] = {{std::nullopt, std::nullopt, "42"},
               {7, RuleScene::added, "7_42_added"},
               {7, RuleScene::disabled, "7_42_disabled"},
               {7, std::nullopt, "7_42"}};
  for (const auto& c : cases) EXPECT_EQ(linkId(c.profile, 42, c.scene), c.id);
  EXPECT_EQ(linkId(ProfileRuleLink{.ruleId = 42}), "42");
}

// Rules 1 and 2 are global, rule 3 is added by profile 7, and profile 7 disables rule 1. What
// remains is 2 and then 3. The disabled link hides rule 1 for this profile without deleting the
// global link.
TEST_F(DatabaseTest, RulesOfProfileSkipsDisabledAndPutsGlobalFirst) {
  RestoreRecords in{.profiles = {profile(7)},
                    .rules = {rule(1), rule(2), rule(3)},
                    .links = {ProfileRuleLink{.ruleId = 1, .order = "a1"},
                              ProfileRuleLink{.ruleId = 2, .order = "a2"},
                              ProfileRuleLink{.profileId = 7, .ruleId = 3, .scene = RuleScene::added, .order = "a0"},
                              ProfileRuleLink{.profileId = 7, .ruleId = 1, .scene = RuleScene::disabled}}};
  ASSERT_TRUE(get(db().restoreDatabase(in)).ok());
  auto rules = fetch(RulesDao::rulesOfProfile(7));
  EXPECT_EQ(ids(rules), (std::vector<std::int64_t>{2, 3}));
  // The rules were built without a key; "a0" is read from the link that brought rule 3 into the
  // list.
  EXPECT_EQ(rules[1].order, "a0");
  EXPECT_EQ(ids(fetch(RulesDao::linkedRules(7, RuleScene::disabled))), (std::vector<std::int64_t>{1}));
  EXPECT_EQ(ids(fetch(RulesDao::linkedRules(7, RuleScene::added))), (std::vector<std::int64_t>{3}));
}

// Keys sort descending, so "c" puts rule 3 first. Rules 4 and 1 share "b" and the higher id wins;
// 5 and 2 have no key and follow last, again by descending id.
TEST_F(DatabaseTest, GlobalRulesByOrderKeyDescendingUnorderedLast) {
  RestoreRecords in{.rules = {rule(1), rule(2), rule(3), rule(4), rule(5)},
                    .links = {ProfileRuleLink{.ruleId = 1, .order = "b"},
                              ProfileRuleLink{.ruleId = 2},
                              ProfileRuleLink{.ruleId = 3, .order = "c"},
                              ProfileRuleLink{.ruleId = 4, .order = "b"},
                              ProfileRuleLink{.ruleId = 5}}};
  ASSERT_TRUE(get(db().restoreDatabase(in)).ok());
  EXPECT_EQ(ids(fetch(RulesDao::linkedRules())), (std::vector<std::int64_t>{3, 4, 1, 5, 2}));
}

// Putting a rule a second time must update its value without resetting the key on its link, or
// editing a rule would move it in the list.
TEST_F(DatabaseTest, EditedRuleKeepsItsOrderKey) {
  auto& dao = db().rulesDao();
  ASSERT_TRUE(get(dao.putRuleLinked(rule(1, "DOMAIN,a.com,DIRECT"))).ok());
  ASSERT_TRUE(get(dao.putProfileAddedRule(7, rule(2))).ok() == false);  // no profile 7 yet
  ASSERT_TRUE(get(db().restoreDatabase({.profiles = {profile(7)}})).ok());
  ASSERT_TRUE(get(dao.putProfileAddedRule(7, rule(2))).ok());
  // The setters return the number of links changed. Profile 8 has no link to rule 2, so the third
  // call changes 0 rows and still counts as a success.
  EXPECT_EQ(*get(dao.setGlobalRuleOrder("k5", 1)), 1);
  EXPECT_EQ(*get(dao.setProfileAddedRuleOrder(7, "k9", 2)), 1);
  EXPECT_EQ(*get(dao.setProfileAddedRuleOrder(8, "k9", 2)), 0);

  ASSERT_TRUE(get(dao.putRuleLinked(rule(1, "DOMAIN,'b'.com,\"PROXY\""))).ok());
  ASSERT_TRUE(get(dao.putProfileAddedRule(7, rule(2, "MATCH,DIRECT"))).ok());
  auto global = fetch(RulesDao::linkedRules());
  ASSERT_EQ(global.size(), 1u);
  EXPECT_EQ(global[0].value, "DOMAIN,'b'.com,\"PROXY\"");
  EXPECT_EQ(global[0].order, "k5");
  auto added = fetch(RulesDao::linkedRules(7, RuleScene::added));
  ASSERT_EQ(added.size(), 1u);
  EXPECT_EQ(added[0].value, "MATCH,DIRECT");
  EXPECT_EQ(added[0].order, "k9");
}

// Rule 5 already exists, so the link must take its rule id from the rule given, not from the
// connection's last inserted row id.
TEST_F(DatabaseTest, LinkIsWrittenOnAFreshConnectionToAnExistingRule) {
  ASSERT_TRUE(get(db().restoreDatabase({.profiles = {profile(7)}, .rules = {rule(5)}})).ok());
  reopen();  // last inserted row id is 0 again
  ASSERT_TRUE(get(db().rulesDao().putProfileAddedRule(7, rule(5))).ok());
  EXPECT_EQ(ids(fetch(RulesDao::linkedRules(7, RuleScene::added))), (std::vector<std::int64_t>{5}));
}

// Starts with three links. An empty id list deletes nothing. Deleting rule 1 takes its global link
// and profile 8's disabled link with it, which leaves one link and rule 2.
TEST_F(DatabaseTest, DeletesCascadeToLinks) {
  RestoreRecords in{.profiles = {profile(7), profile(8)},
                    .rules = {rule(1), rule(2)},
                    .links = {ProfileRuleLink{.ruleId = 1},
                              ProfileRuleLink{.profileId = 7, .ruleId = 2, .scene = RuleScene::added},
                              ProfileRuleLink{.profileId = 8, .ruleId = 1, .scene = RuleScene::disabled}}};
  ASSERT_TRUE(get(db().restoreDatabase(in)).ok());
  ASSERT_TRUE(get(db().rulesDao().deleteRulesByIds({})).ok());
  EXPECT_EQ(count("profile_rule_mapping"), 3);
  ASSERT_TRUE(get(db().rulesDao().deleteRulesByIds({1})).ok());
  EXPECT_EQ(count("rules"), 1);
  EXPECT_EQ(count("profile_rule_mapping"), 1);
  // upsertProfiles treats its list as the complete set: profile 7 is not in it and is deleted, and
  // its link to rule 2 goes too. The rule itself stays.
  ASSERT_TRUE(get(db().batch([](Session& s) { return ProfilesDao::upsertProfiles(s, {profile(8)}); })).ok());
  EXPECT_EQ(count("profile_rule_mapping"), 0);
  EXPECT_EQ(count("rules"), 1);
}

// A link is deleted through its companion, built from the same profile, rule and scene as the
// stored one. The second delete finds nothing and reports 0 rows rather than an error.
TEST_F(DatabaseTest, DeleteOneLinkAndScripts) {
  ASSERT_TRUE(get(db().restoreDatabase({.profiles = {profile(7)}, .rules = {rule(1)},
                                        .links = {ProfileRuleLink{.profileId = 7, .ruleId = 1,
                                                                  .scene = RuleScene::disabled}}}))
                  .ok());
  auto link = toCompanion(ProfileRuleLink{.profileId = 7, .ruleId = 1, .scene = RuleScene::disabled});
  EXPECT_EQ(*get(db().rulesDao().deleteLink(link)), 1);
  EXPECT_EQ(*get(db().rulesDao().deleteLink(link)), 0);

  Script s{.id = 3, .label = "it's \"mine\"", .lastUpdateTime = foundation::DateTime::local(2025, 1, 2, 3, 4, 5)};
  ASSERT_TRUE(get(db().scriptsDao().putScript(s)).ok());
  auto all = get(db().fetch(ScriptsDao::selectAllScripts()));
  ASSERT_EQ(all->size(), 1u);
  EXPECT_EQ((*all)[0], s);
  EXPECT_EQ(*get(db().scriptsDao().deleteScript(3)), 1);
}

// Covers both modes of restoreDatabase on the same data. The time stamp has whole seconds, the
// precision that the column keeps.
TEST_F(DatabaseTest, RestoreReplaceAndMerge) {
  auto stamp = foundation::DateTime::local(2025, 1, 1);
  RestoreRecords before{.profiles = {profile(1, 5), profile(2, 6)},
                        .scripts = {Script{.id = 10, .label = "s", .lastUpdateTime = stamp}},
                        .rules = {rule(1)},
                        .links = {ProfileRuleLink{.ruleId = 1}}};
  ASSERT_TRUE(get(db().restoreDatabase(before)).ok());

  // Merge: own orders kept, nothing deleted.
  ASSERT_TRUE(get(db().restoreDatabase({.profiles = {profile(3, 9)}, .rules = {rule(2)}})).ok());
  auto all = *get(db().fetch(ProfilesDao::selectAllProfiles()));
  ASSERT_EQ(all.size(), 3u);
  // The merged profile keeps its own order 9 and therefore sorts behind the existing orders 5 and
  // 6.
  EXPECT_EQ(all[2].order, 9);
  EXPECT_EQ(count("scripts"), 1);
  EXPECT_EQ(count("rules"), 2);

  // Replace: exactly the given records, orders from positions.
  ASSERT_TRUE(get(db().restoreDatabase({.profiles = {profile(3, 9), profile(1, 5)},
                                        .rules = {rule(2)},
                                        .links = {ProfileRuleLink{.ruleId = 2}}},
                                       true))
                  .ok());
  all = *get(db().fetch(ProfilesDao::selectAllProfiles()));
  ASSERT_EQ(all.size(), 2u);
  EXPECT_EQ(all[0].id, 3);
  EXPECT_EQ(all[0].order, 0);
  EXPECT_EQ(all[1].order, 1);
  EXPECT_EQ(count("scripts"), 0);
  EXPECT_EQ(ids(fetch(RulesDao::linkedRules())), (std::vector<std::int64_t>{2}));
}

// A restore is one transaction in both modes. With replace the old rows must survive too, although
// the restore was meant to remove them. As each round leaves the first state intact, the second
// can start from it.
TEST_F(DatabaseTest, RestoreFailingMidwayLeavesNothingWritten) {
  auto stamp = foundation::DateTime::local(2025, 1, 1);
  ASSERT_TRUE(get(db().restoreDatabase({.profiles = {profile(1, 5)},
                                        .scripts = {Script{.id = 10, .label = "s", .lastUpdateTime = stamp}},
                                        .rules = {rule(1)},
                                        .links = {ProfileRuleLink{.ruleId = 1}}}))
                  .ok());
  for (bool replace : {false, true}) {
    // The last link names a rule that exists nowhere: its foreign key fails
    // after the profiles, scripts and rules were written.
    RestoreRecords bad{.profiles = {profile(2, 0)},
                       .rules = {rule(2)},
                       .links = {ProfileRuleLink{.ruleId = 2}, ProfileRuleLink{.ruleId = 99}}};
    EXPECT_FALSE(get(db().restoreDatabase(bad, replace)).ok()) << replace;
    auto all = *get(db().fetch(ProfilesDao::selectAllProfiles()));
    ASSERT_EQ(all.size(), 1u) << replace;
    EXPECT_EQ(all[0].order, 5);
    EXPECT_EQ(count("scripts"), 1);
    EXPECT_EQ(ids(fetch(RulesDao::linkedRules())), (std::vector<std::int64_t>{1}));
  }
}

// Collects what a watcher delivers, waiting boundedly for more.
template <class T>
class Deliveries {
 public:
  // Called from the watcher's callback. A failed result is stored as an empty optional, so it
  // still counts as a delivery and does not shift the numbering.
  void add(const krav::Result<T>& r) {
    std::lock_guard lock(mu_);
    got_.push_back(r ? std::optional<T>(*r) : std::nullopt);
    cv_.notify_all();
  }
  // Returns delivery n, counted from 1, even if later ones have arrived. The result is empty after
  // a 20 second timeout and also when that delivery was a failed query.
  std::optional<T> waitFor(std::size_t n) {
    std::unique_lock lock(mu_);
    if (!cv_.wait_for(lock, std::chrono::seconds(20), [&] { return got_.size() >= n; })) {
      ADD_FAILURE() << "no delivery " << n;
      return std::nullopt;
    }
    return got_[n - 1];
  }
  std::size_t size() {
    std::lock_guard lock(mu_);
    return got_.size();
  }

 private:
  // Guards got_, which the delivering thread fills while the test thread reads it.
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::optional<T>> got_;
};

TEST_F(DatabaseTest, WatchersRunAgainAfterCommitOnly) {
  ASSERT_TRUE(get(db().restoreDatabase({.rules = {rule(1), rule(2)},
                                        .links = {ProfileRuleLink{.ruleId = 1}, ProfileRuleLink{.ruleId = 2}}}))
                  .ok());
  // The callbacks hold references to these two locals, while the fixture's database outlives the
  // test body. No delivery may therefore run after the body ends.
  Deliveries<std::vector<Rule>> rules;
  Deliveries<std::vector<Script>> scripts;
  auto w = db().watch<std::vector<Rule>>(RulesDao::linkedRules(),
                                         [&rules](const auto& r) { rules.add(r); });
  db().watch<std::vector<Script>>(ScriptsDao::selectAllScripts(),
                                  [&scripts](const auto& r) { scripts.add(r); });
  // Waiting for the initial results before writing pins down the numbering: delivery 1 is the
  // state with two rules, delivery 2 the state after the delete.
  EXPECT_EQ(rules.waitFor(1)->size(), 2u);
  scripts.waitFor(1);

  ASSERT_TRUE(get(db().rulesDao().deleteRulesByIds({1})).ok());
  EXPECT_EQ(ids(*rules.waitFor(2)), (std::vector<std::int64_t>{2}));

  // A batch that fails is rolled back and tells nobody.
  auto failed = get(db().batch([](Session& s) -> ::krav::Status {
    // The insert succeeds and the error is returned afterwards, so there is a real write to undo.
    // The rule count of 1 below shows that it was rolled back.
    if (auto r = s.upsert(toCompanion(Rule{.id = 3, .value = "MATCH,DIRECT"})); !r) return r.error();
    return krav::errorf("stop");
  }));
  EXPECT_FALSE(failed.ok());
  (void)get(db().fetch(ScriptsDao::selectAllScripts()));  // the worker is past any delivery now
  EXPECT_EQ(rules.size(), 2u);
  EXPECT_EQ(scripts.size(), 1u);  // rule writes do not touch scripts
  EXPECT_EQ(count("rules"), 1);

  // From here the rules watcher must stay silent: putting rule 4 commits, yet the number of
  // deliveries remains 2.
  db().unwatch(w);
  ASSERT_TRUE(get(db().rulesDao().putRuleLinked(rule(4))).ok());
  (void)get(db().fetch(ScriptsDao::selectAllScripts()));
  EXPECT_EQ(rules.size(), 2u);
  db().close();
  EXPECT_FALSE(get(db().fetch(ScriptsDao::selectAllScripts())).ok());  // fails, does not hang
}

// Removing a profile or a rule cascades to its links, so watchers of the link table must hear of
// it although no statement names that table. Inserts and script deletes have no such effect. The
// vectors are compared in order, with the written table first.
TEST(TouchedTablesTest, DeletesOfProfilesAndRulesReachLinks) {
  struct Case {
    std::vector<std::pair<Table, WriteKind>> writes;
    std::vector<Table> touched;
  } cases[] = {
      {{{Table::profiles, WriteKind::remove}}, {Table::profiles, Table::profileRuleMapping}},
      {{{Table::rules, WriteKind::remove}}, {Table::rules, Table::profileRuleMapping}},
      {{{Table::rules, WriteKind::insert}}, {Table::rules}},
      {{{Table::scripts, WriteKind::remove}}, {Table::scripts}},
  };
  for (const auto& c : cases) EXPECT_EQ(touchedTables(c.writes), c.touched);
}

}  // namespace
}  // namespace tarvix::database

namespace tarvix::database {
namespace {

// Times appear as milliseconds, so 1500123000 microseconds become 1500123. Absent optionals are
// written as null rather than left out, and enums by name. The text form puts no quotes around
// strings.
TEST(RowRecordTest, JsonAndTextForms) {
  RawScript s{.id = 3, .label = "a", .lastUpdateTime = foundation::DateTime::fromMicros(1500123000)};
  EXPECT_EQ(foundation::toJsonText(s), R"({"id":3,"label":"a","lastUpdateTime":1500123})");
  RawProfileRuleLink global{.id = "42", .ruleId = 42};
  EXPECT_EQ(foundation::toJsonText(global),
            R"({"id":"42","profileId":null,"ruleId":42,"scene":null,"order":null})");
  RawProfileRuleLink added{.id = "7_42_added", .profileId = 7, .ruleId = 42, .scene = RuleScene::added};
  EXPECT_NE(foundation::toJsonText(added).find(R"("scene":"added")"), std::string::npos);
  EXPECT_EQ(foundation::textOf(RawRule{.id = 1, .value = "x"}), "RawRule(id: 1, value: x)");
  RawProfile p{.id = 1, .lastUpdateDate = foundation::DateTime::fromMicros(2000000)};
  EXPECT_NE(foundation::toJsonText(p).find(R"("lastUpdateDate":2000)"), std::string::npos);
}

}  // namespace
}  // namespace tarvix::database

namespace tarvix::database {
namespace {

// Four threads queue 50 writes each on one database while a watcher follows the rule list. The
// inner block ends the database's life before the directory is removed.
TEST(DatabaseStressTest, ConcurrentCallersAndAWatcher) {
  auto dir = fs::temp_directory_path() / ("tarvix-db-" + foundation::uniqueId());
  fs::create_directories(dir);
  {
    AppDatabase db([p = (dir / "database.sqlite").string()] { return krav::Result<std::string>(p); });
    std::mutex mu;
    std::condition_variable cv;
    std::size_t last = 0;
    // Keeps just the size of the latest good result; a failed one leaves it as it was. The final
    // wait looks for that size, not for a number of deliveries, so it does not matter how many of
    // the commits were reported separately.
    db.watch<std::vector<Rule>>(RulesDao::linkedRules(), [&](const krav::Result<std::vector<Rule>>& r) {
      std::lock_guard lock(mu);
      if (r) last = r->size();
      cv.notify_all();
    });
    constexpr int kThreads = 4, kEach = 50;
    std::vector<std::thread> callers;
    for (int t = 0; t < kThreads; ++t)
      callers.emplace_back([&db, t] {
        std::vector<std::future<krav::Result<std::int64_t>>> pending;
        // The futures are collected before waiting on them, so writes from the threads pile up
        // together. Ids are t * 1000 + i + 1: thread 0 uses 1 to 50 and thread 3 uses 3001 to
        // 3050. They cannot collide while kEach stays at or below 1000, and a collision would keep
        // the total under 200.
        for (int i = 0; i < kEach; ++i)
          pending.push_back(db.rulesDao().putRuleLinked(Rule{.id = t * 1000 + i + 1, .value = "MATCH,DIRECT"}));
        for (auto& f : pending) EXPECT_TRUE(get(std::move(f)).ok());
      });
    for (auto& c : callers) c.join();
    std::unique_lock lock(mu);
    // Waiting releases the mutex, which the callback needs in order to store the size. The
    // predicate also covers a final delivery that arrived before the wait began.
    EXPECT_TRUE(cv.wait_for(lock, std::chrono::seconds(20), [&] { return last == kThreads * kEach; }));
  }
  std::error_code ec;
  fs::remove_all(dir, ec);
}

}  // namespace
}  // namespace tarvix::database
