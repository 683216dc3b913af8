// The "More" page, the About page, the update check and the run log over
// the fake panel on loopback TLS and a real log file: the update answers
// loud and silent as one table, the website and support links (only
// http/https, tg for the chat, reach the launcher), two quick presses and a
// page left mid-check, the run-log groupings of a fixture file, and a clear
// that keeps every line whole.
#include "foundation/logging.hpp"
#include "panel/api_helper.hpp"
#include "panel/auth_flow.hpp"
#include "panel/more_qml.hpp"
#include "panel/session.hpp"
#include "panel/tests/panel_testing.hpp"
#include "state/settings_notifiers.hpp"
#include "testing/files.hpp"

#include <boost/json.hpp>
#include <qcoro/qcorofuture.h>

#include <filesystem>
#include <fstream>
#include <regex>
#include <chrono>
#include <thread>

#include <gtest/gtest.h>

namespace tarvix::panel {
namespace {

namespace fs = std::filesystem;
using testing::FakeKnob;

// A task without a value run to its end.
bool finish(QCoro::Task<void> task) {
  // The flag is shared with the coroutine, which may still be running when the pump gives up; a
  // plain local would then be written after this function had returned.
  auto done = std::make_shared<bool>(false);
  // The lambda has parameters and no captures on purpose. A coroutine keeps its parameters in its
  // own frame, while captures live in the lambda object, which is gone at the end of this
  // statement.
  [](QCoro::Task<void> t, std::shared_ptr<bool> d) -> QCoro::Task<void> {
    co_await std::move(t);
    *d = true;
  }(std::move(task), done);
  // False means the task did not end within the pump's time limit, so callers wrap this in
  // ASSERT_TRUE.
  return testing::pumpUntil([&] { return *done; });
}

// Equality lets the tests compare whole vectors of toasts, which also catches an extra toast or a
// wrong order.
struct Toast {
  QString message, type;
  friend bool operator==(const Toast&, const Toast&) = default;
};

// The models take their collaborators from the default services that SetUp installs. Requests go
// through the real ApiHelper and HTTP client to the fake panel, while links, clipboard texts,
// toasts and offers are only recorded in the members below.
class MoreTest : public ::testing::Test {
 protected:
  // The order matters: the panel must be running before its address is read, and the preferences
  // and the logger must exist before services() takes raw pointers to them.
  void SetUp() override {
    panel = testing::startFakePanel();
    // A fatal failure here ends SetUp and gtest skips the test body, so no test runs without a
    // panel.
    ASSERT_TRUE(panel);
    api.installDiscoveryKey(testing::kTestKeyHex);
    api.setBaseUrl(panel->baseUrl().toStdString(), true);
    prefs = std::make_unique<state::MemoryPreferences>();
    // The folder is supplied by a callback holding its own copy of the path.
    logger = std::make_unique<foundation::AppLogger>([d = dir.path()]() -> krav::Result<std::string> {
      return (d / "logs").string();
    });
    setDefaultMoreServices(services());
    // The app's logs folder exists before its first line.
    fs::create_directories(dir / "logs");
  }
  // The installed callbacks capture this fixture and hold pointers into it, so they are taken out
  // before its members are destroyed.
  void TearDown() override { setDefaultMoreServices({}); }

