// The Resources page: GeoXUrl read back from JSON (a table), the location
// edit (same text, no scheme, a stored one keeping the other three), the
// scheme check, and the rows over a real container with the core's action
// scripted: busy while it runs, its error text in the "tip" dialog, the
// file's size and age read again once it ends.
#include "core/coro.hpp"
#include "l10n/l10n_delegate.hpp"
#include "pages/resources/geo_sources.hpp"
#include "pages/resources/resources_qml.hpp"
#include "state/settings_notifiers.hpp"
#include "testing/files.hpp"

#include <gtest/gtest.h>

#include <boost/json.hpp>

#include <QtCore/QCoreApplication>
#include <QtCore/QElapsedTimer>
#include <QtTest/QAbstractItemModelTester>

#include <fstream>

namespace tarvix::pages::resources {
namespace {

namespace f = foundation;

// QCoreApplication keeps references to argc and argv for its whole life, so both are static, and
// the application is never deleted. An instance that already exists is used instead, since Qt
// allows only one per process.
QCoreApplication& resourcesApp() {
  static int argc = 1;
  static char name[] = "resources_test";
  static char* argv[] = {name, nullptr};
  static QCoreApplication* a = QCoreApplication::instance() ? QCoreApplication::instance()
                                                           : new QCoreApplication(argc, argv);
  // Loaded on the first call only and held until the process ends.
  static auto english = l10n::load(l10n::Locale{"en", std::nullopt, std::nullopt});
  return *a;
}

// Runs the event loop until pred holds, because a sync finishes through events that only run when
// the test thread processes them. The predicate is tested first, so a condition that already holds
// returns without processing anything. After 10000 ms the wait gives false, and the test fails
// instead of hanging.
bool waitUntil(const std::function<bool()>& pred) {
  QElapsedTimer t;
  t.start();
  while (!pred()) {
    if (t.elapsed() > 10000) return false;
    QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
  }
  return true;
}

TEST(GeoXUrlReadBack, MissingTakesTheDefaultEmptyStays) {
  const f::GeoXUrl defaults;
  struct Case {
    const char* name;
    const char* json;
    bool ok;
    std::string asn, geoip;
  };
  const Case cases[] = {
      {"asn missing", R"({"mmdb":"http://m/x","geoip":"http://g/x","geosite":"http://s/x"})", true, defaults.asn,
       "http://g/x"},
      {"asn empty", R"({"asn":"","geoip":"http://g/x"})", true, "", "http://g/x"},
      {"asn null", R"({"asn":null})", true, defaults.asn, defaults.geoip},
      {"empty map", "{}", true, defaults.asn, defaults.geoip},
      {"unknown keys are ignored", R"({"ui":"http://u","asn":"ftp://a/b"})", true, "ftp://a/b", defaults.geoip},
      {"not a map", R"(["http://a"])", false, "", ""},
      {"a number", "7", false, "", ""},
      {"asn not a text", R"({"asn":5})", false, "", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto read = readGeoXUrl(boost::json::parse(c.json));
    ASSERT_EQ(bool(read), c.ok);
    // A failed read holds no value, so the comparisons below would dereference nothing; the empty
    // strings in those cases are fillers.
    if (!c.ok) continue;
    EXPECT_EQ(read->asn, c.asn);
    EXPECT_EQ(read->geoip, c.geoip);
  }
  // The defaults end in the table's download files.
  for (auto [key, file] : {std::pair{"geoip", "/geoip.dat"}, {"geosite", "/geosite.dat"},
                           {"asn", "/GeoLite2-ASN.mmdb"}}) {
    auto url = defaultGeoUrl(key);
    ASSERT_TRUE(url) << key;
    EXPECT_TRUE(url->ends_with(file)) << *url;
  }
  // A name outside the four keys has no default.
  EXPECT_FALSE(defaultGeoUrl("ui"));
}

TEST(GeoXUrlReadBack, OneKeySetKeepsTheOtherThree) {
  f::GeoXUrl urls;
  // Set empty on purpose: if the edit refilled blank fields with defaults, the check on asn below
  // would catch it.
  urls.asn = "";
  urls.geoip = "http://one/geoip.dat";
  auto next = withGeoUrl(urls, "geosite", "https://two/geosite.dat");
  ASSERT_TRUE(next);
  EXPECT_EQ(next->geosite, "https://two/geosite.dat");
  EXPECT_EQ(next->asn, "");
  EXPECT_EQ(next->geoip, "http://one/geoip.dat");
  EXPECT_EQ(next->mmdb, urls.mmdb);
  // An unknown key gives no result at all, not an unchanged copy.
  EXPECT_FALSE(withGeoUrl(urls, "ui", "http://x"));
}

TEST(GeoXUrlReadBack, UrlNeedsALowerCaseSchemeAtTheStart) {
  struct Case {
    const char* text;
    bool url;
  };
  // Accepted are http, https and ftp, each followed by "://" at the very first character. A
  // leading blank, upper case, another scheme or a single slash is refused.
  const Case cases[] = {{"http://a", true},     {"https://a/b.dat", true}, {"ftp://a", true},
                        {"HTTP://a", false},    {"a.example/x", false},    {" http://a", false},
                        {"file:///etc", false}, {"", false},               {"https:/a", false}};
  for (const auto& c : cases) EXPECT_EQ(isUrl(c.text), c.url) << c.text;
}

// Points the process-wide hub at a temporary folder and a scripted core. Both hooks capture the
// fixture, so TearDown has to replace the hub before the fixture's members are destroyed.
class ResourcesRows : public ::testing::Test {
 protected:
  void SetUp() override {
    resourcesApp();
    auto& hub = ResourcesHub::instance();
    hub.homeDir = [this] { return home.path().string(); };
    hub.updateGeoData = [this](f::UpdateGeoDataParams p) -> QCoro::Task<krav::Result<std::string>> {
      // Recorded before the first suspension, so a test can inspect the request while the sync is
      // still waiting. The answer is read only after the release, so it may be set at any time
      // before that.
      asked.push_back(p);
      co_await release;
      co_return answer;
    };
  }
  void TearDown() override { ResourcesHub::instance() = {}; }

  krav::testsupport::TempDir home{"tarvix-resources"};
  std::shared_ptr<state::Scheduler> sched = state::makeQtScheduler();
  state::Container container{{}, sched};
  std::vector<f::UpdateGeoDataParams> asked;
  // What the scripted core answers, once released.
  krav::Result<std::string> answer = std::string();
  // Holds back each scripted request until a test completes it. Once completed it lets later
  // requests straight through.
  core::Completion<bool> release;
};

TEST_F(ResourcesRows, RowsShowTheirFileAndLocation) {
  {
    // The inner block closes the stream, so all 2048 bytes are on disk before the model looks at
    // the file.
    std::ofstream out(home.path() / "GEOSITE.dat", std::ios::binary);
    out << std::string(2048, 'x');
  }
  GeoDataModel model(container);
  // Follows the model's signals for as long as both live and aborts the test program on any breach
  // of the item model rules.
  QAbstractItemModelTester tester(&model, QAbstractItemModelTester::FailureReportingMode::Fatal);
  ASSERT_EQ(model.rowCount(), 4);
  // The row order is fixed, and the other tests rely on it: 0 is GEOIP, 1 GEOSITE, 2 MMDB, 3 ASN.
  const QStringList types = {"GEOIP", "GEOSITE", "MMDB", "ASN"};
  const QStringList files = {"GEOIP.dat", "GEOSITE.dat", "GEOIP.yulddb", "ASN.mmdb"};
  for (int i = 0; i < 4; ++i) {
    EXPECT_EQ(model.data(model.index(i), GeoDataModel::TypeRole).toString(), types[i]);
    EXPECT_EQ(model.data(model.index(i), GeoDataModel::FileNameRole).toString(), files[i]);
    EXPECT_EQ(model.data(model.index(i), GeoDataModel::UrlRole).toString(), model.defaultUrl(i));
    EXPECT_FALSE(model.data(model.index(i), GeoDataModel::BusyRole).toBool());
  }
  // A missing file: an empty line; the present one: size and age.
  EXPECT_EQ(model.data(model.index(0), GeoDataModel::InfoRole).toString(), "");
  const QString info = model.data(model.index(1), GeoDataModel::InfoRole).toString();
  // 2048 bytes are 2 times 1024, so the size text has to begin with 2. The age after the separator
  // depends on the clock, so its wording is not compared.
  EXPECT_TRUE(info.startsWith("2")) << info.toStdString();
  EXPECT_TRUE(info.contains(QStringLiteral("  \u00b7  "))) << info.toStdString();
}

TEST_F(ResourcesRows, EditStoresOnlyANewUrlOfItsOwnKey) {
  GeoDataModel model(container);
  const auto before = container.read(state::patchVortaConfigProvider);
  // Dismissed, the same text, no scheme: nothing stored.
  EXPECT_EQ(model.edit(1, QVariant()), "none");
  EXPECT_EQ(model.edit(1, model.defaultUrl(1)), "none");
  EXPECT_EQ(model.edit(1, QStringLiteral("geo.example/geosite.dat")), "invalid");
  // Compares the whole configuration, so a stray write to any field would show, not only one to
  // the edited URL.
  EXPECT_TRUE(container.read(state::patchVortaConfigProvider) == before);

  EXPECT_EQ(model.edit(1, QStringLiteral("http://127.0.0.1:9/geosite.dat")), "stored");
  auto after = container.read(state::patchVortaConfigProvider);
  EXPECT_EQ(after.geoXUrl.geosite, "http://127.0.0.1:9/geosite.dat");
  // Putting the old URLs back into the new configuration must give the old one again, which proves
  // that no field outside geoXUrl changed.
  EXPECT_TRUE(after.with(&f::VortaConfig::geoXUrl, before.geoXUrl) == before);
  EXPECT_EQ(model.data(model.index(1), GeoDataModel::UrlRole).toString(), "http://127.0.0.1:9/geosite.dat");
  // The same text again stores nothing.
  EXPECT_EQ(model.edit(1, QStringLiteral("http://127.0.0.1:9/geosite.dat")), "none");
  // Reset's answer is the default, stored like an edit.
  EXPECT_EQ(model.edit(1, model.defaultUrl(1)), "stored");
  EXPECT_TRUE(container.read(state::patchVortaConfigProvider) == before);
}

TEST_F(ResourcesRows, SyncIsBusyWhileTheCoreWorksAndShowsItsError) {
  GeoDataModel model(container);
  QStringList shown;
  QObject::connect(&model, &GeoDataModel::failureShown,
                   [&](const QString& title, const QString& text) { shown << title << text; });
  // The core reports a failed download as a non-empty text inside a successful result; an empty
  // text means success. A request that itself fails is the case of the last test.
  answer = std::string("can't download GEOSITE: 404 Not Found");
  ASSERT_TRUE(model.sync(1));
  ASSERT_EQ(asked.size(), 1u);
  EXPECT_EQ(asked[0].geoType, "GEOSITE");
  EXPECT_EQ(asked[0].geoName, "GEOSITE.dat");
  EXPECT_TRUE(model.data(model.index(1), GeoDataModel::BusyRole).toBool());
  EXPECT_FALSE(model.sync(1));  // no second sync of a busy row
  ASSERT_TRUE(model.sync(2));   // another row may
  // Wakes both waiting syncs, rows 1 and 2.
  release.complete(true);
  ASSERT_TRUE(waitUntil([&] { return !model.data(model.index(1), GeoDataModel::BusyRole).toBool(); }));
  // Row 2 receives the same answer and may already have added its own pair, so only the first
  // title and text are compared.
  EXPECT_EQ(shown.mid(0, 2), (QStringList{"tip", "can't download GEOSITE: 404 Not Found"}));

  // Success shows nothing and reads the new file's size.
  shown.clear();
  answer = std::string();
  core::Completion<bool> again;
  // The old completion is already done and would not hold a request back; a fresh one makes the
  // next sync wait again.
  release = again;
  {
    // The scripted core downloads nothing, so the test writes the file itself. The model was built
    // before the file existed, so its line can only appear if the row is read again.
    std::ofstream out(home.path() / "ASN.mmdb", std::ios::binary);
    out << "asn";
  }
  ASSERT_TRUE(model.sync(3));
  release.complete(true);
  ASSERT_TRUE(waitUntil([&] { return !model.data(model.index(3), GeoDataModel::InfoRole).toString().isEmpty(); }));
  // Waited for separately, so the test does not depend on whether the info line or the busy flag
  // changes first.
  EXPECT_TRUE(waitUntil([&] { return !model.data(model.index(3), GeoDataModel::BusyRole).toBool(); }));
  EXPECT_TRUE(shown.isEmpty());
}

TEST_F(ResourcesRows, ARequestThatFailsShowsItsText) {
  GeoDataModel model(container);
  QStringList shown;
  QObject::connect(&model, &GeoDataModel::failureShown,
                   [&](const QString& title, const QString& text) { shown << title << text; });
  answer = krav::Error::New("the core is gone");
  // Completed in advance, so the request runs through to its error without waiting.
  release.complete(true);
  ASSERT_TRUE(model.sync(0));
  // One failure adds two strings, title and text, so a size of 2 means exactly one signal.
  ASSERT_TRUE(waitUntil([&] { return shown.size() == 2; }));
  EXPECT_EQ(shown, (QStringList{"tip", "the core is gone"}));
  // A failed request must free its row as well, or it could not be synced again.
  EXPECT_FALSE(model.data(model.index(0), GeoDataModel::BusyRole).toBool());
}

}  // namespace
}  // namespace tarvix::pages::resources
