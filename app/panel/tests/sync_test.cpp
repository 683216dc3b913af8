// The panel sync: the plan status table and the panel's date-times; the
// answer rule against the fake panel (a changed node list writes, the same
// one does not, a missing profile file or a failed write writes again);
// the page sync's outcomes, the status dialog once at a time, the resume
// and store-return syncs on the manual clock, the start-up sync's logs;
// the brand check's wipe.
#include "core/coro.hpp"
#include "database/database.hpp"
#include "foundation/logging.hpp"
#include "panel/api_helper.hpp"
#include "panel/session.hpp"
#include "panel/status_dialog_qml.hpp"
#include "panel/sync.hpp"
#include "panel/testing/fake_sync.hpp"
#include "panel/tests/panel_testing.hpp"
#include "state/secret_store.hpp"
#include "state/settings_notifiers.hpp"
#include "state/state.hpp"
#include "testing/files.hpp"

#include <boost/json.hpp>

#include <gmock/gmock.h>

#include <filesystem>
#include <fstream>

namespace tarvix::panel {
namespace {

namespace json = boost::json;
namespace fs = std::filesystem;
using ::testing::HasSubstr;
using ::testing::Not;
using namespace std::chrono_literals;

// The result is dereferenced unchecked, so the text must be one that parsePanelDateTime reads.
// Pass a zone as well, or the instant depends on the machine's local time.
PanelInstant instantAt(std::string_view utc) { return *parsePanelDateTime(utc); }

// The rows pin the order of the checks: a missing or blank plan name wins over everything, then
// expiry, then traffic. A "Pro" plan that ended in 2020 with 0 left is therefore expired, not
// noTraffic.
TEST(PlanStatusTest, Table) {
  const PanelInstant now = instantAt("2025-06-01T12:00:00Z");
  struct Case {
    std::optional<std::string> planName, expired;
    std::optional<double> tf;
    SubscriptionStatus want;
  };
  // A date without a zone is read as local time, so such rows lie years away from now and hold in
  // any zone. The rows close to noon carry a zone: 11:59:59 +00:00 is one second past, 12:00:01Z
  // one second ahead.
  const Case cases[] = {
      {std::nullopt, std::nullopt, std::nullopt, SubscriptionStatus::noPlan},
      {"  ", "2099-01-01", 50, SubscriptionStatus::noPlan},
      {"无订阅", "2099-01-01 00:00:00", 50, SubscriptionStatus::noPlan},
      {" 无订阅 ", "2020-01-01", 0, SubscriptionStatus::noPlan},
      {"Pro", "2025-05-31 23:59:59Z", 50, SubscriptionStatus::expired},
      {"Pro", "2025-06-01 11:59:59 +00:00", 50, SubscriptionStatus::expired},
      {"Pro", "2025-06-01T12:00:01Z", 50, SubscriptionStatus::active},
      {"Pro", "20200101", 50, SubscriptionStatus::expired},
      {"Pro", "never", 50, SubscriptionStatus::active},  // unreadable is not expired
      {"Pro", " 2020-01-01 ", 50, SubscriptionStatus::expired},  // trimmed first
      {"Pro", "2099-01-01", 0, SubscriptionStatus::noTraffic},
      {"Pro", "2099-01-01", -3, SubscriptionStatus::noTraffic},
      {"Pro", std::nullopt, 0.1, SubscriptionStatus::active},
      {"Pro", "", std::nan(""), SubscriptionStatus::active},
      {"Pro", "2020-01-01", 0, SubscriptionStatus::expired},  // expiry before traffic
  };
  // No plan object at all, as opposed to a plan whose fields are all empty, which is the first
  // row.
  EXPECT_EQ(planStatusOf(std::nullopt, now), SubscriptionStatus::noPlan);
  for (const Case& c : cases) {
    UserPlan p;
    p.planName = c.planName;
    p.expired = c.expired;
    p.tfPercentage = c.tf;
    EXPECT_EQ(planStatusOf(p, now), c.want) << c.planName.value_or("-") << " / " << c.expired.value_or("-");
  }
}

TEST(PlanStatusTest, DateTimes) {
  // Seconds since 1970 in UTC. An empty value means the text must be refused, which keeps a
  // refusal apart from the valid result 0.
  struct Case {
    const char* text;
    std::optional<std::int64_t> utcSeconds;  // none: does not read
  };
  // Fractions are cut, not rounded: .999 gives 0 and 1,5 gives 1. Days and months out of range
  // carry over: 2024-02-30 in a leap year is 1 March (1709251200), and month 13 of 2024 is 1
  // January 2025 (1735689600). Without separators, "202403-05" reads as year 2024, month 03, day
  // 05. Spaces at either end are refused here, so planStatusOf has to trim before it parses.
  const Case cases[] = {
      {"1970-01-01T00:00:00Z", 0},
      {"19700101T000000Z", 0},
      {"1970-01-01T01:00+01:00", 0},
      {"1970-01-01T01:00:00 +0100", 0},
      {"1970-01-01T00:00:00.999z", 0},
      {"1970-01-01T00:00:01,5Z", 1},
      {"1970-01-02Z", std::nullopt},  // a zone only after a time
      {"+001970-01-01T00Z", 0},
      {"-0001-01-01T00:00:00Z", -62198755200},
      {"2024-02-30T00:00:00Z", 1709251200},  // carried over into March
      {"2024-13-01T00:00:00Z", 1735689600},
      {"202403-05T00:00:00Z", 1709596800},  // the year gives way to the month
      {"2024030500Z", std::nullopt},
      {"2024-1-01", std::nullopt},
      {"2024-01-01T", std::nullopt},
      {"2024-01-01T1", std::nullopt},
      {" 2024-01-01", std::nullopt},
      {"2024-01-01 ", std::nullopt},
      {"2024-01-01T00:00:00.", std::nullopt},
      {"2024-01-01T00:00:00+1", std::nullopt},
      {"1234567-01-01", std::nullopt},
      {"", std::nullopt},
  };
  for (const Case& c : cases) {
    auto got = parsePanelDateTime(c.text);
    EXPECT_EQ(got.has_value(), c.utcSeconds.has_value()) << c.text;
    // Both sides are checked before they are dereferenced; a mismatch was already reported by the
    // line above, and the loop goes on to the next row.
    if (got && c.utcSeconds) EXPECT_EQ(got->seconds, *c.utcSeconds) << c.text;
  }
  // Without a zone: local time.
  ::setenv("TZ", "UTC-3", 1);
  ::tzset();
  // POSIX zone strings count westwards, so "UTC-3" is three hours ahead of UTC and 03:00 local
  // time is second 0.
  EXPECT_EQ(parsePanelDateTime("1970-01-01T03:00:00")->seconds, 0);
  ::unsetenv("TZ");
  ::tzset();
}

TEST(SyncAnswerTest, Reading) {
  // The text must be a JSON object; as_object() throws on anything else.
  auto read = [](std::string_view t) { return readSyncAnswer(json::parse(t).as_object()); };
  EXPECT_TRUE(read(R"({"status":1})").ok);
  EXPECT_TRUE(read(R"({"status":"1"})").ok);
  // A boolean is not taken for 1, although the string "1" is.
  EXPECT_FALSE(read(R"({"status":true})").ok);
  EXPECT_FALSE(read(R"({"status":2,"msg":"x"})").ok);
  // A field of the wrong type counts as absent and does not spoil the rest: configsNodes is a
  // number and stays empty, while vorta is still read.
  auto a = read(R"({"status":"0","msg":"User information error","configsNodes":5,"vorta":"v"})");
  EXPECT_TRUE(isUserInfoError(a));
  EXPECT_FALSE(a.configsNodes);
  EXPECT_EQ(a.vorta, "v");
  // The message is compared exactly: the trailing space is enough to make it an ordinary refusal.
  EXPECT_FALSE(isUserInfoError(read(R"({"status":"x","msg":"User information error "})")));
  // A message that is not a string is kept as its JSON text, so there is still something to show
  // or log.
  EXPECT_EQ(read(R"({"status":0,"msg":{"a":1}})").msg, R"({"a":1})");
}

// Starting from a matching digest with nothing else to do, each following line changes one input:
// another node list, the third argument (force), the fourth (the profile file is usable), and no
// stored digest. Any one of them is enough for a write.
TEST(SyncAnswerTest, WriteDecision) {
  const std::string d = nodesDigest("n1");
  EXPECT_EQ(d.size(), 64u);
  EXPECT_FALSE(shouldWriteProfile("n1", d, false, true));
  EXPECT_TRUE(shouldWriteProfile("n2", d, false, true));
  EXPECT_TRUE(shouldWriteProfile("n1", d, true, true));
  EXPECT_TRUE(shouldWriteProfile("n1", d, false, false));
  EXPECT_TRUE(shouldWriteProfile("n1", std::nullopt, false, true));
  // A blank node list outranks every reason to write: no digest, forced and no usable file
  // together still give false.
  EXPECT_FALSE(shouldWriteProfile(" \n", std::nullopt, true, false));
}

// The sync over memory stores, the fake panel and a scripted profile list.
class SyncTest : public ::testing::Test {
 protected:
  // The key and the base URL are set before any sync can run, and the cached token is the same one
  // the fake panel expects. The database and the core are not involved: saving a profile is
  // scripted in services().
  void SetUp() override {
    panel = testing::startFakePanel();
    ASSERT_TRUE(panel);
    api.installDiscoveryKey(testing::kTestKeyHex);
    api.setBaseUrl(panel->baseUrl().toStdString(), true);
    panel->addAccount(kEmail, "pw", QJsonObject{{"planName", "Pro"}});
    testing::setSyncVariant(*panel, kEmail, QJsonObject{{"token", kToken}, {"mode", "active"},
                                                         {"nodes", "node-a"}, {"vorta", "doc-a"}});
    ASSERT_TRUE(cacheUserInfo(prefs, secrets, json::object{{"status", 1}, {"token", kToken.toStdString()}}));
    // The sink captures this fixture, so TearDown has to detach it before the fixture is
    // destroyed.
    foundation::attachAppLog([this](const foundation::Log& l) { logs.push_back(l.payload); });
    sync = std::make_unique<PanelSync>(services());
  }
  void TearDown() override { foundation::detachAppLog(); }

