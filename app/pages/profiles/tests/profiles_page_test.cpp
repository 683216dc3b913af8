// The profiles page and the edit page, headless: the relative-time and
// interval tables, the cards' model (checked by QAbstractItemModelTester),
// the sort sheet's moves, the sort writes counted in SQLite, and the edit
// page's text check and saves against the real KravCore.
#include "pages/profiles/add_profile_qml.hpp"
#include "pages/profiles/rule_dialog_qml.hpp"
#include "profiles/config_prepare.hpp"
#include "widgets/rule_form.hpp"
#include "pages/profiles/profiles_qml.hpp"
#include "pages/profiles/override_qml.hpp"
#include "state/rule_notifiers.hpp"
#include "l10n/l10n_delegate.hpp"
#include "pages/profiles/relative_time.hpp"
#include "profiles/tests/profiles_core_testing.hpp"
#include "profiles/tests/profiles_testing.hpp"

#include <QtQml/QJSEngine>
#include <QtTest/QAbstractItemModelTester>
#include <QtTest/QSignalSpy>

#include <sqlite3.h>

namespace tarvix::pages::profiles {
namespace {

namespace f = foundation;
namespace fs = std::filesystem;
using namespace std::chrono_literals;
using tarvix::profiles::kDoc;

// Without a URL the record is a file profile, which has nothing to download. Without an order it
// carries none, as opposed to order 0.
f::Profile profile(std::int64_t id, std::string label, std::string url = {}, std::optional<std::int64_t> order = {}) {
  f::Profile p;
  p.id = id;
  p.label = std::move(label);
  p.url = std::move(url);
  p.autoUpdateDuration = 24h;
  p.order = order;
  return p;
}

// ---- Tables ----

TEST(RelativeTime, Boundaries) {
  // Ages are counted in microseconds, so a minute is 60'000'000 and one microsecond less must
  // still read "Just now".
  constexpr std::int64_t minute = 60'000'000, hour = 60 * minute, day = 24 * hour;
  // The table expects whole units rounded down, with 30 days to a month and 365 days to a year.
  // 364 days is therefore 364 / 30 = 12 months, and one day more becomes 1 year.
  const std::pair<std::int64_t, const char*> cases[] = {
      {-5 * minute, "Just now"},          // a time in the future
      {59'999'999, "Just now"},           // under a minute
      {59 * minute, "59 minutes ago"},    {minute, "1 minute ago"},
      {23 * hour + 59 * minute, "23 hours ago"},
      {day, "1 day ago"},                 {29 * day, "29 days ago"},
      {30 * day, "1 month ago"},          {364 * day, "12 months ago"},
      {365 * day, "1 year ago"},          {3 * 365 * day, "3 years ago"},
  };
  for (const auto& [age, text] : cases)
    EXPECT_EQ(relativeTimeText(std::chrono::microseconds(age)).toStdString(), text) << age;
  // A fixed `now` makes the age exactly two hours whenever the test runs. The size is 1536 / 1024
  // = 1.5, hence "1.5KB".
  const auto now = f::DateTime::fromMicros(1'000 * day);
  EXPECT_EQ(fileInfoText(1536, f::DateTime::fromMicros(1'000 * day - 2 * hour), now).toStdString(),
            "1.5KB  ·  2 hours ago");
}

TEST(ProfileEditForm, Checks) {
  // Only whole numbers pass, and the sign is not restricted, so "0" and "-5" are valid here. The
  // long row is about 1e17 minutes; times 60'000'000 that is 6e24 microseconds, far above the
  // 9.2e18 a signed 64-bit count can hold.
  const std::pair<const char*, const char*> interval[] = {
      {"", "Please enter the auto update interval time"},
      {"1.5", "Please input a valid interval time format"},
      {"abc", "Please input a valid interval time format"},
      {"1e3", "Please input a valid interval time format"},
      {" 5", "Please input a valid interval time format"},
      {"99999999999999999", "Please input a valid interval time format"},  // microseconds would overflow
      {"0", ""}, {"-5", ""}, {"1440", ""}, {"+3", ""},
  };
  for (const auto& [text, message] : interval)
    EXPECT_EQ(ProfileEditController::validateUpdateInterval(text).toStdString(), message) << text;
  const std::pair<const char*, const char*> urls[] = {
      {"", "Please input the profile URL"},
      {"HTTP://a", "Please input a valid profile URL"},
      {"file:///etc/passwd", "Please input a valid profile URL"},
      {"http://a", ""}, {"https://a/b?c", ""}, {"ftp://a", ""},
  };
  for (const auto& [text, message] : urls)
    EXPECT_EQ(ProfileEditController::validateUrl(text).toStdString(), message) << text;
  EXPECT_EQ(ProfileEditController::validateName("").toStdString(), "Please input the profile name");
  EXPECT_EQ(ProfileEditController::validateName("a").toStdString(), "");
}

// The add-profile page: its entries in order, and the URL dialog's check
// (case-sensitive scheme; ftp passes here, the download decides).
TEST(AddProfilePage, EntriesAndUrlCheck) {
  // Titles and messages are compared below as English text, so the locale has to be loaded before
  // appL10n is asked for them.
  l10n::load(l10n::Locale{"en", std::nullopt, std::nullopt});
  AddProfileOptionsModel model;
  // The tester listens to the model's signals and checks its answers; in Fatal mode a broken model
  // contract ends the run. It is declared after the model so that it is destroyed first.
  QAbstractItemModelTester tester(&model, QAbstractItemModelTester::FailureReportingMode::Fatal);
  ASSERT_EQ(model.rowCount(), 3);
  std::vector<std::string> keys, titles;
  for (int i = 0; i < 3; ++i) {
    keys.push_back(model.data(model.index(i), AddProfileOptionsModel::KeyRole).toString().toStdString());
    // The model hands out a message key rather than a title, so the lookup here also shows that
    // each key leads to a real text.
    titles.push_back(l10n::appL10n().message(model.data(model.index(i), AddProfileOptionsModel::TitleKeyRole).toString()).toStdString());
  }
  EXPECT_EQ(keys, (std::vector<std::string>{"qrcode", "file", "url"}));
  EXPECT_EQ(titles, (std::vector<std::string>{"QR code", "File", "URL"}));
  // Here a text without a scheme and one with a capital letter in the scheme get the same message,
  // and a leading blank is enough to fail.
  const std::pair<const char*, const char*> urls[] = {
      {"", "cannot be empty"},     {"sub.example/x", "must be a url"}, {"HTTPS://a", "must be a url"},
      {"Http://a", "must be a url"}, {" http://a", "must be a url"},   {"http://a", ""},
      {"https://a/b?c", ""},       {"ftp://files.example/sub", ""},
  };
  for (const auto& [text, message] : urls)
    EXPECT_EQ(AddProfileController::validateUrl(text).toStdString(), message) << text;
}

// The rule dialog's confirm: the checks, the line as typed, the flags only
// for the types that carry them, and the kept field of a RULE-SET or
// SUB-RULE line.
TEST(RuleDialog, SubmitCases) {
  l10n::load(l10n::Locale{"en", std::nullopt, std::nullopt});
  // A row that leaves out the messages expects them empty, because aggregate initialisation fills
  // the missing strings with empty ones.
  struct Case {
    const char* name;
    RuleDialogFields fields;
    std::optional<std::string> original;
    std::string line;  // empty: refused
    std::string contentMessage, targetMessage;
  };
  // In the RULE-SET row with empty content, the original parses to the provider "ads", so the
  // empty field is accepted and "ads" is written back. The last row has the same fields but no
  // original, so nothing can be kept and the content check refuses it. For SUB-RULE it is the
  // target that may be empty: "sub1" comes from the old line.
  const Case cases[] = {
      {"a new rule at once", {"DOMAIN", "", "DIRECT"}, std::nullopt, "", "Content cannot be empty", ""},
      {"an emptied target", {"DOMAIN", "a.com", ""}, std::nullopt, "", "", "Rule target cannot be empty"},
      {"both flags", {"IP-CIDR", "10.0.0.0/8", "DIRECT", true, true}, std::nullopt,
       "IP-CIDR,10.0.0.0/8,DIRECT,src,no-resolve"},
      {"no-resolve only", {"IP-CIDR", "10.0.0.0/8", "DIRECT", false, true}, std::nullopt,
       "IP-CIDR,10.0.0.0/8,DIRECT,no-resolve"},
      {"flags off the IP types", {"DOMAIN", "a.com", "DIRECT", true, true}, std::nullopt, "DOMAIN,a.com,DIRECT"},
      {"a group typed by hand", {"DOMAIN-SUFFIX", "a.com", "My Group"}, std::nullopt, "DOMAIN-SUFFIX,a.com,My Group"},
      {"spaces and commas kept", {"AND", " ((DOMAIN,a.com),(NETWORK,TCP))", " REJECT"}, std::nullopt,
       "AND, ((DOMAIN,a.com),(NETWORK,TCP)), REJECT"},
      {"GEOIP edited unchanged", {"GEOIP", "CN", "DIRECT", false, true}, "GEOIP,CN,DIRECT,no-resolve",
       "GEOIP,CN,DIRECT,no-resolve"},
      {"RULE-SET keeps its provider", {"RULE-SET", "", "DIRECT", false, true}, "RULE-SET,ads,DIRECT,no-resolve",
       "RULE-SET,ads,DIRECT,no-resolve"},
      {"RULE-SET with a typed provider", {"RULE-SET", "other", "REJECT"}, "RULE-SET,ads,DIRECT",
       "RULE-SET,other,REJECT"},
      {"SUB-RULE keeps its sub-rule", {"SUB-RULE", "(NETWORK,TCP)", ""}, "SUB-RULE,(NETWORK,TCP),sub1",
       "SUB-RULE,(NETWORK,TCP),sub1"},
      {"a new RULE-SET has nothing to keep", {"RULE-SET", "", "DIRECT"}, std::nullopt, "", "Content cannot be empty", ""},
  };
  for (const auto& c : cases) {
    // Names the row in every failure reported inside this loop pass.
    SCOPED_TRACE(c.name);
    auto r = submitRuleFields(c.fields, c.original);
    // A refused form has no line at all; value_or turns that into the empty text the table uses
    // for a refusal.
    EXPECT_EQ(r.line.value_or(""), c.line);
    EXPECT_EQ(r.contentMessage, c.contentMessage);
    EXPECT_EQ(r.targetMessage, c.targetMessage);
  }
  // Edited: id and order kept; new: a fresh id as text.
  RuleDialogController dialog;
  // The map stands for a stored rule: submit reads only its "value" and carries the other keys
  // over, which the id and order checks below rely on.
  auto edited = dialog.submit("GEOIP", "CN", "DIRECT", false, true,
                              QVariantMap{{"id", "77"}, {"value", "GEOIP,CN,DIRECT,no-resolve"}, {"order", "a0"}});
  auto rule = edited.value("rule").toMap();
  EXPECT_EQ(rule.value("id").toString(), "77");
  EXPECT_EQ(rule.value("order").toString(), "a0");
  EXPECT_EQ(rule.value("value").toString(), "GEOIP,CN,DIRECT,no-resolve");
  // An invalid QVariant means that a rule is being added, so submit starts from an empty map and
  // draws a new id.
  auto fresh = dialog.submit("DOMAIN", "a.com", "DIRECT", false, false, QVariant()).value("rule").toMap();
  // toLongLong gives 0 for a text that is no number, so this checks both that the id is numeric
  // and that it is positive.
  EXPECT_GT(fresh.value("id").toString().toLongLong(), 0);
  // A new rule leaves the dialog without an order; whoever stores it has to give it a place.
  EXPECT_FALSE(fresh.contains("order"));
  EXPECT_FALSE(dialog.submit("DOMAIN", "", "DIRECT", false, false, QVariant()).contains("rule"));
}

// One column is added for each full 280 of width: 559 / 280 is 1.99 and stays at 1, 560 gives
// exactly 2, and 900 / 280 is 3.2, so 3. Width 0 would give no column, which the lower bound of 1
// prevents.
TEST(ProfilesColumns, FollowTheWidth) {
  EXPECT_EQ(ProfilesPageController::columnsFor(0), 1);
  EXPECT_EQ(ProfilesPageController::columnsFor(559), 1);
  EXPECT_EQ(ProfilesPageController::columnsFor(560), 2);
  EXPECT_EQ(ProfilesPageController::columnsFor(900), 3);
}

// ---- Models ----

TEST(ProfilesModelRows, AReplacedProfileChangesItsRowOnly) {
  core::testing::ensureApplication();
  ProfilesModel model;
  QAbstractItemModelTester tester(&model, QAbstractItemModelTester::FailureReportingMode::Fatal);
  // The first filling changes the list of ids from none to three, so it counts as a reset.
  model.setProfiles({profile(1, "a", "http://a"), profile(2, " "), profile(3, "c")});
  EXPECT_EQ(model.resets(), 1);
  EXPECT_EQ(model.data(model.index(1), ProfilesModel::LabelRole).toString(), "2");  // a blank label shows the id
  EXPECT_TRUE(model.data(model.index(0), ProfilesModel::IsUrlRole).toBool());
  // Missing subscription info is an invalid value and not a map of zeros. A default
  // SubscriptionInfo, set further down, does give a map, with a total of 0.
  EXPECT_FALSE(model.data(model.index(1), ProfilesModel::SubscriptionInfoRole).isValid());

  // The spy starts after the first filling, so it counts just the signals of the replacement
  // below.
  QSignalSpy changed(&model, &QAbstractItemModel::dataChanged);
  auto updated = profile(1, "a", "http://a")
                     .with(&f::Profile::subscriptionInfo, std::optional<f::SubscriptionInfo>(f::SubscriptionInfo{}))
                     .with(&f::Profile::lastUpdateDate, std::optional<f::DateTime>(f::DateTime::now()));
  // The ids are still 1, 2, 3 in the same order, so no reset is allowed. Rows 1 and 2 are equal to
  // what the model already holds and must stay silent, which is why exactly one dataChanged for
  // row 0 is expected.
  model.setProfiles({updated, profile(2, " "), profile(3, "c")});
  EXPECT_EQ(model.resets(), 1);
  ASSERT_EQ(changed.count(), 1);
  EXPECT_EQ(changed.at(0).at(0).toModelIndex().row(), 0);
  EXPECT_EQ(model.data(model.index(0), ProfilesModel::TimeTextRole).toString(), "Just now");
  EXPECT_EQ(model.data(model.index(0), ProfilesModel::SubscriptionInfoRole).toMap().value("total").toLongLong(), 0);

  // The current mark is held as an id and not as a row number. After the next call profile 3 sits
  // in row 0 instead of row 2 and must still be marked there.
  model.setCurrentId(3);
  EXPECT_TRUE(model.data(model.index(2), ProfilesModel::IsCurrentRole).toBool());
  model.setProfiles({profile(3, "c"), updated});  // a removal and a move: a reset
  EXPECT_EQ(model.resets(), 2);
  EXPECT_EQ(model.count(), 2);
  EXPECT_TRUE(model.data(model.index(0), ProfilesModel::IsCurrentRole).toBool());
}

TEST(ProfilesModelRows, ABusyFlagGoesWithItsRow) {
  core::testing::Harness h;
  ProfilesModel model;
  QAbstractItemModelTester tester(&model, QAbstractItemModelTester::FailureReportingMode::Fatal);
  // Attached while the list is still being filled: the rows below arrive through the provider, not
  // through setProfiles calls made by the test.
  model.attach(&h.container);
  h.container.notifier(state::profilesProvider).setState({profile(1, "a", "http://a"), profile(2, "b", "http://b")});
  EXPECT_EQ(model.count(), 2);
  EXPECT_EQ(model.busySubscriptions(), 2u);
  // Each profile has a flag of its own, keyed by "profile_" and the id, so setting this one must
  // reach row 0 without a change to the list.
  h.container.notifier(state::isUpdatingProvider("profile_1")).setState(true);
  EXPECT_TRUE(model.data(model.index(0), ProfilesModel::IsUpdatingRole).toBool());

  // The row goes while busy; its download ends later.
  h.container.notifier(state::profilesProvider).setState({profile(2, "b", "http://b")});
  // The subscription for profile 1 must go with its row. The remembered flag has to go as well:
  // with nobody following it any more, a kept `true` would never be cleared.
  EXPECT_EQ(model.busySubscriptions(), 1u);
  EXPECT_FALSE(model.isBusy(1));
  // The flag changes while no row follows it, so the model hears nothing. The returning row can
  // only be right if its value is read when the subscription is made again.
  h.container.notifier(state::isUpdatingProvider("profile_1")).setState(false);
  // Back (a restore, say): it reads its flag anew and is not busy.
  h.container.notifier(state::profilesProvider).setState({profile(1, "a", "http://a"), profile(2, "b", "http://b")});
  EXPECT_FALSE(model.data(model.index(0), ProfilesModel::IsUpdatingRole).toBool());
  // Detaching has to drop the per-row subscriptions too, not just the ones on the list and the
  // current id.
  model.attach(nullptr);
  EXPECT_EQ(model.busySubscriptions(), 0u);
}

TEST(ProfilesSortSheet, MovesFollowTheDropRule) {
  core::testing::ensureApplication();
  // `to` names a gap in the list as it was before the item was taken out. Moving 0 to gap 3
  // becomes target 2, so 1, 2, 3 turns into 2, 3, 1. Moving 1 to gap 2 becomes target 1 and
  // changes nothing. Moving 2 to gap 0 needs no correction. Gap 9 lies beyond the count of 3 and
  // is ignored.
  struct Case {
    const char* name;
    int from, to;
    QStringList ids;
  } cases[] = {
      {"first to the end", 0, 3, {"2", "3", "1"}},
      {"last to the top", 2, 0, {"3", "1", "2"}},
      {"onto itself", 1, 1, {"1", "2", "3"}},
      {"just below itself", 1, 2, {"1", "2", "3"}},
      {"out of range", 0, 9, {"1", "2", "3"}},
  };
  for (const auto& c : cases) {
    // Each row gets its own model, because moves would otherwise add up from row to row.
    ProfilesSortModel model;
    QAbstractItemModelTester tester(&model, QAbstractItemModelTester::FailureReportingMode::Fatal);
    model.load({QVariantMap{{"profileId", "1"}, {"label", "a"}}, QVariantMap{{"profileId", "2"}, {"label", "b"}},
                QVariantMap{{"profileId", "3"}, {"label", "c"}}});
    model.moveItem(c.from, c.to);
    EXPECT_EQ(model.ids(), c.ids) << c.name;
    // First and last belong to the position and not to the item, so they are checked after the
    // move, whichever item landed there.
    EXPECT_TRUE(model.data(model.index(0), ProfilesSortModel::IsFirstRole).toBool()) << c.name;
    EXPECT_TRUE(model.data(model.index(2), ProfilesSortModel::IsLastRole).toBool()) << c.name;
    EXPECT_FALSE(model.data(model.index(1), ProfilesSortModel::IsLastRole).toBool()) << c.name;
  }
}

// ---- With the database and the core ----

using tarvix::profiles::testing::ProfilesWorld;
using tarvix::profiles::testing::ScriptedFetcher;

// Puts the page's services on top of the base world's database, paths, codec and core, and
// publishes them through the hub. Controllers made in a test find them there and need no
// arguments. Messages the user would see are collected in `shown`.
class ProfilesPageWorld : public ProfilesWorld {
 protected:
  void SetUp() override {
    // The base goes first, since the services below take plain pointers to objects it holds. They
    // own none of them.
    ProfilesWorld::SetUp();
    profiles = std::make_unique<tarvix::profiles::Profiles>(makeProfiles(fetcher_));
    auto s = std::make_shared<ProfilesPageServices>();
    s->profiles = profiles.get();
    s->core = controller.get();
    s->codec = codec.get();
    s->paths = &h.paths;
    // Runs the task, records the text of its error and answers whether it succeeded. The lambda is
    // a coroutine and reads `this` through its closure, so the stored function has to stay alive
    // until a started run has ended.
    s->controllerSafeRun = [this](std::function<QCoro::Task<krav::Status>()> task,
                                  std::optional<f::LoadingTag>) -> QCoro::Task<bool> {
      // The task is kept in a named local, and `task` itself is taken by value, so both live in
      // the coroutine's frame while it is suspended.
      auto run = task();
      krav::Status st = co_await std::move(run);
      if (!st) shown.push_back(st.error().Message());
      co_return bool(st);
    };
    s->notifyMessage = [this](const std::string& t) { shown.push_back(t); };
    ProfilesPageHub::instance().setContainer(&h.container);
    ProfilesPageHub::instance().install(s);
  }
  void TearDown() override {
    // The hub is one instance for the whole process. It must let go of the services and the
    // container before the base tears down what they point to.
    ProfilesPageHub::instance().uninstall();
    ProfilesPageHub::instance().setContainer(nullptr);
    ProfilesWorld::TearDown();
  }

  // Every row write to the profiles table from now on, by id.
  std::vector<std::int64_t> countedWrites() {
    // A connection of its own to the same file sees just what has been committed, so callers drain
    // the pending writes first. The whole log since countWrites is returned, in the order of
    // writing.
    sqlite3* raw = nullptr;
    std::vector<std::int64_t> out;
    if (sqlite3_open((dbDir / "database.sqlite").string().c_str(), &raw) != SQLITE_OK) return out;
    sqlite3_busy_timeout(raw, 5000);  // the app's worker may be reading
    sqlite3_stmt* st = nullptr;
    // The writes table exists only after countWrites. Without it the statement stays null, the
    // loop does not run, and finalizing null does nothing.
    sqlite3_prepare_v2(raw, "SELECT id FROM writes ORDER BY rowid", -1, &st, nullptr);
    while (st && sqlite3_step(st) == SQLITE_ROW) out.push_back(sqlite3_column_int64(st, 0));
    sqlite3_finalize(st);
    sqlite3_close(raw);
    return out;
  }
  void countWrites() {
    sqlite3* raw = nullptr;
    // ASSERT macros return from the function, which is why this one returns void and the reader
    // above, which returns a list, tests the result with an if.
    ASSERT_EQ(sqlite3_open((dbDir / "database.sqlite").string().c_str(), &raw), SQLITE_OK);
    sqlite3_busy_timeout(raw, 5000);
    // The triggers are stored in the database file, so they also fire for writes made over the
    // app's own connection. They run once per row and log an UPDATE even when it stores the same
    // values, so a needless write shows up.
    const char* sql =
        "CREATE TABLE writes(id INTEGER);"
        "CREATE TRIGGER count_inserts AFTER INSERT ON profiles BEGIN INSERT INTO writes VALUES (NEW.id); END;"
        "CREATE TRIGGER count_updates AFTER UPDATE ON profiles BEGIN INSERT INTO writes VALUES (NEW.id); END;";
    char* error = nullptr;
    EXPECT_EQ(sqlite3_exec(raw, sql, nullptr, nullptr, &error), SQLITE_OK) << (error ? error : "");
    // The error text is allocated by SQLite and must be given back to it; it is null when the
    // statements ran, which sqlite3_free accepts.
    sqlite3_free(error);
    sqlite3_close(raw);
  }
  // Batches run one after another: an empty one ends after the rest.
  void drainWrites() { ASSERT_TRUE(db->profilesDao().saveProfilesOrder({}).get()); }

  // Declared before `profiles`, which is made with it, so that it is destroyed after it.
  ScriptedFetcher fetcher_;
  std::unique_ptr<tarvix::profiles::Profiles> profiles;
  // Texts of failed tasks and of notifications, oldest first.
  std::vector<std::string> shown;
};

TEST_F(ProfilesPageWorld, SortingWritesOnlyTheRowsWhoseOrderChanged) {
  // Ids 10, 11 and 12 get the orders 0, 1 and 2, so a position in the list and a stored order can
  // be compared directly.
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(db->profilesDao().putProfile(profile(10 + i, "p" + std::to_string(i), {}, i)).get());
  ASSERT_TRUE(settled(3));
  // The triggers come after the three setup rows, so the log starts empty.
  countWrites();
  ProfilesPageController page;
  ASSERT_EQ(page.model()->count(), 3);
  QAbstractItemModelTester tester(page.model(), QAbstractItemModelTester::FailureReportingMode::Fatal);

  // Each id already has its position as its order, so there is nothing to write.
  page.setProfilesOrder({"10", "11", "12"});  // no move
  drainWrites();
  EXPECT_TRUE(countedWrites().empty());

  // 11 goes from order 1 to 0, 12 from 2 to 1 and 10 from 0 to 2.
  page.setProfilesOrder({"11", "12", "10"});  // the first to the end: all three change
  EXPECT_EQ(page.model()->profiles().front().id, 11);  // shown at once
  drainWrites();
  auto written = countedWrites();
  // Which row of a batch is written first is not part of the rule, so the ids are sorted before
  // comparing.
  std::sort(written.begin(), written.end());
  EXPECT_EQ(written, (std::vector<std::int64_t>{10, 11, 12}));

  // The stored orders are now 11 = 0, 12 = 1, 10 = 2. In the new order 11 keeps 0, while 10 and 12
  // trade 1 and 2, so just two rows may be written.
  page.setProfilesOrder({"11", "10", "12"});  // a swap of the last two
  drainWrites();
  written = countedWrites();
  // The log still holds the three writes from before, so 3 + 2 = 5. The size is asserted because
  // the iterators below start at the fourth entry.
  ASSERT_EQ(written.size(), 5u);
  std::sort(written.begin() + 3, written.end());
  EXPECT_EQ(std::vector<std::int64_t>(written.begin() + 3, written.end()), (std::vector<std::int64_t>{10, 12}));

  // The stored rows read back in the new order.
  auto stored = database::ProfilesDao::selectAllProfiles();
  // The list follows the database with a delay, hence the wait. The order is checked along with
  // the ids, so a list that merely shows the right sequence is not enough.
  ASSERT_TRUE(h.pumpUntil([&] {
    const auto& list = h.container.read(state::profilesProvider);
    return list.size() == 3 && list[0].id == 11 && list[1].id == 10 && list[2].id == 12 && list[1].order == 1;
  }));
}

TEST_F(ProfilesPageWorld, UpdateAllRunsOnceAndSkipsFiles) {
  h.container.notifier(state::profilesProvider).setState({profile(1, "a", "http://a"), profile(2, "file")});
  ProfilesPageController page;
  // The error carries a URL with a query, so the test can tell whether the query is removed before
  // the failure reaches the page.
  fetcher_.response = krav::Error::New("refused by http://a/sub?token=s3cr3t");
  int seenBusy = 0;
  QSignalSpy failures(&page, &ProfilesPageController::failuresReady);
  // This runs while the download is under way, the one moment when the busy flags can be observed.
  // It captures locals by reference, so the run has to end within this test, which the wait below
  // sees to.
  fetcher_.beforeAnswer = [&] {
    seenBusy += page.model()->isBusy(1) ? 1 : 0;
    EXPECT_TRUE(page.updatingAll());
    page.updateAllProfiles();  // while one runs: nothing
  };
  page.updateAllProfiles();
  // The signal comes after the last profile has ended, so the flags checked next must already be
  // cleared.
  ASSERT_TRUE(h.pumpUntil([&] { return failures.count() == 1; }));
  // A single URL proves two things: the file profile was skipped, and the second press during the
  // run started no download.
  EXPECT_EQ(fetcher_.urls, std::vector<std::string>{"http://a"});
  EXPECT_EQ(seenBusy, 1);
  EXPECT_FALSE(page.model()->isBusy(1));
  EXPECT_FALSE(page.updatingAll());
  const auto rows = failures.at(0).at(0).toList();
  ASSERT_EQ(rows.size(), 1);
  EXPECT_EQ(rows[0].toMap().value("name").toString(), "a");
  const auto message = rows[0].toMap().value("message").toString().toStdString();
  // The query's value must be gone, while the rest of the address and the error's wording stay
  // readable.
  EXPECT_EQ(message.find("s3cr3t"), std::string::npos) << message;
  EXPECT_NE(message.find("refused by http://a/sub"), std::string::npos) << message;
}

TEST_F(ProfilesPageWorld, EditedTextPassesOnlyOnTheCoresYes) {
  ProfileEditController edit;
  // A check that cannot run is a failure, not a yes (the core's own
  // silence is one too: ValidateWithoutAnswer in the profiles' tests).
  auto services = ProfilesPageHub::instance().shared();
  auto* core = services->core;
  // The services object is shared with the controller, so clearing the pointer here is what
  // checkText sees.
  services->core = nullptr;
  // The result has layers: the outer optional says whether the run ended, the Result whether the
  // check could run, and the text holds the core's complaint, empty when it accepts.
  std::optional<krav::Result<std::string>> early = h.run(edit.checkText(kDoc));
  // Put back before the assertion, which could leave the test early with the pointer still null.
  services->core = core;
  ASSERT_TRUE(early);
  EXPECT_FALSE(*early);

  startCore();
  const struct {
    const char* name;
    std::string text;
    bool valid;
  } cases[] = {
      {"a valid document", kDoc, true},
      {"broken YAML", "proxies: {not: [a list\n", false},
  };
  for (const auto& c : cases) {
    auto verdict = h.run(edit.checkText(c.text));
    // Broken YAML is still a check that ran, so the Result holds a value in both rows. The refusal
    // is found in the text and not in the status.
    ASSERT_TRUE(verdict && *verdict) << c.name;
    EXPECT_EQ((*verdict)->empty(), c.valid) << c.name << ": " << **verdict;
  }
  // The plain copies are gone.
  const fs::path plain = fs::path(*h.paths.tempFilePath()).parent_path() / "tarvix-plain";
  // The folder itself may remain after the checks, but no file may be left in it.
  EXPECT_TRUE(!fs::exists(plain) || fs::is_empty(plain));
}

TEST_F(ProfilesPageWorld, SavesOfTheEditPage) {
  startCore();
  // The form shows whole minutes, so the 90 minute duration must come back as "90".
  auto stored = profile(7, "Work", "http://old.example/sub").with(&f::Profile::autoUpdateDuration, 90min);
  profiles->putProfile(stored);
  ProfileEditController edit;
  // Without this the save with a new URL would first wait the default 300 ms before its download.
  edit.setUrlChangeDelay(0ms);
  edit.open(stored);
  EXPECT_EQ(edit.intervalText(), "90");
  EXPECT_FALSE(edit.hasFileInfo());  // no file: no file item

  // There is one profile in this test, so the front of the list is the one being edited.
  auto read = [&] { return h.container.read(state::profilesProvider).front(); };
  // The list follows the database's stream too: a snapshot of an earlier
  // write may arrive after a later one was published, so checks wait for
  // the state they expect (bounded).
  auto settles = [&](auto pred) { return h.pumpUntil([&] { return pred(read()); }, 10s); };
  // The rows build on each other. The second stores -5 minutes; the third, with auto update off,
  // does not check "1.5" and must keep that -5. Zero and negative intervals are stored as typed.
  struct Case {
    const char* name;
    QString label, url;
    bool autoUpdate;
    QString interval;
    std::chrono::microseconds duration;
  } cases[] = {
      {"0 minutes kept", "Work", "http://old.example/sub", true, "0", 0us},
      {"-5 minutes kept", "Work", "http://old.example/sub", true, "-5", -5min},
      {"auto update off, no number: the stored interval", "Work2", "http://old.example/sub", false, "1.5", -5min},
  };
  for (const auto& c : cases) {
    auto st = h.run(edit.runSave(c.label, c.url, c.autoUpdate, c.interval, false));
    ASSERT_TRUE(st && *st) << c.name;
    EXPECT_TRUE(settles([&](const f::Profile& p) {
      return p.autoUpdateDuration == c.duration && p.label == c.label.toStdString();
    })) << c.name;
    // Reopening on the stored record lets the next save start from what the last one left.
    edit.open(read());
  }
  // A refused interval with auto update on stores nothing.
  auto refused = h.run(edit.runSave("Work3", "http://old.example/sub", true, "abc", false));
  ASSERT_TRUE(refused);
  EXPECT_FALSE(*refused);
  // The label was changed together with the refused interval, so finding "Work2" shows that the
  // save did not store half of the form.
  EXPECT_TRUE(settles([](const f::Profile& p) { return p.label == "Work2"; }));

  // A new URL: nothing stored until its download succeeded (it fails here).
  fetcher_.response = krav::Error::New("no route");
  auto moved = h.run(edit.runSave("Work2", "http://new.example/sub", true, "10", false));
  // The save reports success although the download will fail: it does not wait for it. The failure
  // arrives later through the message list.
  ASSERT_TRUE(moved && *moved);
  ASSERT_TRUE(h.pumpUntil([&] { return !shown.empty(); }));
  EXPECT_EQ(shown.back(), "no route");
  // Drained first, so that a wrongly written URL would have reached the database before the old
  // one is checked.
  drainWrites();
  EXPECT_TRUE(settles([](const f::Profile& p) { return p.url == "http://old.example/sub"; }));
  EXPECT_EQ(fetcher_.urls, std::vector<std::string>{"http://new.example/sub"});

  // Pending content the core refuses: the error comes back, the file stays.
  const std::string path = *h.paths.profilePath(7);
  // Puts an encoded file where the profile's content belongs; reopening then finds a size and a
  // date to show.
  ASSERT_TRUE(tarvix::profiles::writeFileAtomically(path, *codec->encode(kDoc)));
  edit.open(read());
  ASSERT_TRUE(edit.hasFileInfo());
  // A run that did not end is turned into an error by value_or, so one assertion covers both a
  // timeout and a refusal. This save also switches auto update back on, which the third row above
  // had switched off.
  ASSERT_TRUE(h.run(edit.runSave("Work2", "http://old.example/sub", true, "10", false)).value_or(krav::Error::New("")));
  ASSERT_TRUE(settles([](const f::Profile& p) { return p.autoUpdate; }));
  drainWrites();
  // Asked again after draining, since a late snapshot of an earlier write could have replaced the
  // state just seen.
  ASSERT_TRUE(settles([](const f::Profile& p) { return p.autoUpdate; }));
  edit.open(read());
  const std::string before = tarvix::profiles::testing::readAll(path);
  edit.acceptEditedText("proxies: {not: [a list\n");
  // The question comes up here because there is pending content for a URL profile with auto update
  // on.
  EXPECT_TRUE(edit.asksToDisableAutoUpdate("http://old.example/sub", true));
  // The question is answered with yes, yet the core refuses the text. Then neither the file nor
  // the auto update flag may change, which the byte comparison and the last check confirm.
  auto bad = h.run(edit.runSave("Work2", "http://old.example/sub", true, "10", true));
  ASSERT_TRUE(bad);
  ASSERT_FALSE(*bad);
  EXPECT_FALSE(bad->error().Message().empty());
  EXPECT_EQ(tarvix::profiles::testing::readAll(path), before);
  drainWrites();
  EXPECT_TRUE(settles([](const f::Profile& p) { return p.autoUpdate; }));

  // Accepted: encrypted again, auto update off as answered.
  const std::string text = std::string(kDoc) + "# edited\n";
  // The added line makes the text differ from the stored document, so decoding the file to exactly
  // this text proves that it was written anew.
  edit.acceptEditedText(QString::fromStdString(text));
  auto good = h.run(edit.runSave("Work2", "http://old.example/sub", true, "10", true));
  ASSERT_TRUE(good && *good) << (good && !*good ? good->error().Message() : "");
  const std::string sealed = tarvix::profiles::testing::readAll(path);
  ASSERT_GE(sealed.size(), 5u);
  // The length is given because the first byte is zero; without it the string would end there and
  // be empty.
  EXPECT_EQ(sealed.substr(0, 5), std::string("\0KRE1", 5));
  EXPECT_EQ(*codec->decode(sealed), text);
  EXPECT_TRUE(settles([](const f::Profile& p) { return !p.autoUpdate; }));
  // A successful save uses up the pending content, so the next one would not write it again.
  EXPECT_FALSE(edit.hasPendingContent());

  // The editor opens with the stored text.
  QString loaded;
  // A new controller has no accepted text, so the editor's text has to come from the stored file,
  // decrypted.
  ProfileEditController fresh;
  fresh.open(read());
  QJSEngine engine;
  // The callback joins text and error with a bar, so a result ending in the bar means an empty
  // error. It is read without pumping, so the callback must have run before loadEditorText
  // returned.
  QJSValue done = engine.evaluate("var seen = ''; (function (t, e) { seen = t + '|' + e })");
  fresh.loadEditorText(done);
  EXPECT_EQ(engine.globalObject().property("seen").toString().toStdString(), text + "|");
}

// Every type the dialog offers, with a valid content, gives a line the real
// core takes when a profile is applied with it as an added rule.
TEST_F(ProfilesPageWorld, EveryOfferedRuleTypeIsTakenByTheCore) {
  l10n::load(l10n::Locale{"en", std::nullopt, std::nullopt});
  // One valid content per keyword. A type offered without an entry here fails the lookup assertion
  // below and is not skipped silently.
  const std::map<std::string, std::string> contents = {
      {"DOMAIN", "example.com"}, {"DOMAIN-SUFFIX", "example.com"}, {"DOMAIN-KEYWORD", "example"},
      {"DOMAIN-REGEX", "^ex.*\\.com$"}, {"GEOSITE", "zz"}, {"IP-CIDR", "10.0.0.0/8"},
      {"IP-CIDR6", "2001:db8::/32"}, {"IP-SUFFIX", "8.8.8.8/24"}, {"IP-ASN", "13335"}, {"GEOIP", "CN"},
      {"SRC-GEOIP", "CN"}, {"SRC-IP-ASN", "13335"}, {"SRC-IP-CIDR", "192.168.0.0/16"},
      {"SRC-IP-SUFFIX", "192.168.1.1/24"}, {"DST-PORT", "443"}, {"SRC-PORT", "1000-2000"}, {"IN-PORT", "7890"},
      {"IN-TYPE", "SOCKS5"}, {"IN-USER", "alice"}, {"IN-NAME", "ss-in"}, {"PROCESS-PATH", "/usr/bin/curl"},
      {"PROCESS-PATH-REGEX", ".*/curl$"}, {"PROCESS-NAME", "curl"}, {"PROCESS-NAME-REGEX", "^cu.l$"},
      {"UID", "1000"}, {"NETWORK", "tcp"}, {"DSCP", "4"}, {"AND", "((DOMAIN,a.com),(NETWORK,TCP))"},
      {"OR", "((DOMAIN,a.com),(DST-PORT,443))"}, {"NOT", "((DOMAIN,a.com))"},
  };
  startCore();
  auto fresh = tarvix::profiles::newProfile({}, std::string("Rules"));
  ASSERT_TRUE(fresh);
  // A DNS of its own: the default one reads geosite lists the stand-in
  // geo files do not hold.
  const std::string doc = "proxies: []\ndns:\n  enable: true\n  nameserver: [127.0.0.1:1]\nrules:\n  - MATCH,DIRECT\n";
  auto saved = h.run(profiles->saveProfileFile(*fresh, doc), 60s);
  ASSERT_TRUE(saved && *saved) << (saved && !*saved ? saved->error().Message() : "");
  // The profile applied with the lines as its added rules: the core's
  // answer, empty when it took them.
  auto apply = [&](const std::vector<std::string>& lines) -> std::string {
    // Builds the configuration with the lines as added rules, writes it encoded to the path of the
    // config file and has the core set it up. Each step that fails returns a text of its own, so
    // an empty answer can only come from the core.
    f::SetupState setup;
    setup.profileId = fresh->id;
    // The ids only need to differ within this one setup; the rules are not stored.
    std::int64_t id = 1;
    for (const auto& l : lines) setup.addedRules.push_back(f::Rule{.id = id++, .value = l});
    f::VortaConfig patch;
    patch.mixedPort = 0;
    tarvix::profiles::PrepareInputs in{h.container, *controller, *h.paths.profilesDirPath(), "ua", {}, {}};
    auto built = h.run(tarvix::profiles::prepareRealProfile(in, patch, setup), 60s);
    if (!built || !*built) return "build: " + (built ? built->error().Message() : std::string("timed out"));
    const std::string configPath = *h.paths.configYamlPath();
    auto written = h.run(tarvix::profiles::writeConfigYaml(h.container.scheduler(), *codec, configPath, **built));
    if (!written || !*written) return "write failed";
    auto reply = h.run(controller->setupConfig(f::SetupParams{}), 60s);
    if (!reply || !*reply) return "no answer";
    return **reply;
  };
  // The core reads the rules: bad payloads are refused.
  for (const char* bad : {"IP-CIDR,not-a-network,DIRECT", "DOMAN,a.com,DIRECT"}) EXPECT_NE(apply({bad}), "") << bad;
  // UID is taken only where the core can see a process's user; this core
  // (built as the Windows one) refuses it, so the dialog's UID lines fail
  // at apply.
  EXPECT_NE(apply({"UID,1000,DIRECT"}).find("uid rule not support this platform"), std::string::npos);
  // GEOSITE reads the database the app copied into the home folder as
  // "GEOSITE.dat"; the core looks for "GeoSite.dat" ignoring letter case,
  // so the copy is found and the line is taken offline.
  EXPECT_EQ(apply({"GEOSITE,zz,DIRECT"}), "");
  const auto offered = tarvix::widgets::ruleTypeOptions();
  // The number is fixed so that a change in the offered types is noticed here and brings the table
  // along.
  ASSERT_EQ(offered.size(), 30u);
  std::vector<std::string> lines;
  lines.reserve(offered.size());
  for (auto type : offered) {
    const std::string keyword(tarvix::widgets::ruleKeyword(type));
    if (keyword == "UID") continue;  // above
    ASSERT_TRUE(contents.count(keyword)) << keyword;
    // The line is made by the dialog's own confirm, so what the core sees is what a user's input
    // would give. no-resolve is set wherever the type supports it.
    auto r = submitRuleFields({keyword, contents.at(keyword), "DIRECT", false, f::supportsNoResolve(type)}, std::nullopt);
    ASSERT_TRUE(r.line) << keyword;
    lines.push_back(*r.line);
  }
  // One setup with all the lines is tried first, because each one may take long. Only when it
  // fails are the lines applied singly to find the one at fault.
  const std::string all = apply(lines);
  if (all.empty()) return;
  for (const auto& line : lines) EXPECT_EQ(apply({line}), "") << line;  // which one
  // Reported even if each line passes alone, since then it is the combination that the core
  // refuses.
  ADD_FAILURE() << all;
}

// ---- The override page ----

f::Rule addedRule(std::int64_t id, std::string value, std::string order) {
  // The order is a text key, and the higher key is shown first: "a2" stands above "a1" and "a0".
  f::Rule r;
  r.id = id;
  r.value = std::move(value);
  r.order = std::move(order);
  return r;
}

TEST_F(ProfilesPageWorld, OverrideModeAndScriptAreStoredAndAGoneIdWritesNothing) {
  profiles->putProfile(profile(7, "Work").with(&f::Profile::scriptId, std::optional<std::int64_t>(30)));
  drainWrites();
  ASSERT_TRUE(settled(1));
  // Set up after the first row was written, so just the page's own changes are counted.
  countWrites();
  ProfileOverrideController page;
  page.setProfileId("7");
  ASSERT_TRUE(page.exists());
  QAbstractItemModelTester scripts(page.scripts(), QAbstractItemModelTester::FailureReportingMode::Fatal);

  // The mode keeps the script; the selected script tapped again clears.
  EXPECT_TRUE(page.setOverwriteType("script"));
  EXPECT_EQ(page.overwriteType(), "script");
  // Changing the mode must leave the script id of the stored profile alone.
  EXPECT_EQ(page.scriptId(), "30");
  EXPECT_TRUE(page.tapScript("30"));
  EXPECT_EQ(page.scriptId(), "");
  // Tapping another script replaces the choice directly; only a tap on the selected one clears it.
  EXPECT_TRUE(page.tapScript("31"));
  EXPECT_TRUE(page.tapScript("32"));
  EXPECT_EQ(page.scriptId(), "32");
  EXPECT_FALSE(page.setOverwriteType("Script"));  // not a mode

  // What a restart reads: the stored row.
  drainWrites();
  // Read from the database and not from the list, which could be right without anything having
  // been stored.
  auto stored = db->fetch(database::ProfilesDao::selectAllProfiles()).get();
  ASSERT_TRUE(stored && stored->size() == 1);
  EXPECT_EQ((*stored)[0].overwriteType, f::OverwriteType::script);
  EXPECT_EQ((*stored)[0].scriptId, std::optional<std::int64_t>(32));
  const auto writes = countedWrites().size();
  // One write each for the mode, the clearing of 30, the choice of 31 and the choice of 32. The
  // refused mode "Script" adds none.
  EXPECT_EQ(writes, 4u);

  // A profile id the list no longer has: nothing published or written.
  ProfileOverrideController gone;
  gone.setProfileId("999");
  EXPECT_FALSE(gone.exists());
  EXPECT_FALSE(gone.setOverwriteType("standard"));
  EXPECT_FALSE(gone.tapScript("30"));
  // The function under the page refuses the id as well, even for a change that returns the profile
  // as it is.
  EXPECT_FALSE(updateProfileById(h.container, *profiles, 999, [](f::Profile p) { return p; }));
  drainWrites();
  EXPECT_EQ(countedWrites().size(), writes);
  // An unknown id must not be added to the list either.
  EXPECT_EQ(h.container.read(state::profilesProvider).size(), 1u);
}

TEST_F(ProfilesPageWorld, AddedRulesMoveWithOneLinkWrittenAndKeepTheirPlace) {
  profiles->putProfile(profile(7, "Work"));
  drainWrites();
  for (auto r : {addedRule(1, "DOMAIN,a.example,DIRECT", "a2"), addedRule(2, "DOMAIN,b.example,DIRECT", "a1"),
                 addedRule(3, "DOMAIN,c.example,DIRECT", "a0")})
  {
    // The link and its key are two separate writes, so there is a moment when a rule is listed
    // without its final key.
    ASSERT_TRUE(db->rulesDao().putProfileAddedRule(7, r).get());
    ASSERT_TRUE(db->rulesDao().setProfileAddedRuleOrder(7, *r.order, r.id).get());
  }
  ProfileOverrideController page;
  page.setProfileId("7");
  QAbstractItemModelTester tester(page.rules(), QAbstractItemModelTester::FailureReportingMode::Fatal);
  // Waits for the first row's key too, because three rows can be there before the last key has
  // arrived.
  ASSERT_TRUE(h.pumpUntil([&] { return page.rules()->count() == 3 && page.rules()->rules()[0].order == "a2"; }));

  // The stored key of each linked rule by id, so a test can tell which ones a move has touched.
  auto storedOrders = [&] {
    std::map<std::int64_t, std::string> out;
    auto got = db->fetch(database::RulesDao::linkedRules(7, f::RuleScene::added)).get();
    if (got)
      for (const auto& r : *got) out[r.id] = r.order.value_or("");
    return out;
  };
  auto shownIds = [&] {
    std::vector<std::int64_t> out;
    for (const auto& r : page.rules()->rules()) out.push_back(r.id);
    return out;
  };
  struct Case {
    const char* name;
    int from, to;
    std::vector<std::int64_t> want;
  };
  // The moves run one after another on the same list: 1, 2, 3 becomes 3, 1, 2, then 1, 2, 3 again,
  // then 1, 3, 2. As in the sort sheet, `to` is a gap counted before the item is taken out.
  const Case cases[] = {
      {"last to the top", 2, 0, {3, 1, 2}},
      {"first to the bottom", 0, 3, {1, 2, 3}},
      {"last between the first two", 2, 1, {1, 3, 2}},
  };
  for (const auto& c : cases) {
    const auto before = storedOrders();
    // Noted before the move, since afterwards the same index names another rule.
    const std::int64_t moved = page.rules()->rules()[static_cast<std::size_t>(c.from)].id;
    ASSERT_TRUE(page.moveRule(c.from, c.to)) << c.name;
    EXPECT_EQ(shownIds(), c.want) << c.name;  // shown at once
    // Only the moved rule's key changed, and the database's order (higher
    // keys first) is the new one.
    ASSERT_TRUE(h.pumpUntil([&] { return storedOrders()[moved] != before.at(moved); })) << c.name;
    auto after = storedOrders();
    for (const auto& [id, key] : before)
      if (id != moved) EXPECT_EQ(after[id], key) << c.name;
    // Read again in the database's own order, to show that the new key really sorts the rule to
    // the place where the page shows it.
    auto reread = db->fetch(database::RulesDao::linkedRules(7, f::RuleScene::added)).get();
    ASSERT_TRUE(reread);
    std::vector<std::int64_t> ids;
    for (const auto& r : *reread) ids.push_back(r.id);
    EXPECT_EQ(ids, c.want) << c.name;
  }
  EXPECT_FALSE(page.moveRule(0, 9));  // out of range: nothing

  // Select all twice, toggling, back, delete.
  page.selectAll();
  EXPECT_EQ(page.selectedCount(), 3);
  // With everything selected already, the same call clears the selection.
  page.selectAll();
  EXPECT_EQ(page.selectedCount(), 0);
  page.toggleSelected("3");
  // After the last move the list is 1, 3, 2, so rule 3 is found in row 1.
  EXPECT_TRUE(page.rules()->data(page.rules()->index(1), OverrideRulesModel::SelectedRole).toBool());
  EXPECT_TRUE(page.clearSelection());
  EXPECT_FALSE(page.clearSelection());  // the second back closes the page
  page.toggleSelected("3");
  page.deleteSelected();
  EXPECT_EQ(page.selectedCount(), 0);
  EXPECT_EQ(shownIds(), (std::vector<std::int64_t>{1, 2}));
  // The list drops the rule at once while the database follows, so the stored side is waited for.
  ASSERT_TRUE(h.pumpUntil([&] { return storedOrders().size() == 2; }));

  // The dialog's new rule goes first; an edit keeps its place.
  EXPECT_TRUE(page.saveRule(QVariantMap{{"id", "40"}, {"value", "DOMAIN,d.example,REJECT"}}));
  // The new rule comes without an order, and the page places it above the existing ones.
  EXPECT_EQ(shownIds(), (std::vector<std::int64_t>{40, 1, 2}));
  // The map from ruleAt carries the id of the rule in row 2. Saving it with a new value must
  // replace that rule in its row instead of adding one on top.
  auto edited = page.ruleAt(2);
  edited["value"] = "DOMAIN,e.example,DIRECT";
  EXPECT_TRUE(page.saveRule(edited));
  EXPECT_EQ(page.rules()->rules()[2].value, "DOMAIN,e.example,DIRECT");
  // An id that is no number is refused.
  EXPECT_FALSE(page.saveRule(QVariantMap{{"id", "x"}, {"value", "DOMAIN,f,DIRECT"}}));
}

TEST_F(ProfilesPageWorld, GlobalRulesSwitchOffPerProfile) {
  profiles->putProfile(profile(7, "Work"));
  drainWrites();
  ASSERT_TRUE(db->rulesDao().putRuleLinked(addedRule(5, "DOMAIN,g.example,DIRECT", "a0")).get());
  ProfileOverrideController page;
  page.setProfileId("7");
  QAbstractItemModelTester tester(page.globalRules(), QAbstractItemModelTester::FailureReportingMode::Fatal);
  ASSERT_TRUE(h.pumpUntil([&] { return page.globalRules()->count() == 1; }));
  // In the list of global rules the selected role means that the rule is on for this profile.
  auto enabled = [&] { return page.globalRules()->data(page.globalRules()->index(0), OverrideRulesModel::SelectedRole).toBool(); };
  // The database holds a single rule, so the profile's effective rules are empty exactly when that
  // one is switched off.
  auto disabledStored = [&] {
    auto got = db->fetch(database::RulesDao::rulesOfProfile(7)).get();
    return got && got->empty();
  };
  EXPECT_TRUE(enabled());
  page.setGlobalRuleEnabled("5", false);
  page.setGlobalRuleEnabled("5", false);  // twice: still one entry
  EXPECT_FALSE(enabled());
  EXPECT_EQ(h.container.read(state::profileDisabledRuleIdsProvider(7)).value->size(), 1u);
  // Switching on again waits until the off state is stored, so the last check cannot pass on the
  // state from before.
  ASSERT_TRUE(h.pumpUntil(disabledStored));
  page.setGlobalRuleEnabled("5", true);
  EXPECT_TRUE(enabled());
  ASSERT_TRUE(h.pumpUntil([&] { return !disabledStored(); }));
}

TEST_F(ProfilesPageWorld, PreviewOfAGoneProfileOpensNothing) {
  profiles->putProfile(profile(7, "Work"));
  auto services = ProfilesPageHub::instance().shared();
  // Replaces the building of the real configuration, so the preview is tested without the core.
  services->realConfig = [](std::int64_t) -> QCoro::Task<boost::json::object> {
    co_return boost::json::object{{"mode", "rule"}};
  };
  QJSEngine engine;
  QJSValue done = engine.evaluate("var seen = ''; (function (t, y) { seen = t + '|' + y })");
  ProfileOverrideController page;
  page.setProfileId("7");
  page.previewProfile(done);
  // The build is a coroutine that ends later, so the callback is waited for.
  ASSERT_TRUE(h.pumpUntil([&] { return !engine.globalObject().property("seen").toString().isEmpty(); }));
  EXPECT_EQ(engine.globalObject().property("seen").toString().toStdString(), "Work|mode: \"rule\"\n");

  // Cleared, so that anything found here afterwards could only come from the second preview.
  engine.globalObject().setProperty("seen", "");
  h.container.notifier(state::profilesProvider).setState({});
  EXPECT_FALSE(page.exists());
  page.previewProfile(done);
  // A gone profile returns before any build starts: nothing can call back later.
  EXPECT_TRUE(engine.globalObject().property("seen").toString().isEmpty());
}

}  // namespace
}  // namespace tarvix::pages::profiles
