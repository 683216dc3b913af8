// The start-up settings load as one table over the stored keys, and the
// order of its writes.
#include "shell/settings_load.hpp"

#include "foundation/json.hpp"
#include "testing/files.hpp"

#include <boost/json.hpp>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

namespace tarvix::shell {
namespace {

namespace bj = boost::json;

// A complete set of loadConfig's dependencies for one start-up: stores in memory, temporary
// directories and a real logger. Calling load() twice on one Env acts out two starts over the same
// storage.
struct Env {
  krav::testsupport::TempDir home{"tarvix-load"};
  krav::testsupport::TempDir logs{"tarvix-load-logs"};
  foundation::AppLogger logger{[this] { return krav::Result<std::string>(logs.path().string()); }};
  state::MemoryPreferences prefs;
  state::MemorySecretStore secrets;
  std::vector<foundation::MigrationData> restored;
  // A fixed start makes new ids predictable: the first one handed out is 500.
  std::int64_t next = 500;

  // Without an argument the Env's own preferences are used; a test may pass another store to make
  // chosen writes fail.
  krav::Result<foundation::Config> load(state::PreferencesStore* store = nullptr) {
    SettingsLoad l{.prefs = store ? *store : prefs,
                   .secrets = secrets,
                   .logger = logger,
                   .migration = {.sourceDir = home.path().string(),
                                 .destinationDir = home.path().string(),
                                 .nextId = [this]() -> krav::Result<std::int64_t> { return next++; }},
                   .restore = [this](const foundation::MigrationData& d) -> ::krav::Status {
                     // Records what it was given and reports success, so tests can count the
                     // restores and inspect their data.
                     restored.push_back(d);
                     return {};
                   }};
    return loadConfig(l);
  }
  std::string logText() {
    // Pending lines must be in the file before it is read, or a search could miss one.
    logger.flush().wait();
    std::ifstream in(logs / "Tessarvind.log");
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  }
};

// Reads the stored JSON itself and not a decoded Config, so a fix made in memory can be told from
// one written back. It expects text that parses and has the port as an integer.
std::int64_t storedMixedPort(state::PreferencesStore& p) {
  auto text = p.getString("config");
  if (!text) return -1;
  return bj::parse(*text).at("patchVortaConfig").at("mixed-port").as_int64();
}

TEST(SettingsLoad, AsTable) {
  struct Case {
    const char* name;
    std::optional<std::int64_t> version;
    std::optional<std::string> config;
    std::optional<std::string> legacyPatch;
    bool ok;
    std::int64_t wantPort;         // of the returned Config
    std::int64_t storedPortAfter;  // of "config" afterwards; -1 when none
    const char* logLine;           // expected in the app log, or null
    bool legacyPatchAfter;
    std::size_t restores;
  };
  // The second row returns 26800 but leaves 7890 stored, so that fix is applied again at each
  // start. A damaged record is taken for old data if it has proxiesStyle; without that key loading
  // fails instead of replacing the user's settings. In the version 0 row the port comes from the
  // separate old patch, and its one profile causes the single restore.
  const Case cases[] = {
      {"empty storage: defaults stored", std::nullopt, std::nullopt, std::nullopt, true, 26800, 26800, nullptr,
       false, 0},
      {"version 1 with 7890: fixed in memory only", 1, R"({"patchVortaConfig": {"mixed-port": 7890}})",
       std::nullopt, true, 26800, 7890, "[config] legacy mixed port migrated to 26800", false, 0},
      {"version 1 damaged with proxiesStyle: migrated as old data", 1,
       R"({"proxiesStyle": {}, "appSettingProps": 5, "appSetting": {"autoRun": true}})", std::nullopt, true, 26800,
       26800, nullptr, false, 0},
      {"version 1 damaged without proxiesStyle: start-up stops", 1, R"({"appSettingProps": 5})", std::nullopt,
       false, 0, -2, nullptr, false, 0},
      {"version 0 with the old patch at 7890", 0,
       R"({"profiles": [{"id": "old", "autoUpdateDuration": 0}], "currentProfileId": "old"})",
       R"({"mixed-port": 7890, "mode": "global"})", true, 26800, 26800,
       "[config] legacy mixed port migrated to 26800 (v0)", false, 1},
      {"version above 1: read and marked 1", 2, R"({"overrideDns": true})", std::nullopt, true, 26800, 26800,
       nullptr, false, 0},
      {"unreadable config text: defaults", 1, "{not json", std::nullopt, true, 26800, -2, nullptr, false, 0},
  };
  for (const auto& c : cases) {
    // Fresh for each row, so nothing stored or logged by one case reaches the next.
    Env e;
    // A missing version is left unset, which is a different input from a stored 0.
    if (c.version) {
      ASSERT_TRUE(e.prefs.setInt("version", *c.version));
    }
    if (c.config) {
      ASSERT_TRUE(e.prefs.setString("config", *c.config));
    }
    if (c.legacyPatch) {
      ASSERT_TRUE(e.prefs.setString("vorta_config", *c.legacyPatch));
    }
    auto r = e.load();
    ASSERT_EQ(bool(r), c.ok) << c.name << ": " << (r ? "" : r.error().Message());
    if (!r) {
      // A failed load has no Config to compare, so the text of the error is the last thing checked
      // for that row.
      EXPECT_EQ(r.error().Message(), kDamagedDataText) << c.name;
      continue;
    }
    EXPECT_EQ(r->patchVortaConfig.mixedPort, c.wantPort) << c.name;
    // A -2 in the table means the stored port is not looked at; reading it could fail on a record
    // that does not parse or lacks the key.
    if (c.storedPortAfter != -2) {
      EXPECT_EQ(storedMixedPort(e.prefs), c.storedPortAfter) << c.name;
    }
    if (c.logLine) {
      EXPECT_NE(e.logText().find(c.logLine), std::string::npos) << c.name;
    }
    EXPECT_EQ(e.prefs.getString("vorta_config").has_value(), c.legacyPatchAfter) << c.name;
    EXPECT_EQ(e.restored.size(), c.restores) << c.name;
    // Every path but a plain current-layout read ends at version 1.
    EXPECT_EQ(e.prefs.getInt("version"), 1) << c.name;
  }
}

TEST(SettingsLoad, OldLayoutBecomesTheCurrentOne) {
  Env e;
  // No version is stored, and the record uses the old names: appSetting, recoveryStrategy and text
  // ids for profiles.
  ASSERT_TRUE(e.prefs.setString("config", R"({"appSetting": {"autoRun": true, "recoveryStrategy": "override"},
      "profiles": [{"id": "old", "label": "L", "autoUpdateDuration": 0}], "currentProfileId": "old",
      "proxiesStyle": {"type": "list"}})"));
  ASSERT_TRUE(e.prefs.setString("vorta_config", R"({"mixed-port": 7891, "mode": "global"})"));
  auto r = e.load();
  ASSERT_TRUE(r) << r.error().Message();
  EXPECT_TRUE(r->appSettingProps.autoRun);
  EXPECT_EQ(r->appSettingProps.restoreStrategy, foundation::RestoreStrategy::override);
  // The text id "old" is replaced by the first generated number, and the reference to the current
  // profile must change with it or it would point nowhere.
  EXPECT_EQ(r->currentProfileId, 500);
  // 7891 is not the legacy port, so the migration carries it over unchanged.
  EXPECT_EQ(r->patchVortaConfig.mixedPort, 7891);
  ASSERT_EQ(e.restored.size(), 1u);
  EXPECT_EQ(e.restored[0].profiles.at(0).id, 500);
  EXPECT_FALSE(e.prefs.getString("vorta_config"));
  // A second start reads the stored record as it is.
  auto again = e.load();
  ASSERT_TRUE(again);
  // The whole record is compared, so a field lost in writing or reading back would show. The
  // restore count of 1 confirms that nothing was migrated twice.
  EXPECT_EQ(*again, *r);
  EXPECT_EQ(e.restored.size(), 1u);
}

// The function edits the object in place and returns whether it changed anything. Text "7890", a
// different number, a patch that is not an object and a missing patch all give false, as does a
// null pointer.
TEST(SettingsLoad, OnlyAnInteger7890IsTheLegacyPort) {
  for (const auto& [doc, fixed] : std::vector<std::pair<const char*, bool>>{
           {R"({"patchVortaConfig": {"mixed-port": 7890}})", true},
           {R"({"patchVortaConfig": {"mixed-port": "7890"}})", false},
           {R"({"patchVortaConfig": {"mixed-port": 7891}})", false},
           {R"({"patchVortaConfig": 1})", false},
           {R"({})", false}}) {
    bj::object o = bj::parse(doc).as_object();
    EXPECT_EQ(legacyMixedPortFix(&o), fixed) << doc;
    if (fixed) {
      EXPECT_EQ(o.at("patchVortaConfig").at("mixed-port"), bj::value(26800));
    }
  }
  EXPECT_FALSE(legacyMixedPortFix(nullptr));
}

// A store that takes the settings but not the version.
class VersionRefused final : public state::PreferencesStore {
 public:
  // Takes all the calls that are passed on, so what was stored before the refusal can be read
  // back.
  state::MemoryPreferences inner;
  std::optional<std::string> getString(std::string_view k) override { return inner.getString(k); }
  ::krav::Status setString(std::string_view k, std::string_view v) override { return inner.setString(k, v); }
  ::krav::Status remove(std::string_view k) override { return inner.remove(k); }
  ::krav::Status clear() override { return inner.clear(); }
  ::krav::Status setInt(std::string_view k, std::int64_t v) override {
    // Fails for this one key, after the settings themselves could be written, which leaves storage
    // in the in-between state the test below needs.
    if (k == "version") return krav::errorf("disk full");
    return inner.setInt(k, v);
  }
};

TEST(SettingsLoad, TheOldPatchStaysUntilItsReplacementIsStored) {
  Env e;
  VersionRefused store;
  ASSERT_TRUE(store.setString("config", R"({"appSetting": {}})"));
  ASSERT_TRUE(store.setString("vorta_config", R"({"mixed-port": 7890})"));
  auto r = e.load(&store);
  // The refused version does not fail the start: the migrated settings are still returned for use,
  // with the port already fixed.
  ASSERT_TRUE(r) << r.error().Message();
  EXPECT_EQ(r->patchVortaConfig.mixedPort, 26800);
  EXPECT_TRUE(store.getString("vorta_config"));  // the next start migrates again
}

TEST(SettingsLoad, AFailedMigrationStopsBeforeAnyWrite) {
  Env e;
  ASSERT_TRUE(e.prefs.setString("config", R"({"rules": [{"value": "MATCH,DIRECT"}]})"));
  ASSERT_TRUE(e.prefs.setString("vorta_config", R"({"mixed-port": 7890})"));
  // The migration cannot convert this record. The checks below show all three keys as they were,
  // with no version added, so the next start meets the same data and nothing of the user's is
  // lost.
  EXPECT_FALSE(e.load());
  EXPECT_TRUE(e.prefs.getString("vorta_config"));
  EXPECT_FALSE(e.prefs.getInt("version"));
  EXPECT_EQ(*e.prefs.getString("config"), R"({"rules": [{"value": "MATCH,DIRECT"}]})");
}

}  // namespace
}  // namespace tarvix::shell
