// The connections and requests pages without a screen: the search, the
// text forms of the item and the detail, the list model's updates, and the
// page controller's loop and search over a test set of services.
#include "pages/connections/connection_query.hpp"
#include "pages/connections/connection_text.hpp"
#include "pages/connections/connections_qml.hpp"
#include "pages/connections/page_services.hpp"

#include "core/timing.hpp"
#include "state/runtime.hpp"

#include <gtest/gtest.h>

#include <QtCore/QCoreApplication>
#include <QtGui/QGuiApplication>
#include <QtTest/QAbstractItemModelTester>
#include <QtTest/QSignalSpy>

#include <memory>

namespace tarvix::pages::connections {
namespace {

using namespace std::chrono_literals;
namespace f = foundation;

// The application lives until the process ends. argc and argv are static because QGuiApplication
// keeps referring to them. An instance made earlier is reused, since Qt allows only one; the cast
// relies on it being a QGuiApplication.
QGuiApplication& guiApp() {
  static int argc = 1;
  static char name[] = "connections_page_test";
  static char* argv[] = {name, nullptr};
  static auto* app = QCoreApplication::instance() ? static_cast<QGuiApplication*>(QCoreApplication::instance())
                                                  : new QGuiApplication(argc, argv);
  return *app;
}

// A TCP record to port 443. Arguments left out stay empty, and start, upload and download keep
// their defaults until a test sets them.
f::TrackerInfo tracker(std::string id, std::string host = {}, std::string ip = {}, std::string process = {},
                       std::vector<std::string> chains = {}) {
  f::TrackerInfo t;
  t.id = std::move(id);
  t.metadata.network = "tcp";
  t.metadata.host = std::move(host);
  t.metadata.destinationIP = std::move(ip);
  t.metadata.destinationPort = "443";
  t.metadata.process = std::move(process);
  t.chains = std::move(chains);
  return t;
}

std::vector<std::string> ids(const std::vector<f::TrackerInfo>& list) {
  std::vector<std::string> out;
  for (const auto& t : list) out.push_back(t.id);
  return out;
}

// ---- The search ----

TEST(ConnectionsQuery, TheQueryKeepsTheRecordsThatContainItInOneField) {
  // The address of b ends in a blank so that the cases can tell a trimmed field from an untrimmed
  // one. Its host and the process of c are empty, which must not disturb the search in the other
  // fields.
  const std::vector<f::TrackerInfo> list = {
      tracker("a", "Example.COM", "93.184.216.34", "curl", {"Proxy", "hk-01"}),
      tracker("b", "", "10.0.0.1 ", "Firefox", {"DIRECT"}),
      tracker("c", "api.test", "1.1.1.1", "", {"Auto", "jp"}),
  };
  struct Case {
    std::string query;
    std::vector<std::string> kept;
  } cases[] = {
      {"", {"a", "b", "c"}},
      {"example", {"a"}},                  // case folded
      {"  example  ", {"a"}},              // trimmed for the host
      {"tcp", {"a", "b", "c"}},            // the network
      {"FIREFOX", {"b"}},                  // the process
      {"xyhk", {"a"}},                     // chains joined: "Proxyhk-01"
      {"autojp", {"c"}},                   //
      {"1.1.1.1", {"c"}},                  // the address
      {" 10.0.0.1", {}},                   // the address is not trimmed: the leading blank must be in it
      {"10.0.0.1 ", {"b"}},                // the trailing blank is
      {"curl hk-01", {}},                  // two keywords: one field holds the whole text
      {"   ", {"a", "b", "c"}},            // blanks alone: every trimmed field contains ""
      {"ex\xC3\xA9", {}},                  // bytes beyond ASCII compared as they are
  };
  for (const auto& c : cases) {
    f::TrackerInfosState s;
    s.trackerInfos = list;
    s.query = c.query;
    EXPECT_EQ(ids(filteredTrackerInfos(s)), c.kept) << "query \"" << c.query << "\"";
  }
}

TEST(ConnectionsQuery, KeywordsJoinTheSearchAndClosingClearsIt) {
  guiApp();
  ConnectionsController page;
  // A keyword given while the search is closed also opens it.
  page.addKeyword(QStringLiteral("curl"));
  EXPECT_TRUE(page.isSearching());
  EXPECT_EQ(page.searchText(), QStringLiteral("curl"));
  page.addKeyword(QStringLiteral("hk-01"));
  EXPECT_EQ(page.searchText(), QStringLiteral("curl hk-01"));
  // The search is open here, so the toggle closes it and the text goes with it.
  page.toggleSearch();
  EXPECT_FALSE(page.isSearching());
  EXPECT_EQ(page.searchText(), QString());
  // With no text yet the keyword stands alone, without a joining blank in front.
  EXPECT_EQ(withKeyword("", "x"), "x");
}

// ---- Text forms ----

TEST(ConnectionText, TheFormsOfTheItemAndTheDetail) {
  guiApp();
  // A fixed time, handed to itemSubtitle below, keeps the expected ages independent of the clock.
  const auto now = f::DateTime::fromMicros(10'000'000'000'000);
  auto base = [&] {
    auto t = tracker("x", "H", "A", "app");
    // 2 * 3,600,000,000 microseconds are 7200 s, the "2 hours ago" of the cases. The traffic
    // counts in steps of 1024: 1536 reads 1.5KB and 2048 reads 2KB.
    t.start = f::DateTime::fromMicros(now.micros() - 2 * 3'600'000'000LL);
    t.upload = 1536;
    t.download = 2048;
    return t;
  };
  // Each case changes one thing in a fresh base record. The last one starts 59 s before now, still
  // under a minute, and so reads "Just now".
  struct Case {
    std::string name;
    std::function<void(f::TrackerInfo&)> change;
    std::string target;
    std::string subtitle;
    std::string process;  // the detail's Process row, "-" when left out
  } cases[] = {
      {"host and address", [](auto&) {}, "tcp://H/A:443", "2 hours ago · app · 1.5KB ↑ 2KB ↓", "app"},
      {"address only", [](auto& t) { t.metadata.host.clear(); }, "tcp://A:443", "2 hours ago · app · 1.5KB ↑ 2KB ↓",
       "app"},
      {"neither", [](auto& t) { t.metadata.host.clear(); t.metadata.destinationIP.clear(); }, "tcp://:443",
       "2 hours ago · app · 1.5KB ↑ 2KB ↓", "app"},
      {"no process", [](auto& t) { t.metadata.process.clear(); }, "tcp://H/A:443", "2 hours ago · 1.5KB ↑ 2KB ↓",
       "-"},
      {"uid 1000", [](auto& t) { t.metadata.uid = 1000; }, "tcp://H/A:443",
       "2 hours ago · app(1000) · 1.5KB ↑ 2KB ↓", "app(1000)"},
      {"blanks trimmed in the item only", [](auto& t) { t.metadata.process = " app "; }, "tcp://H/A:443",
       "2 hours ago · app · 1.5KB ↑ 2KB ↓", " app "},
      {"just now", [&](auto& t) { t.start = f::DateTime::fromMicros(now.micros() - 59'000'000); }, "tcp://H/A:443",
       "Just now · app · 1.5KB ↑ 2KB ↓", "app"},
  };
  for (const auto& c : cases) {
    auto t = base();
    c.change(t);
    EXPECT_EQ(targetText(t), c.target) << c.name;
    EXPECT_EQ(itemSubtitle(t, now).toStdString(), c.subtitle) << c.name;
    // The dash stays when detailRows gives no process row, which tells a missing row from one with
    // an empty value.
    std::string process = "-";
    for (const auto& r : detailRows(t))
      if (r.key == "process") process = r.value;
    EXPECT_EQ(process, c.process) << c.name;
  }
}

// One record goes through detailRows twice, first nearly empty and then filled in. The second half
// builds on the first: rule, start and upload are not set again.
TEST(ConnectionText, TheDetailRowsInOrderEachShownOnlyWhenItHoldsSomething) {
  auto t = tracker("x", "", "1.2.3.4", "");
  t.start = f::DateTime::utcTime(2026, 1, 2, 3, 4, 5);
  t.rule = "Match";
  t.metadata.sourceIP = "";
  t.metadata.sourcePort = "5000";  // no address: no Source row
  t.upload = 1536;
  std::vector<std::string> keys;
  // The vector checks the order of the rows, the map lets single rows be looked up by key.
  std::map<std::string, DetailRow> byKey;
  for (auto& r : detailRows(t)) {
    keys.push_back(r.key);
    byKey[r.key] = r;
  }
  // Download is 0 and the chains are empty, yet both have their row; process, host and source have
  // none.
  EXPECT_EQ(keys, (std::vector<std::string>{"creationTime", "networkType", "rule", "destination", "upload", "download",
                                            "proxyChains"}));
  // Nineteen characters is the length of a form like "2026-01-02 03:04:05". Checking only the
  // length keeps the test independent of the time zone.
  EXPECT_EQ(byKey["creationTime"].value.size(), 19u);
  EXPECT_EQ(byKey["rule"].value, "Match");
  EXPECT_EQ(byKey["destination"].value, "1.2.3.4:443");
  EXPECT_EQ(byKey["upload"].value, "1.5KB");
  EXPECT_TRUE(byKey["proxyChains"].chips.empty());

  t.metadata.sourceIP = "192.168.1.2";
  t.metadata.sourcePort = "";
  t.metadata.host = "h.test";
  t.rulePayload = "x.test";
  t.metadata.destinationGeoIP = {"US", "CA"};
  t.metadata.destinationIPASN = "AS1";
  t.metadata.dnsMode = f::DnsMode::fakeIp;
  t.metadata.specialProxy = "sp";
  t.metadata.specialRules = "sr";
  t.metadata.remoteDestination = "rd";
  t.metadata.uid = 1000;
  t.metadata.process = "p";
  t.chains = {"A", "B"};
  // Both must be emptied, or rows of the first pass would be counted again.
  keys.clear();
  byKey.clear();
  for (auto& r : detailRows(t)) {
    keys.push_back(r.key);
    byKey[r.key] = r;
  }
  EXPECT_EQ(keys, (std::vector<std::string>{"creationTime", "process", "networkType", "rule", "host", "source",
                                            "destination", "upload", "download", "destinationGeoIP",
                                            "destinationIPASN", "dnsMode", "specialProxy", "specialRules",
                                            "remoteDestination", "proxyChains"}));
  EXPECT_EQ(byKey["source"].value, "192.168.1.2");  // no port: the bare address
  EXPECT_EQ(byKey["rule"].value, "Match(x.test)");
  EXPECT_EQ(byKey["destinationGeoIP"].value, "US CA");
  EXPECT_EQ(byKey["dnsMode"].value, "fakeIp");
  EXPECT_EQ(byKey["process"].value, "p(1000)");
  EXPECT_EQ(byKey["proxyChains"].chips, (std::vector<std::string>{"A", "B"}));
}

// ---- The list model ----

TEST(TrackerInfoModel, TheSameRowsChangeInPlaceAShiftedBufferMovesAndAnythingElseResets) {
  guiApp();
  TrackerInfoListModel model;
  // In fatal mode the tester aborts as soon as the model's signals and its rows disagree, so every
  // setItems below also checks the announced inserts and removals.
  QAbstractItemModelTester tester(&model, QAbstractItemModelTester::FailureReportingMode::Fatal);
  QSignalSpy resets(&model, &QAbstractItemModel::modelReset);
  QSignalSpy changes(&model, &QAbstractItemModel::dataChanged);
  model.setItems({tracker("a"), tracker("b"), tracker("c")});
  EXPECT_EQ(resets.count(), 0);  // from empty: inserted
  auto b = tracker("b");
  b.download = 10;
  model.setItems({tracker("a"), b, tracker("c")});
  EXPECT_EQ(resets.count(), 0);
  // Only row 1 differs, so there is one dataChanged whose first and last row are both 1.
  ASSERT_EQ(changes.count(), 1);
  EXPECT_EQ(changes[0][0].toModelIndex().row(), 1);
  EXPECT_EQ(changes[0][1].toModelIndex().row(), 1);
  model.setItems({b, tracker("c"), tracker("d"), tracker("e")});  // a dropped, d and e added
  EXPECT_EQ(resets.count(), 0);
  EXPECT_EQ(ids(model.items()), (std::vector<std::string>{"b", "c", "d", "e"}));
  model.setItems({b, tracker("e")});  // filtered: rows taken out of the middle
  EXPECT_EQ(resets.count(), 0);
  model.setItems({b, tracker("c"), tracker("d"), tracker("e")});  // c and d back, after e: a reset
  EXPECT_EQ(resets.count(), 1);
  // Only the spy starts again from zero; the model's own count, checked at the end, runs on.
  resets.clear();
  // Both rows were there before, but in the order b, c. Removing rows and adding at the end cannot
  // swap them.
  model.setItems({tracker("c"), tracker("b")});  // reordered
  EXPECT_EQ(resets.count(), 1);
  model.setItems({tracker("x"), tracker("y")});  // none kept
  EXPECT_EQ(resets.count(), 2);
  // One kept row, y, is enough to avoid a reset; the count stays at 2.
  model.setItems({tracker("y"), tracker("z")});  // x dropped, z added
  EXPECT_EQ(resets.count(), 2);
  EXPECT_EQ(ids(model.items()), (std::vector<std::string>{"y", "z"}));
  model.setItems({});  // all closed: removed
  EXPECT_EQ(resets.count(), 2);
  EXPECT_EQ(model.rowCount(), 0);
  // Nine calls of setItems, each counted whether it inserted, changed, removed or reset. Only
  // three of them reset the whole model.
  EXPECT_EQ(model.resets(), 9);
}

// ---- The page controller over test services ----

struct Services {
  // Declared first because the container and the throttler are built on it; members are destroyed
  // in reverse order, so it also outlives them as a member.
  std::shared_ptr<state::ManualScheduler> s = std::make_shared<state::ManualScheduler>();
  state::Container c{{}, s};
  core::Throttler throttler{*s};
  std::vector<f::TrackerInfo> core = {tracker("a", "one.test"), tracker("b", "two.test")};
  bool failing = false;
  int asks = 0;
  std::vector<std::string> closed;
  std::vector<std::string> errors;

  // The lambdas hold this fixture's address. The tests declare it before the controller, so the
  // controller is destroyed first.
  Services() {
    auto svc = std::make_shared<ConnectionsPageServices>();
    svc->container = &c;
    svc->scheduler = s.get();
    svc->throttler = &throttler;
    svc->refresh = [this](actions::ConnectionsPage page) -> QCoro::Task<krav::Status> {
      // Counted before the failure check, so a failed ask counts too. On failure nothing is
      // published and the page keeps its list.
      ++asks;
      if (failing) co_return krav::Error::New("core not connected");
      // Starting from the page's current state keeps its query and its auto-scroll switch; only
      // the records are replaced.
      auto v = page.current();
      v.trackerInfos = core;
      page.publish(v);
      co_return krav::Status{};
    };
    svc->close = [this](actions::ConnectionsPage page, std::string id) -> QCoro::Task<krav::Status> {
      closed.push_back(id);
      // Taken out of the core's list as well, or the next refresh would bring the closed
      // connection back.
      std::erase_if(core, [&](const auto& t) { return t.id == id; });
      auto v = page.current();
      v.trackerInfos = core;
      page.publish(v);
      co_return krav::Status{};
    };
    svc->reportError = [this](const std::string& e) { errors.push_back(e); };
    PagesHub::instance().install(svc);
  }
  // Runs before the members are destroyed, so the hub lets go of the services while the container
  // and the scheduler they point to still exist.
  ~Services() { PagesHub::instance().uninstall(); }
};

TEST(ConnectionsController, AFailedRefreshKeepsTheListAndStopsUntilReopened) {
  guiApp();
  Services fx;
  ConnectionsController page;
  page.setActive(true);
  auto* model = qobject_cast<TrackerInfoListModel*>(page.model());
  QAbstractItemModelTester tester(model, QAbstractItemModelTester::FailureReportingMode::Fatal);
  // The first refresh waits for the frame after activation; this runs it without moving the time.
  fx.s->runPending();
  EXPECT_EQ(fx.asks, 1);
  EXPECT_EQ(page.count(), 2);
  page.setSearchText(QStringLiteral("two"));
  // Only the host two.test contains the text, so b stays and a is hidden.
  EXPECT_EQ(page.count(), 1);
  fx.s->advance(1s);
  EXPECT_EQ(fx.asks, 2);
  fx.failing = true;
  fx.s->advance(1s);
  EXPECT_EQ(fx.asks, 3);
  EXPECT_TRUE(page.stopped());
  EXPECT_EQ(page.count(), 1);  // the last list, still filtered
  ASSERT_EQ(fx.errors.size(), 1u);
  // Time enough for ten more refreshes, yet the count stays at 3 because the loop ended with the
  // failure.
  fx.s->advance(10s);
  EXPECT_EQ(fx.asks, 3);
  EXPECT_EQ(fx.s->pendingTimers(), 0u);
  // Closing one still refreshes once.
  page.closeConnection(QStringLiteral("b"));
  EXPECT_EQ(fx.closed, std::vector<std::string>{"b"});
  // Record a is still open, but the search for "two" hides it.
  EXPECT_EQ(page.count(), 0);
  // Reopened: a new loop, the search kept.
  fx.failing = false;
  page.setActive(false);
  page.setActive(true);
  fx.s->runPending();
  // Closing went through the close service and did not count as an ask, so the new loop makes the
  // fourth.
  EXPECT_EQ(fx.asks, 4);
  EXPECT_FALSE(page.stopped());
  page.setSearchText(QString());
  // With the search emptied, a shows again; b was closed.
  EXPECT_EQ(page.count(), 1);
  page.setActive(false);
  // Leaving the page must also drop the timer for the next refresh.
  EXPECT_EQ(fx.s->pendingTimers(), 0u);
}

TEST(ConnectionsController, TheRequestsPageShowsTheBufferOnceABurstSettles) {
  guiApp();
  Services fx;
  auto& buffer = fx.c.notifier(state::requestsProvider);
  // In the buffer before the page opens, so the page shows it at once, without waiting for the
  // throttle.
  buffer.appendBounded(tracker("r0"));
  ConnectionsController page;
  page.setKind(QStringLiteral("requests"));
  page.setActive(true);
  EXPECT_EQ(page.count(), 1);
  // Made after activation, so the first fill is not among the counted changes.
  QSignalSpy changed(&page, &ConnectionsController::countChanged);
  // Fifty records 2 ms apart take 100 ms, less than the 300 ms throttle, so the page still shows
  // one row afterwards.
  for (int i = 1; i <= 50; ++i) {
    buffer.appendBounded(tracker("r" + std::to_string(i)));
    fx.s->advance(2ms);
  }
  EXPECT_EQ(page.count(), 1);
  fx.s->advance(300ms);
  // The first record and the fifty of the burst arrive together, with a single count change.
  EXPECT_EQ(page.count(), 51);
  EXPECT_EQ(changed.count(), 1);
  page.setAutoScrollToEnd(false);
  EXPECT_FALSE(page.autoScrollToEnd());
  // Row 50 is the last of the 51 rows.
  EXPECT_EQ(page.detailRows(50).front().toMap().value("key").toString(), QStringLiteral("creationTime"));
}

}  // namespace
}  // namespace tarvix::pages::connections