  // Real decryption and a real HTTP call to the fake panel; the profile file, the sign-out and the
  // dialog are scripted through the fixture's fields.
  SyncServices services() {
    return SyncServices{
        .container = container,
        .prefs = prefs,
        .secrets = secrets,
        .decrypt = [this](std::string_view t) { return api.decryptWithApiKey(t); },
        .send = [this](json::object params, std::chrono::milliseconds timeout)
            -> QCoro::Task<krav::Result<json::object>> {
          // Counted before the call goes out, so sent is the number of attempts, while
          // testing::syncCalls() is the number that arrived at the panel.
          ++sent;
          PanelCall call{.action = "sync", .params = std::move(params), .label = "sync", .timeout = timeout};
          auto sending = callPanel(client, api, std::move(call));
          co_return co_await std::move(sending);
        },
        .profileUsable = [this](const foundation::Profile&) { return fileThere; },
        .saveSyncedProfile = [this](std::string doc, bool guarded) -> QCoro::Task<krav::Status> {
          // Recorded before the scripted failure is looked at, so a refused write shows up in
          // writes too. The suffix tells a guarded save from a plain one.
          writes.push_back(doc + (guarded ? " (guarded)" : ""));
          // Counts down, so failWrites = 1 refuses one save and lets the next through.
          if (failWrites > 0) {
            --failWrites;
            co_return krav::Error::New("rejected by the core");
          }
          fileThere = true;
          // The first accepted save creates the profile; later ones leave the list alone, as an
          // update of the same profile would.
          if (container.read(state::profilesProvider).empty()) {
            foundation::Profile p;
            p.id = 7;
            p.label = "kProxy";
            container.notifier(state::profilesProvider).setState(std::vector<foundation::Profile>{p});
          }
          co_return krav::Status{};
        },
        .attached = [this] { return attached; },
        .logoutAndReset = [this]() -> QCoro::Task<void> {
          ++signOuts;
          co_return;
        },
        .showStatusDialog = [this](SubscriptionStatus s, StatusRefresh refresh,
                                   std::function<void()> store) -> QCoro::Task<void> {
          dialogs.push_back(s);
          if (store) store();
          // PanelSync must raise its flag before it calls the dialog; a second sync that arrives
          // while this coroutine is suspended relies on it.
          EXPECT_TRUE(PanelSync::statusDialogOpen());
          // Keeps the dialog open until the test completes it. The optional may be reset only
          // after that, as this coroutine is waiting on the object inside.
          if (holdDialog) co_await *holdDialog;
          if (refreshInDialog) {
            auto refreshing = refresh();
            // Stored so that a test can tell what the dialog would have shown after its own
            // refresh.
            refreshed = co_await std::move(refreshing);
          }
        },
    };
  }
  void variant(QJsonObject v) { testing::setSyncVariant(*panel, kEmail, v); }
  template <class T>
  T run(QCoro::Task<T> t) {
    // On a timeout the failure is recorded and a default value returned, so the test goes on; T
    // must be default-constructible.
    auto r = testing::runTask(std::move(t));
    EXPECT_TRUE(r.has_value());
    return r ? std::move(*r) : T{};
  }
  void runVoid(QCoro::Task<void> t) {
    // Shared with the coroutine: if pumping gives up first, a task that finishes later still
    // writes to a live flag and not to a dead stack frame.
    auto done = std::make_shared<bool>(false);
    // The lambda captures nothing and takes everything as parameters. Those are moved into the
    // coroutine frame, so the frame stays valid after the temporary lambda is gone.
    [](QCoro::Task<void> t, std::shared_ptr<bool> d) -> QCoro::Task<void> {
      co_await std::move(t);
      *d = true;
    }(std::move(t), done);
    EXPECT_TRUE(testing::pumpUntil([&] { return *done; }));
  }
  // An unchecked cast: it holds as long as a default-constructed container runs on a
  // ManualScheduler. Time in the sync moves through advance(), while pumpUntil waits in real time.
  state::ManualScheduler& clock() { return static_cast<state::ManualScheduler&>(container.scheduler()); }
  bool logged(std::string_view part) {
    return std::any_of(logs.begin(), logs.end(), [&](const std::string& l) { return l.find(part) != l.npos; });
  }