  PanelCaller caller() {
    return [this](PanelCall c) -> QCoro::Task<krav::Result<boost::json::object>> {
      // Read before the call is moved from two lines down.
      const bool strict = c.raw;
      auto r = co_await callPanel(client, api, std::move(c));
      // A failure, or a call that did not ask for the raw form, is passed on as it came; only a
      // raw answer goes through the strict decoding.
      if (!r || !strict) co_return r;
      co_return decodeStrictly(*r, api);
    };
  }
  MoreServices services() {
    // The pointers are borrowed: the fixture owns the preferences and the logger and must outlive
    // each model that uses these services.
    return MoreServices{.prefs = prefs.get(),
                        .call = caller(),
                        .launch = [this](const QString& url) {
                          launched.push_back(url);
                          // Read at the time of the launch through this, so a test can make the
                          // launcher fail after the services were installed.
                          return QtFuture::makeReadyFuture(launchAnswer);
                        },
                        .version = [] { return std::string("1.4.2"); },
                        .logger = logger.get(),
                        .copy = [this](const QString& t) { copied = t; }};
  }
  template <class M>
  void watch(M& model) {
    // The connection ends with the model, since no context object is given. The lambda writes into
    // the fixture, which outlives the models local to a test body.
    QObject::connect(&model, &M::toast, [this](const QString& m, const QString& t) { toasts.push_back({m, t}); });
    // RunLogModel has no updateOffered signal; because the condition depends on M, the connect is
    // dropped for it at build time instead of failing to build.
    if constexpr (!std::is_same_v<M, RunLogModel>)
      QObject::connect(&model, &M::updateOffered,
                       [this](const QString& m, const QString& l) { offers.push_back({m, l}); });
  }
  // Counts the update requests that reached the panel since the last clearCalls(), not the button
  // presses.
  int updateCalls() const { return static_cast<int>(panel->actions().count("update")); }