  static inline const QString kEmail = "user@example.com";
  static inline const QString kToken = "tok-sync-123";
  std::unique_ptr<testing::FakePanelServer> panel;
  ApiHelper api;
  core::HttpClient client{core::HttpClientOptions{.bodyKind = core::HttpBodyKind::json}, {}};
  state::Container container;
  state::MemoryPreferences prefs;
  state::MemorySecretStore secrets;
  // Declared after the container, the stores and the client its services use, so it is destroyed
  // before them.
  std::unique_ptr<PanelSync> sync;
  std::vector<std::string> writes, logs;
  std::vector<SubscriptionStatus> dialogs;
  // Empty means that the scripted dialog closes at once.
  std::optional<core::Completion<bool>> holdDialog;
  bool refreshInDialog = false;
  SubscriptionStatus refreshed = SubscriptionStatus::noPlan;
  // fileThere stands for a profile file that exists and can be read; a successful save sets it.
  bool fileThere = false, attached = true;
  int failWrites = 0, signOuts = 0, sent = 0;
};

TEST_F(SyncTest, OnlyAChangedNodeListOrAMissingFileWrites) {
  EXPECT_TRUE(run(sync->panelSyncNow()));
  // The exact text also shows that this route saves unguarded, since a guarded save would carry
  // the suffix.
  EXPECT_EQ(writes, std::vector<std::string>{"doc-a"});
  // The answer is cached; its token stays in the secret store only.
  EXPECT_THAT(*prefs.getString(kUserInfoKey), Not(HasSubstr(kToken.toStdString())));
  EXPECT_EQ(sync->cachedPlan()->planName, "Pro");

  EXPECT_TRUE(run(sync->panelSyncNow()));  // same nodes: nothing
  EXPECT_EQ(writes.size(), 1u);
  // The digest still matches here, so the missing file is the sole reason for the second write.
  fileThere = false;  // the profile file was deleted
  EXPECT_TRUE(run(sync->panelSyncNow()));
  EXPECT_EQ(writes.size(), 2u);
  variant({{"nodes", "node-b"}, {"vorta", "doc-b"}});
  EXPECT_TRUE(run(sync->panelSyncNow()));
  EXPECT_EQ(writes.back(), "doc-b");
  EXPECT_TRUE(run(sync->panelSyncNow(true)));  // forced
  // doc-a twice, then doc-b twice: the forced sync wrote although neither the nodes nor the file
  // had changed.
  EXPECT_EQ(writes.size(), 4u);
  // The stored digest is no node list.
  EXPECT_THAT(*prefs.getString(kSyncedNodesKey), Not(HasSubstr("node-b")));
}

// The digest may be stored only after a successful save. Stored earlier, it would match on the
// next sync and the new nodes would never reach the profile.
TEST_F(SyncTest, AFailedWriteIsTriedAgainWithTheSameNodes) {
  failWrites = 1;
  EXPECT_FALSE(run(sync->panelSyncNow()));
  // Rules out the missing file as a reason, so the second write can come only from the digest that
  // was not stored.
  fileThere = true;  // the old file is still there and readable
  EXPECT_TRUE(run(sync->panelSyncNow()));
  EXPECT_EQ(writes, (std::vector<std::string>{"doc-a", "doc-a"}));
  // Now the save has succeeded and the digest is stored, so the same nodes write nothing.
  EXPECT_TRUE(run(sync->panelSyncNow()));
  EXPECT_EQ(writes.size(), 2u);
}

TEST_F(SyncTest, NoNodesOrABlankConfigurationWritesNothingEvenForced) {
  // Either half being blank is enough to stop the write: no nodes, a configuration of white space,
  // or nodes of spaces. Forcing and the missing file both ask for a write here and lose, yet the
  // sync itself counts as successful.
  for (QJsonObject v : {QJsonObject{{"nodes", ""}, {"vorta", "doc"}}, QJsonObject{{"nodes", "n"}, {"vorta", " \n\t"}},
                        QJsonObject{{"nodes", "  "}, {"vorta", "doc"}}}) {
    variant(v);
    EXPECT_TRUE(run(sync->panelSyncNow(true)));
  }
  EXPECT_TRUE(writes.empty());
  EXPECT_TRUE(prefs.getString(kUserInfoKey));
}

TEST_F(SyncTest, PageSyncOutcomes) {
  struct Case {
    QJsonObject variant;
    SyncOutcome::Kind kind;
    std::string message;
    // No value means no toast at all; an empty key means a toast that shows the panel's own
    // message instead of a translated one.
    std::optional<std::string> toastKey;  // manual; "" for the panel's text
    int signOuts;
  };
  // A refusal with a message shows that message; with an empty one it falls back to
  // panelRefreshFailed, so the user is not left with a blank toast.
  const Case cases[] = {
      {{{"mode", "active"}}, SyncOutcome::Kind::synced, "", "panelSyncSuccess", 0},
      {{{"mode", "refused"}, {"msg", "账号已封禁"}}, SyncOutcome::Kind::refused, "账号已封禁", "", 0},
      {{{"mode", "refused"}, {"msg", ""}}, SyncOutcome::Kind::refused, "", "panelRefreshFailed", 0},
      {{{"mode", "userInfoError"}}, SyncOutcome::Kind::signedOut, "", std::nullopt, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.message);
    // Each row expects its own count, so the counter starts again from 0.
    signOuts = 0;
    variant(c.variant);
    SyncOutcome o = run(sync->syncNow(false));
    EXPECT_EQ(o.kind, c.kind);
    EXPECT_EQ(o.message, c.message);
    // The scripted sign-out only counts and leaves the token in place, which is why the syncs
    // further down can still send.
    EXPECT_EQ(signOuts, c.signOuts);
    auto toast = toastFor(o, false);
    EXPECT_EQ(toast.has_value(), c.toastKey.has_value());
    if (toast && c.toastKey) EXPECT_EQ(toast->key, *c.toastKey);
    // The second argument marks a silent sync, which gives no toast whatever the outcome.
    EXPECT_FALSE(toastFor(o, true));
    // The flag must be cleared on every path, refusal and sign-out included; left set, it would
    // make later silent syncs skip.
    EXPECT_FALSE(sync->syncInProgress());
  }
  // The panel unreachable: a network error.
  panel->setPanelDown(true);
  SyncOutcome down = run(sync->syncNow(false));
  // An unreachable panel is failed, not refused: there is no answer to take a message from, hence
  // the network toast.
  EXPECT_EQ(down.kind, SyncOutcome::Kind::failed);
  EXPECT_EQ(toastFor(down, false)->key, "panelNetworkError");
  // The other routines treat "User information error" as a plain failure.
  panel->setPanelDown(false);
  variant({{"mode", "userInfoError"}});
  signOuts = 0;
  EXPECT_FALSE(run(sync->panelSyncNow()));
  runVoid(sync->startupSync());
  // Covers both routines above, since the counter was reset before the first of them.
  EXPECT_EQ(signOuts, 0);
  EXPECT_TRUE(logged("[STARTUP] appsync status≠1: User information error"));
}

// Each entry point has to check for the token before it sends, so both the local counter and the
// panel's stay at 0, and not even the start-up sync logs a line.
TEST_F(SyncTest, WithoutATokenNothingIsSent) {
  ASSERT_TRUE(clearApiCache(prefs, secrets));
  SyncOutcome o = run(sync->syncNow(false));
  EXPECT_EQ(o.kind, SyncOutcome::Kind::noToken);
  EXPECT_FALSE(run(sync->panelSyncNow(true)));
  runVoid(sync->resumeSync());
  runVoid(sync->startupSync());
  EXPECT_EQ(run(sync->refreshStatusOnly()), SubscriptionStatus::noPlan);
  EXPECT_EQ(sent, 0);
  EXPECT_EQ(testing::syncCalls(*panel), 0);
  EXPECT_TRUE(logs.empty());
  // The page's sync alone falls back to the older "token" record.
  ASSERT_TRUE(prefs.setString(kLegacyTokenKey, "{\"token\":\"" + kToken.toStdString() + "\"}"));
  EXPECT_EQ(run(sync->syncNow(true)).kind, SyncOutcome::Kind::synced);
  EXPECT_EQ(sent, 1);
  // Removes what the successful sync cached, so panelSyncNow is without a token of its own again
  // and the count stays at 1.
  ASSERT_TRUE(clearApiCache(prefs, secrets));
  EXPECT_FALSE(run(sync->panelSyncNow()));
  EXPECT_EQ(sent, 1);
}

TEST_F(SyncTest, OneStatusDialogAtATime) {
  variant({{"mode", "expired"}});
  // From here on a dialog stays open until it is completed, which gives the other syncs time to
  // run into it.
  holdDialog.emplace();
  // The page's sync opens the dialog with its store; a second sync
  // meanwhile opens none.
  int stores = 0;
  // Starts the sync without waiting for it. The callback refers to stores, so that variable has to
  // outlive the sync.
  auto first = core::completionOf(sync->syncNow(false, true, [&] { ++stores; }));
  ASSERT_TRUE(testing::pumpUntil([&] { return dialogs.size() == 1; }));
  EXPECT_EQ(dialogs.front(), SubscriptionStatus::expired);
  EXPECT_EQ(stores, 1);
  EXPECT_TRUE(PanelSync::statusDialogOpen());
  runVoid(sync->startupSync());
  SyncOutcome second = run(sync->syncNow(false));
  // An open dialog does not stop a second sync: it runs to the end and only leaves out its own
  // dialog.
  EXPECT_EQ(second.kind, SyncOutcome::Kind::synced);
  EXPECT_EQ(dialogs.size(), 1u);
  // An upper bound: of the three syncs started so far at most two may have written.
  EXPECT_TRUE(writes.size() <= 2u);
  holdDialog->complete(true);
  ASSERT_TRUE(testing::pumpUntil([&] { return first.isCompleted(); }));
  EXPECT_FALSE(PanelSync::statusDialogOpen());
  // The dialog came before the write.
  EXPECT_EQ(first.value()->status, SubscriptionStatus::expired);
  // Later dialogs must close by themselves. It is reset only now, when nothing waits on it any
  // longer.
  holdDialog.reset();

  // At start-up with the plan renewed meanwhile: the dialog's refresh
  // reads the new status; an active plan opens nothing.
  refreshInDialog = true;
  variant({{"mode", "noTraffic"}});
  runVoid(sync->startupSync());
  ASSERT_EQ(dialogs.size(), 2u);
  EXPECT_EQ(dialogs.back(), SubscriptionStatus::noTraffic);
  // refreshed began as noPlan, so noTraffic proves that the refresh ran and returned the panel's
  // answer.
  EXPECT_EQ(refreshed, SubscriptionStatus::noTraffic);
  variant({{"mode", "active"}});
  runVoid(sync->startupSync());
  EXPECT_EQ(dialogs.size(), 2u);
  EXPECT_TRUE(logged("[STARTUP] appsync OK — plan/traffic refreshed"));
  EXPECT_TRUE(logged("[STARTUP] onRefresh sync result: status 1, msg ok"));
  // Checked over every line logged so far, so a new log message that contains the token fails
  // here.
  for (const auto& l : logs) EXPECT_THAT(l, Not(HasSubstr(kToken.toStdString())));
  // A silent page sync without the dialog never opens one.
  variant({{"mode", "noPlan"}});
  // The second argument switches the dialog off; without it the noPlan answer would be a reason to
  // open one.
  run(sync->syncNow(true, false));
  EXPECT_EQ(dialogs.size(), 2u);
  EXPECT_EQ(run(sync->refreshPlanStatus()), SubscriptionStatus::noPlan);
}

TEST_F(SyncTest, ResumeSyncsAtMostOncePer30Seconds) {
  // Waits for the count and reads it once more, so a count that jumps past n fails.
  auto callsAfter = [&](int n) { return testing::pumpUntil([&] { return sent == n; }) && sent == n; };
  attached = false;
  EXPECT_TRUE(sync->onResumed());  // before "attach": counts, sends nothing
  // The predicate never holds, so the event loop runs for the full 100 ms and an unwanted request
  // gets its chance to go out.
  testing::pumpUntil([] { return false; }, 100ms);
  EXPECT_EQ(sent, 0);
  attached = true;
  // The resume before "attach" already started the 30 s window, so it has to pass before the next
  // one is accepted.
  clock().advance(30s);
  EXPECT_TRUE(sync->onResumed());
  EXPECT_TRUE(callsAfter(1));
  // 20 s and 29 s are refused, 30 s is accepted. The window runs from the last accepted resume: if
  // a refused one restarted it, only 1 s would have passed at the last check.
  clock().advance(20s);
  EXPECT_FALSE(sync->onResumed());
  clock().advance(9s);
  EXPECT_FALSE(sync->onResumed());  // 29 s
  clock().advance(1s);
  EXPECT_TRUE(sync->onResumed());  // 30 s
  EXPECT_TRUE(callsAfter(2));
  // The nodes written once.
  EXPECT_TRUE(testing::pumpUntil([&] { return !writes.empty() && testing::syncCalls(*panel) == 2; }));
  testing::pumpUntil([] { return false; }, 100ms);
  // Both syncs got the same nodes, so the second found a matching digest and a usable file.
  EXPECT_EQ(writes.size(), 1u);
}

TEST_F(SyncTest, StoreReturnSyncsOnceOnReturnOrAfter180Seconds) {
  int raised = 0;
  sync->onDataRefreshed([&] { ++raised; });
  // Return after 10 s: one sync; the timer no longer fires.
  sync->armStoreReturn();
  clock().advance(10s);
  ASSERT_TRUE(sync->storeReturnArmed());
  sync->onResumed();  // also the resume sync
  // Two requests go out, the store-return sync and the ordinary resume sync, but the listener is
  // told once.
  ASSERT_TRUE(testing::pumpUntil([&] { return raised == 1 && sent == 2; }));
  EXPECT_FALSE(sync->storeReturnArmed());
  // 210 s after arming, well past the 180 s: a timer still alive would have raised sent to 3.
  clock().advance(200s);
  testing::pumpUntil([] { return false; }, 100ms);
  EXPECT_EQ(sent, 2);
  // Armed twice: the wait starts again; it fires at 180 s after the last.
  sync->lowerDataRefreshed();
  sync->armStoreReturn();
  clock().advance(100s);
  // Replaces the first wait. At 279 s after the first arming nothing has fired; one second later,
  // 180 s after this one, the sync goes out.
  sync->armStoreReturn();
  clock().advance(179s);
  testing::pumpUntil([] { return false; }, 100ms);
  EXPECT_EQ(sent, 2);
  clock().advance(1s);
  ASSERT_TRUE(testing::pumpUntil([&] { return raised == 2; }));
  // One more request, not two, so the first timer was really dropped.
  EXPECT_EQ(sent, 3);
  // Raising it while raised tells nobody.
  sync->raiseDataRefreshed();
  EXPECT_EQ(raised, 2);
}

TEST_F(SyncTest, TheRequestIsBoundedOnTheAppsClock) {
  panel->setKnob("sync", testing::FakeKnob{.hang = true});
  auto pending = core::completionOf(sync->syncNow(false));
  // The clock may move only once the request is at the panel, so that the timeout is tested on a
  // request in flight.
  ASSERT_TRUE(testing::pumpUntil([&] { return testing::syncCalls(*panel) == 1; }));
  EXPECT_TRUE(sync->syncInProgress());
  // A silent sync meanwhile is skipped.
  EXPECT_EQ(run(sync->syncNow(true)).kind, SyncOutcome::Kind::skipped);
  // 14 s leave it pending and one more ends it, so the limit is 15 s on the app's clock, however
  // little real time has passed.
  clock().advance(14s);
  testing::pumpUntil([] { return false; }, 50ms);
  EXPECT_FALSE(pending.isCompleted());
  clock().advance(1s);
  ASSERT_TRUE(testing::pumpUntil([&] { return pending.isCompleted(); }));
  EXPECT_EQ(pending.value()->kind, SyncOutcome::Kind::failed);
  // A timeout must release the flag as well, or the next silent sync would be skipped.
  EXPECT_FALSE(sync->syncInProgress());
}

// ---- The brand check ----

class FailingTokenSecrets final : public state::SecretStore {
 public:
  krav::Result<std::optional<foundation::Secret>> read(std::string_view key) override { return inner.read(key); }
  krav::Status write(std::string_view key, const foundation::Secret& v) override { return inner.write(key, v); }
  // Refuses just the removal of the auth token. Reads, writes and other removals pass through, so
  // a single cleanup step fails while the rest can be watched.
  krav::Status remove(std::string_view key) override {
    if (failToken && key == state::kAuthTokenKey) return krav::Error::New("keyring locked");
    return inner.remove(key);
  }
  state::MemorySecretStore inner;
  bool failToken = false;
};

TEST(BrandCheckTest, FirstStartUnchangedAndChanged) {
  testing::ensureApplication();
  krav::testsupport::TempDir dir;
  foundation::AppLogger logger([&] {
    fs::create_directories(dir / "logs");
    return krav::Result<std::string>((dir / "logs").string());
  });
  database::AppDatabase db([&] { return krav::Result<std::string>((dir / "database.sqlite").string()); });
  state::MemoryPreferences prefs;
  FailingTokenSecrets secrets;
  const fs::path profiles = dir / "profiles";
  // Puts back everything a brand switch removes: the profile directory and file, the cached
  // records, the token and the database row. It is called again before the second cleanup, which
  // would otherwise have little to delete.
  auto seed = [&] {
    fs::create_directories(profiles);
    std::ofstream(profiles / "1.yaml") << "x";
    for (auto key : kPanelCacheKeys) ASSERT_TRUE(prefs.setString(key, "{}"));
    ASSERT_TRUE(prefs.setString(kVortaConfigKey, "v"));
    ASSERT_TRUE(state::saveAuthToken(secrets, "tk"));
    foundation::Profile p;
    p.id = 1;
    p.label = "kProxy";
    ASSERT_TRUE(db.profilesDao().putProfile(p).get());
  };
  auto rows = [&] {
    // 99 stands for a failed query, so it cannot be mistaken for the 0 or 1 rows expected below.
    auto got = db.fetch(database::ProfilesDao::selectAllProfiles()).get();
    return got ? got->size() : 99u;
  };
  int forgotten = 0;
  auto check = [&](std::string fp) {
    BrandServices s{.prefs = prefs, .secrets = secrets, .database = &db, .profilesDir = profiles.string(),
                    .fingerprint = std::move(fp), .logger = &logger, .forgetToken = [&] { ++forgotten; }};
    // The outer result is the wait, the inner one the check's status. The status is good even when
    // a cleanup step fails; such a failure shows in the log and in the fingerprint that stays.
    auto st = testing::runTask(checkBrandFingerprint(std::move(s)));
    ASSERT_TRUE(st && *st);
  };
  auto fileLog = [&] {
    // The log lines must have reached the file before it is read back.
    logger.flush().wait();
    std::string all;
    for (const auto& l : logger.readLogLines().value_or(std::vector<std::string>{})) all += l + "\n";
    return all;
  };

  seed();
  // With no fingerprint stored there is nothing to compare, so the check records the current one
  // and keeps the data.
  check("fp-1");  // first start: nothing goes
  EXPECT_EQ(prefs.getString(kBrandFingerprintKey), "fp-1");
  EXPECT_TRUE(fs::exists(profiles / "1.yaml"));
  EXPECT_EQ(rows(), 1u);
  check("fp-1");
  EXPECT_TRUE(prefs.getString(kUserInfoKey));

  // Rebranded with a keyring that refuses: the rest goes all the same,
  // the old fingerprint stays and the next start cleans again.
  secrets.failToken = true;
  check("fp-2");
  // Keeping the old value is what triggers the retry: at the next start fp-1 still differs from
  // fp-2 and the cleanup runs again.
  EXPECT_EQ(prefs.getString(kBrandFingerprintKey), "fp-1");
  for (auto key : kPanelCacheKeys) EXPECT_FALSE(prefs.getString(key)) << key;
  EXPECT_FALSE(prefs.getString(kVortaConfigKey));
  EXPECT_EQ(rows(), 0u);
  EXPECT_FALSE(fs::exists(profiles));
  // The token held in memory is forgotten only when its stored copy could be removed.
  EXPECT_EQ(forgotten, 0);
  EXPECT_THAT(fileLog(), HasSubstr("[E-INIT-02] brand switch cleanup \"token\" failed | error: keyring locked"));
  // Each step reports its own failure, so the refused token does not blame the cache cleanup.
  EXPECT_THAT(fileLog(), Not(HasSubstr("\"api-cache\" failed")));

  secrets.failToken = false;
  seed();
  check("fp-2");
  EXPECT_EQ(prefs.getString(kBrandFingerprintKey), "fp-2");
  // The star unwraps the read itself; the empty optional inside means there is no token.
  EXPECT_FALSE(*secrets.read(state::kAuthTokenKey));
  EXPECT_EQ(rows(), 0u);
  EXPECT_FALSE(fs::exists(profiles));
  EXPECT_EQ(forgotten, 1);
  db.close();

  // The fingerprint is the digest of the two parts joined by a colon, so a change in either one
  // counts as a switch.
  EXPECT_EQ(brandFingerprint("Tessarvind", "0011223344556677"),
            nodesDigest("Tessarvind:0011223344556677"));
  EXPECT_EQ(buildBrandFingerprint().size(), 64u);
}

}  // namespace
}  // namespace tarvix::panel

namespace tarvix::panel {
namespace {

// The dialog's refresher: the status's name, or failed() when the refresh
// throws; a start while one runs is ignored.
TEST(StatusRefresherTest, ReportsTheStatusOrAFailure) {
  testing::ensureApplication();
  StatusRefresher r;
  QStringList got;
  int failures = 0;
  QObject::connect(&r, &StatusRefresher::finished, [&](const QString& s) { got << s; });
  QObject::connect(&r, &StatusRefresher::failed, [&] { ++failures; });
  auto gate = std::make_shared<core::Completion<bool>>();
  // Suspends the first run on the gate, so the second start() surely falls in the middle of it.
  r.setAction([gate]() -> QCoro::Task<SubscriptionStatus> {
    co_await *gate;
    co_return SubscriptionStatus::noTraffic;
  });
  r.start();
  EXPECT_TRUE(r.running());
  r.start();
  gate->complete(true);
  ASSERT_TRUE(testing::pumpUntil([&] { return !r.running(); }));
  // One entry for two calls of start(), so the second neither ran nor was queued.
  EXPECT_EQ(got, QStringList{"noTraffic"});
  r.setAction([]() -> QCoro::Task<SubscriptionStatus> {
    throw std::runtime_error("offline");
    // Never reached, but it makes the lambda a coroutine: the exception then travels through the
    // task instead of leaving the call to the action directly.
    co_return SubscriptionStatus::active;
  });
  r.start();
  ASSERT_TRUE(testing::pumpUntil([&] { return failures == 1; }));
  // Still the one entry from the first run: a failed refresh reports through failed() and not
  // through finished() as well.
  EXPECT_EQ(got.size(), 1);
}

}  // namespace
}  // namespace tarvix::panel