  // Declared first and so destroyed last: the logger is gone before its folder is removed.
  krav::testsupport::TempDir dir{"tarvix-more"};
  std::unique_ptr<testing::FakePanelServer> panel;
  ApiHelper api;
  core::HttpClient client{core::HttpClientOptions{.bodyKind = core::HttpBodyKind::json}, {}};
  std::unique_ptr<state::MemoryPreferences> prefs;
  std::unique_ptr<foundation::AppLogger> logger;
  std::vector<QString> launched;
  bool launchAnswer = true;
  QString copied;
  std::vector<Toast> toasts;
  std::vector<std::pair<QString, QString>> offers;
};

// ---- The update check, loud and silent ----

TEST_F(MoreTest, UpdateAnswersLoudAndSilent) {
  const QString latest = "The current application is already the latest version";
  const QString network = "Network exception, please check your connection and try again";
  // An HTTP error with a JSON body still counts as "latest", whereas an HTML body, a payload that
  // won't decrypt and plain non-JSON count as failed. Offers have no toast because they go through
  // their own callback.
  struct Case {
    const char* name;
    QJsonObject answer;
    FakeKnob knob;
    UpdateOutcome outcome;
    std::optional<UpdateOffer> offer;
    std::optional<Toast> loudToast;
  } cases[] = {
      {"offer", {{"status", 1}, {"msg", "2.0 is out"}, {"link", "https://get.example/2.0"}}, {},
       UpdateOutcome::offered, UpdateOffer{"2.0 is out", "https://get.example/2.0"}, std::nullopt},
      {"offer without msg or link", {{"status", 1}}, {}, UpdateOutcome::offered, UpdateOffer{"", ""}, std::nullopt},
      {"no update", {{"status", 0}, {"msg", "latest"}}, {}, UpdateOutcome::latest, std::nullopt,
       Toast{latest, "success"}},
      {"error status with a JSON body", {{"status", 1}}, FakeKnob{.status = 500}, UpdateOutcome::latest,
       std::nullopt, Toast{latest, "success"}},
      {"error status with an HTML body", {{"status", 1}}, FakeKnob{.status = 502, .jsonError = false},
       UpdateOutcome::failed, std::nullopt, Toast{network, "error"}},
      {"payload that does not open", {{"status", 1}}, FakeKnob{.body = FakeKnob::Body::badPadding},
       UpdateOutcome::failed, std::nullopt, Toast{network, "error"}},
      {"not JSON", {{"status", 1}}, FakeKnob{.body = FakeKnob::Body::notJson}, UpdateOutcome::failed, std::nullopt,
       Toast{network, "error"}},
  };
  for (const auto& c : cases) {
    // Each row runs both ways. Silent only suppresses the success and error toasts: the outcome is
    // the same and an offer is still delivered.
    for (bool silent : {false, true}) {
      SCOPED_TRACE(std::string(c.name) + (silent ? " (silent)" : " (loud)"));
      panel->shared()["update"] = c.answer;
      // Set on each pass, so a row with an empty knob also clears the faults of the row before it.
      panel->setKnob("update", c.knob);
      std::vector<UpdateOffer> got;
      std::vector<Toast> shown;
      UpdateReport report{.shown = [] { return true; },
                          .offer = [&](const UpdateOffer& o) { got.push_back(o); },
                          .success = [&](const QString& m) { shown.push_back({m, "success"}); },
                          .error = [&](const QString& m) { shown.push_back({m, "error"}); }};
      auto outcome = testing::runTask(checkAppUpdate(caller(), "1.4.2", silent, std::move(report)));
      // Empty when the check did not end in time, so this comes before the dereference.
      ASSERT_TRUE(outcome);
      EXPECT_EQ(*outcome, c.outcome);
      EXPECT_EQ(got, c.offer ? std::vector<UpdateOffer>{*c.offer} : std::vector<UpdateOffer>{});
      if (silent || !c.loudToast) EXPECT_TRUE(shown.empty());
      else EXPECT_EQ(shown, std::vector<Toast>{*c.loudToast});
    }
  }
  // The panel was asked as it expects: "windows", the version, no token.
  const QJsonObject asked = panel->shared().value("lastUpdateAsk").toObject();
  // The whole object is compared, so an extra key such as a token would fail the test just as a
  // missing one would.
  EXPECT_EQ(asked, (QJsonObject{{"system", "windows"}, {"version", "1.4.2"}, {"safeVersion", "3.0"}}));
}

TEST_F(MoreTest, APageGoneBeforeTheAnswerShowsNothing) {
  panel->shared()["update"] = QJsonObject{{"status", 1}, {"msg", "new"}};
  // Both flags are captured by reference, so the report sees a change made after it was built.
  bool shown = true, anything = false;
  UpdateReport report{.shown = [&] { return shown; },
                      .offer = [&](const UpdateOffer&) { anything = true; },
                      .success = [&](const QString&) { anything = true; },
                      .error = [&](const QString&) { anything = true; }};
  // The page is gone before the check starts. The check is a loud one with a real offer, so
  // without the question to shown it would have called offer.
  shown = false;
  auto outcome = testing::runTask(checkAppUpdate(caller(), "1", false, std::move(report)));
  // An empty result, meaning the check never ended, also compares unequal here.
  EXPECT_EQ(outcome, UpdateOutcome::gone);
  EXPECT_FALSE(anything);
}

// ---- The About page ----

TEST_F(MoreTest, AboutTwoQuickPressesRunOneCheck) {
  panel->shared()["update"] = QJsonObject{{"status", 0}};
  // The delay holds the first check open, so the second press surely falls within it.
  panel->setKnob("update", FakeKnob{.delayMs = 300});
  AboutPageModel about;
  watch(about);
  // The version is a placeholder until start() has read it from the services.
  EXPECT_EQ(about.versionLine(), "...");
  about.start();
  EXPECT_EQ(about.versionLine(), "v1.4.2");
  about.checkForUpdates();
  // Dropped because a check is running. Both counters below prove it: checksRun() on the model's
  // side and updateCalls() on the panel's.
  about.checkForUpdates();
  EXPECT_TRUE(about.checking());
  ASSERT_TRUE(testing::pumpUntil([&] { return !about.checking(); }));
  EXPECT_EQ(about.checksRun(), 1);
  EXPECT_EQ(updateCalls(), 1);
  EXPECT_EQ(toasts, (std::vector<Toast>{{"The current application is already the latest version", "success"}}));
  // Once it has ended, a press checks again.
  about.checkForUpdates();
  ASSERT_TRUE(testing::pumpUntil([&] { return !about.checking(); }));
  // The calls were not cleared in between, so 2 means one request for each completed check.
  EXPECT_EQ(updateCalls(), 2);
}

TEST_F(MoreTest, LeavingAboutMidCheckShowsNothing) {
  // The two answers cover both ways of speaking up, an offer and the "latest" toast.
  for (QJsonObject answer : {QJsonObject{{"status", 1}, {"msg", "new"}}, QJsonObject{{"status", 0}}}) {
    // The wait below looks for exactly one update call, so the first round's must not be counted
    // in the second.
    panel->clearCalls();
    panel->shared()["update"] = answer;
    // 300 ms leaves time to destroy the page before the answer, and the pump of 600 ms below is
    // long enough for that answer to arrive.
    panel->setKnob("update", FakeKnob{.delayMs = 300});
    auto about = std::make_unique<AboutPageModel>();
    watch(*about);
    about->checkForUpdates();
    // The page may only go once the request has reached the panel; otherwise the test could end up
    // covering a check that was never sent.
    ASSERT_TRUE(testing::pumpUntil([&] { return updateCalls() == 1; }));
    about.reset();
    // The answer arrives after the page has gone.
    testing::pumpUntil([] { return false; }, std::chrono::milliseconds(600));
    // An empty list alone would prove little without the pump above, which gives the late answer
    // its chance to show something.
    EXPECT_TRUE(toasts.empty());
    EXPECT_TRUE(offers.empty());
  }
}

// ---- The "More" page ----

TEST_F(MoreTest, MorePageQuietCheckOffersOnceAndOtherwiseSaysNothing) {
  // The three rows are an offer, "latest" and a failure. Pressing the button on the About page
  // would show a toast for the last two; the quiet check shows none.
  struct Case {
    QJsonObject answer;
    FakeKnob knob;
    size_t offers;
  } cases[] = {{{{"status", 1}, {"msg", "2.0"}, {"link", "https://get.example"}}, {}, 1},
               {{{"status", 0}}, {}, 0},
               {{{"status", 1}}, FakeKnob{.status = 503, .jsonError = false}, 0}};
  for (const auto& c : cases) {
    offers.clear();
    toasts.clear();
    panel->shared()["update"] = c.answer;
    panel->setKnob("update", c.knob);
    PanelMoreModel more;
    watch(more);
    // The task is run directly, so its end is known and an empty toast list can't just mean that
    // the check was still going.
    auto outcome = testing::runTask(more.quietCheckTask());
    ASSERT_TRUE(outcome);
    EXPECT_EQ(offers.size(), c.offers);
    EXPECT_TRUE(toasts.empty());
  }
}

TEST_F(MoreTest, WebsiteFromTheCacheThenThePanelAndItsLinks) {
  // Neither cached nor fetched: no website.
  panel->setPanelDown(true);
  {
    PanelMoreModel more;
    watch(more);
    EXPECT_EQ(more.aboutSubtitle(), "...");
    ASSERT_TRUE(finish(more.refreshPanelConfigTask()));
    // The refresh ends normally even though the panel is down; a failed fetch leaves the website
    // empty and shows no toast.
    EXPECT_EQ(more.website(), "");
    ASSERT_TRUE(finish(more.openWebsiteTask()));
    EXPECT_EQ(toasts, (std::vector<Toast>{{"Website URL not configured", "error"}}));
    EXPECT_TRUE(launched.empty());
  }
  // A cached one shows at once and stays when the panel is down.
  ASSERT_TRUE(writeApiCache(*prefs, kAppConfigKey, boost::json::object{{"website", "cached.example"}}));
  {
    PanelMoreModel more;
    more.start();
    // Read straight after start() with no event loop in between, so the value can only have come
    // from the cache.
    EXPECT_EQ(more.website(), "cached.example");
    EXPECT_EQ(more.aboutSubtitle(), "v1.4.2");
    // Waits until the configuration has been asked for while the model is still alive.
    ASSERT_TRUE(testing::pumpUntil([&] { return panel->actions().count("config") >= 1; }));
  }
  // The panel's replaces it and is cached.
  panel->setPanelDown(false);
  panel->setAppConfig(QJsonObject{{"website", "fresh.example/home"}, {"chatLink", "tg://resolve?domain=help"}});
  PanelMoreModel more;
  watch(more);
  ASSERT_TRUE(finish(more.refreshPanelConfigTask()));
  EXPECT_EQ(more.website(), "fresh.example/home");
  // Two layers again: the read may fail, and it may find nothing cached. Both are ruled out before
  // the double dereference below.
  auto cached = readCachedAppConfig(*prefs);
  ASSERT_TRUE(cached && *cached);
  EXPECT_EQ((*cached)->website, "fresh.example/home");

  // Without a scheme the website opens over https; tg:// is the chat's.
  toasts.clear();
  ASSERT_TRUE(finish(more.openWebsiteTask()));
  ASSERT_TRUE(finish(more.supportChatTask()));
  // The launches are recorded in order, the website first and the chat second, and each must reach
  // the launcher once.
  EXPECT_EQ(launched, (std::vector<QString>{"https://fresh.example/home", "tg://resolve?domain=help"}));
  EXPECT_TRUE(toasts.empty());
  // A launcher that fails: "Cannot open browser".
  launchAnswer = false;
  // The link itself is fine this time. Only the launcher's answer is false, which has its own
  // toast, different from the one for an unusable link.
  ASSERT_TRUE(finish(more.openWebsiteTask()));
  EXPECT_EQ(toasts, (std::vector<Toast>{{"Cannot open browser", "error"}}));
}

TEST(MoreLinks, OnlyWebLinksReachTheLauncherAndTgForTheChat) {
  struct Case {
    const char* text;
    std::optional<const char*> website, chat, update;
  } cases[] = {
      {"example.com", "https://example.com", "https://example.com", std::nullopt},
      {"http://example.com/a", "https://example.com/a", "https://example.com/a", "http://example.com/a"},
      {"https://example.com", "https://example.com", "https://example.com", "https://example.com"},
      {"tg://resolve?domain=x", std::nullopt, "tg://resolve?domain=x", std::nullopt},
      {"javascript:alert(1)", std::nullopt, std::nullopt, std::nullopt},
      {"file:///etc/passwd", std::nullopt, std::nullopt, std::nullopt},
      {"mailto:a@b.c", std::nullopt, std::nullopt, std::nullopt},
      {"", std::nullopt, std::nullopt, std::nullopt},
      {"https://", std::nullopt, std::nullopt, std::nullopt},
  };
  // A refused link becomes "(none)", so it can't be mistaken for an accepted but empty one.
  auto text = [](const std::optional<QString>& q) { return q ? q->toStdString() : std::string("(none)"); };
  auto want = [](const std::optional<const char*>& w) { return w ? std::string(*w) : std::string("(none)"); };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(text(websiteLinkToOpen(QString::fromUtf8(c.text))), want(c.website));
    EXPECT_EQ(text(normalizeLink(QString::fromUtf8(c.text))), want(c.chat));
    EXPECT_EQ(text(updateLinkToOpen(QString::fromUtf8(c.text))), want(c.update));
  }
}

TEST_F(MoreTest, UnusableLinksGiveTheFailureToasts) {
  for (const char* website : {"javascript:alert(1)", "tg://resolve?domain=x", "file:///etc/passwd"}) {
    toasts.clear();
    panel->setAppConfig(QJsonObject{{"website", website}, {"chatLink", "file:///etc/passwd"}});
    PanelMoreModel more;
    watch(more);
    ASSERT_TRUE(finish(more.refreshPanelConfigTask()));
    ASSERT_TRUE(finish(more.openWebsiteTask()));
    ASSERT_TRUE(finish(more.supportChatTask()));
    // One toast for the website and one for the chat, both the same text, so the count matters as
    // much as the wording.
    EXPECT_EQ(toasts, (std::vector<Toast>{{"Cannot open link", "error"}, {"Cannot open link", "error"}})) << website;
  }
  EXPECT_TRUE(launched.empty());
  MoreServices s = services();
  // Checks the update link's launch without a model. The services are a parameter, so they live in
  // the coroutine's frame while it runs.
  auto refused = testing::runTask(
      [](MoreServices s) -> QCoro::Task<bool> { co_return co_await launchUpdateLink(s, "javascript:x"); }(s));
  // The comparison fails for true and also for an empty result, so a launch that never ended does
  // not pass as refused.
  EXPECT_EQ(refused, false);
  EXPECT_TRUE(launched.empty());
}

// ---- The run log ----

std::vector<std::string> linesOf(const RunLogEntry& e) { return e.lines; }

TEST_F(MoreTest, RunLogGroupsTheFixtureFile) {
  auto path = logger->ensureLogFile();
  ASSERT_TRUE(path);
  // The logger's own file is overwritten with the fixture, so the model reads it by the same path
  // as a real log.
  fs::copy_file(TARVIX_SOURCE_DIR "/app/panel/tests/data/run_log_fixture.log", *path,
                fs::copy_options::overwrite_existing);
  RunLogModel log;
  watch(log);
  // Already true before load(), so waiting for it to turn false can't succeed before the file has
  // been read.
  EXPECT_TRUE(log.loading());
  EXPECT_TRUE(log.issuesOnly());
  log.load();
  ASSERT_TRUE(testing::pumpUntil([&] { return !log.loading(); }));

  // Issues only: the warning, then the error with its 20-line stack; the
  // entry whose "[ERROR]" is in a continuation line is not one.
  ASSERT_EQ(log.count(), 2);
  EXPECT_EQ(log.rowCount(), log.count());
  EXPECT_EQ(log.shown()[0].head(), "2026-12-17 09:00:03.003 [WARN] [tray] no tray host");
  EXPECT_EQ(log.shown()[1].head(), "2026-12-17 09:00:02.002 [ERROR] [core] connect failed | error: refused");
  // The head and its 20 stack lines: unstamped lines belong to the stamped entry before them.
  EXPECT_EQ(log.shown()[1].lines.size(), 21u);
  // The row index follows the shown order, newest first, so the error is in row 1 and the warning
  // in row 0.
  EXPECT_EQ(log.data(log.index(1), RunLogModel::ToneRole).toString(), "error");
  EXPECT_EQ(log.data(log.index(0), RunLogModel::ToneRole).toString(), "warn");
  // Copy: oldest first.
  log.copy();
  EXPECT_TRUE(copied.startsWith("2026-12-17 09:00:02.002 [ERROR]"));
  EXPECT_TRUE(copied.endsWith("\n2026-12-17 09:00:03.003 [WARN] [tray] no tray host"));
  // The error's 21 lines and the warning's single one make 22 lines, joined by 21 line ends with
  // none at the close.
  EXPECT_EQ(copied.count('\n'), 21);
  EXPECT_EQ(toasts.back(), (Toast{"Copied", "success"}));

  // All: six entries, newest first; the unstamped first line heads the
  // oldest, with the unstamped line after it.
  log.setIssuesOnly(false);
  // Checked with no new load() and no pumping: switching the view regroups the lines already in
  // memory.
  ASSERT_EQ(log.count(), 6);
  EXPECT_EQ(log.rowCount(), 6);
  EXPECT_EQ(log.shown()[0].head(), "2026-12-17 09:00:05.005 [INFO] [core] fixture line for the run log");
  EXPECT_EQ(linesOf(log.shown()[1]),
            (std::vector<std::string>{"2026-12-17 09:00:04.004 [INFO] [config] payload follows",
                                      "  [ERROR] inside the payload only"}));
  EXPECT_EQ(linesOf(log.shown()[5]),
            (std::vector<std::string>{"Tessarvind started without a stamp", "  a wrapped line of the banner"}));
  // RestRole is the entry without its head, so a single continuation line comes back with no line
  // end.
  EXPECT_EQ(log.data(log.index(1), RunLogModel::RestRole).toString(), "  [ERROR] inside the payload only");
}

TEST_F(MoreTest, RunLogKeepsTheLast800LinesAndNoFileIsNoRecords) {
  // The logs folder exists but no log file does. Loading still has to end, with zero entries and
  // not an endless wait.
  RunLogModel none;
  none.load();
  ASSERT_TRUE(testing::pumpUntil([&] { return !none.loading(); }));
  EXPECT_EQ(none.count(), 0);

  // 1000 lines: ten entries of 100 (a head and 99 continuation lines).
  auto path = logger->ensureLogFile();
  ASSERT_TRUE(path);
  {
    std::ofstream out(*path, std::ios::trunc);
    for (int e = 0; e < 10; ++e) {
      // The loop variable is also the last digit of the seconds, so the stamps rise from entry 0
      // to entry 9.
      out << "2026-12-17 10:00:0" << e << ".000 [ERROR] entry " << e << "\n";
      // These lines have no stamp, which is what makes them continuation lines of the entry above.
      for (int i = 1; i < 100; ++i) out << "  line " << e << "." << i << "\n";
    }
  }
  RunLogModel log;
  log.load();
  ASSERT_TRUE(testing::pumpUntil([&] { return !log.loading(); }));
  // Lines 200..999: entries 2..9 whole, nothing of entries 0 and 1.
  ASSERT_EQ(log.count(), 8);
  // Each entry is an error, so the issues-only view the model starts in hides none of them, and
  // the count is 8 in both views.
  EXPECT_EQ(log.shown()[0].head(), "2026-12-17 10:00:09.000 [ERROR] entry 9");
  log.setIssuesOnly(false);
  ASSERT_EQ(log.count(), 8);
  EXPECT_EQ(log.shown()[7].head(), "2026-12-17 10:00:02.000 [ERROR] entry 2");
  EXPECT_EQ(log.shown()[7].lines.size(), 100u);
}

TEST_F(MoreTest, RunLogAnEntryCutByTheWindowIsHeadedByItsFirstKeptLine) {
  auto path = logger->ensureLogFile();
  ASSERT_TRUE(path);
  {
    std::ofstream out(*path, std::ios::trunc);
    out << "2026-12-17 10:00:00.000 [INFO] long entry\n";
    // The file has 1 + 899 + 1 = 901 lines. Keeping 800 drops the first 101, which are the stamped
    // head and "cont 1" to "cont 100".
    for (int i = 1; i < 900; ++i) out << "  cont " << i << "\n";
    out << "2026-12-17 10:00:01.000 [WARN] last\n";
  }
  RunLogModel log;
  // The head with its level is cut off, so the entry can't be recognised as an issue or not; the
  // full view is the one that must show it.
  log.setIssuesOnly(false);
  log.load();
  ASSERT_TRUE(testing::pumpUntil([&] { return !log.loading(); }));
  ASSERT_EQ(log.count(), 2);
  EXPECT_EQ(log.shown()[1].head(), "  cont 101");
  // "cont 101" to "cont 899" are 799 lines; the warning is the 800th and forms its own entry.
  EXPECT_EQ(log.shown()[1].lines.size(), 799u);
}

TEST_F(MoreTest, ClearKeepsALineBeingWrittenWhole) {
  // A long line makes it likely that a clear lands in the middle of one, and its fixed length
  // makes a cut visible.
  const std::string payload(4096, 'x');
  std::atomic<bool> stop{false};
  std::atomic<long> handed{0};  // lines handed to the logger so far
  std::vector<std::thread> writers;
  for (int w = 0; w < 3; ++w)
    writers.emplace_back([&, w] {
      for (int i = 0; !stop; ++i) {
        logger->info("writer " + std::to_string(w) + " #" + std::to_string(i) + " " + payload);
        // Counted after info() returns, so each counted line has already been handed over. A
        // writer can, however, be between the two calls when the counter is read.
        ++handed;
        // Paced, so that the log's queue stays short: writers flooding it
        // on a loaded machine made the clear and the last flush wait on
        // gigabytes of lines.
        std::this_thread::sleep_for(std::chrono::microseconds(200));
      }
    });
  // The file holds lines before the clear starts, so there is something to remove while the
  // writers go on.
  logger->flush().wait();
  RunLogModel log;
  watch(log);
  log.clearLog();
  // Set before clearLog() returns, which is what lets the next press be ignored.
  EXPECT_TRUE(log.busy());
  log.clearLog();  // ignored while busy
  ASSERT_TRUE(testing::pumpUntil([&] { return !log.busy(); }));
  // A few lines handed over after the clear ended, however slowly the
  // writers are scheduled on a loaded machine (a line handed after the
  // clear lands after it in the file).
  const long atClear = handed;
  // Each of the three writers may have handed over one line before the clear without having
  // counted it yet. Up to three of the new counts can therefore be old lines, and the fourth must
  // belong to one handed over afterwards.
  ASSERT_TRUE(testing::pumpUntil([&] { return handed >= atClear + 4; }));
  stop = true;
  // All writers have to end before the flush; a line handed over later could still be on its way
  // while the file is read.
  for (auto& t : writers) t.join();
  logger->flush().wait();
  // Exactly one toast, so the second clearLog() did not run a clear of its own.
  EXPECT_EQ(toasts, (std::vector<Toast>{{"Debug log cleared", "success"}}));

  std::ifstream in(*logger->ensureLogFile(), std::ios::binary);
  std::string line;
  // The anchors and the exact 4096 demand a complete line from the stamp to the last x; a lost
  // beginning, a lost end or two lines run together all fail.
  const std::regex whole(R"(^\d{4}-\d{2}-\d{2} \d{2}:\d{2}:\d{2}\.\d{3} \[INFO\] writer \d #\d+ x{4096}$)");
  int n = 0;
  while (std::getline(in, line)) {
    ++n;
    // Only the first 80 characters are printed, since a full line is over 4000.
    ASSERT_TRUE(std::regex_match(line, whole)) << "a cut line: " << line.substr(0, 80);
  }
  // The loop must have stopped at the end of the file and not because of a read error.
  EXPECT_TRUE(in.eof());
  // The writers went on after the clear.
  EXPECT_GT(n, 0);
}

TEST_F(MoreTest, ExportCopiesTheLogAndACancelSaysNothing) {
  logger->info("exported line");
  // The logger writes through a queue, so the line is sure to be in the file only after the flush.
  logger->flush().wait();
  const fs::path target = dir / "out" / "copy.log";
  fs::create_directories(target.parent_path());
  MoreServices s = services();
  std::string suggested;
  // The dialog is replaced by a callback that notes the suggested name and answers at once with
  // the target path, so no window opens.
  s.saveDialog = [&](std::string_view name) -> std::optional<std::string> {
    suggested = std::string(name);
    return target.string();
  };
  // Installed before the model is made, in place of the services from SetUp, which have no save
  // dialog.
  setDefaultMoreServices(s);
  RunLogModel log;
  watch(log);
  log.exportLog();
  EXPECT_EQ(suggested, "Tessarvind.log");
  // Read straight after exportLog() without pumping, so the copy has to be finished when the call
  // returns.
  EXPECT_EQ(toasts, (std::vector<Toast>{{"Export debug log", "success"}}));
  std::ifstream in(target);
  std::string text((std::istreambuf_iterator<char>(in)), {});
  EXPECT_NE(text.find("exported line"), std::string::npos);

  toasts.clear();
  // An empty optional is the dialog's way of saying that the user cancelled.
  s.saveDialog = [](std::string_view) -> std::optional<std::string> { return std::nullopt; };
  setDefaultMoreServices(s);
  RunLogModel cancelled;
  watch(cancelled);
  cancelled.exportLog();
  EXPECT_TRUE(toasts.empty());
  // A cancel must also release the busy state, or the page's log actions would stay blocked.
  EXPECT_FALSE(cancelled.busy());
}

}  // namespace
}  // namespace tarvix::panel
