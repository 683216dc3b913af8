/*
 * Checks how settings travel from their holders to storage and back. Holder changes are gathered
 * into one Config by configProvider; SettingsSaver writes it after 600 ms of quiet, or at once
 * through saveNow(). On the way back, readStoredSettings and settingsOverrides turn the stored
 * data into start values for a new container. The DAV password and the auth token take a separate
 * path through a SecretStore, so several tests look into both stores. Time is moved by hand on a
 * ManualScheduler, except in the last test, which runs the Qt event loop.
 */
#include "state/settings_notifiers.hpp"

#include "foundation/json.hpp"
#include "state/secret_store.hpp"
#include "testing/files.hpp"

#include <fstream>
#include <iterator>
#include <QtCore/QCoreApplication>
#include <QtCore/QElapsedTimer>
#include <gtest/gtest.h>

#include <chrono>
#include <memory>

namespace tarvix::state {
namespace {

using namespace std::chrono_literals;
using foundation::AppSettingProps;
using foundation::Config;
using foundation::DAVProps;
using foundation::VortaConfig;

// A store that counts its writes and can be made to fail.
class CountingSecrets final : public SecretStore {
 public:
  // Fails before it reaches inner, so values kept earlier are still there once fail is cleared.
  krav::Result<std::optional<foundation::Secret>> read(std::string_view key) override {
    if (fail) return krav::errorf("keyring unavailable");
    return inner.read(key);
  }
  ::krav::Status write(std::string_view key, const foundation::Secret& value) override {
    // Counted before the failure check: the number is that of attempts, including refused ones.
    ++writes;
    if (fail) return krav::errorf("keyring unavailable");
    return inner.write(key, value);
  }
  ::krav::Status remove(std::string_view key) override { return inner.remove(key); }
  MemorySecretStore inner;
  int writes = 0;
  // Affects read() and write(); remove() still goes through to inner.
  bool fail = false;
};

// Tests that need a SettingsSaver create it as a local, so it is destroyed before the container,
// preferences and secrets it works on.
class SettingsTest : public ::testing::Test {
 protected:
  // Declared before c, whose initializer uses it; members are initialized in the order of
  // declaration.
  std::shared_ptr<ManualScheduler> sched = std::make_shared<ManualScheduler>();
  std::unique_ptr<Container> c = std::make_unique<Container>(std::vector<Override>{}, sched);
  MemoryPreferences prefs;
  CountingSecrets secrets;

  // Gives nothing both when no text is stored and when the text does not parse as a Config, so
  // assert on the result before looking inside.
  std::optional<Config> stored() {
    auto text = prefs.getString(kConfigKey);
    if (!text) return std::nullopt;
    auto cfg = foundation::fromJsonText<Config>(*text);
    return cfg ? std::optional<Config>(*cfg) : std::nullopt;
  }
};

TEST_F(SettingsTest, BuildValues) {
  EXPECT_EQ(c->read(appSettingProvider), AppSettingProps{});
  EXPECT_EQ(c->read(networkSettingProvider), foundation::NetworkProps{});
  EXPECT_EQ(c->read(vpnSettingProvider), foundation::VpnProps{});
  EXPECT_EQ(c->read(proxiesStyleSettingProvider), foundation::ProxiesStyleProps{});
  EXPECT_EQ(c->read(windowSettingProvider), foundation::WindowProps{});
  EXPECT_EQ(c->read(patchVortaConfigProvider), VortaConfig{});
  // The comparison above would follow a changed default without complaint; the number fixes it.
  EXPECT_EQ(c->read(patchVortaConfigProvider).mixedPort, 26800);
  EXPECT_FALSE(c->read(davSettingProvider).has_value());
  EXPECT_FALSE(c->read(overrideDnsProvider));
  EXPECT_TRUE(c->read(hotKeyActionsProvider).empty());
  EXPECT_FALSE(c->read(currentProfileIdProvider).has_value());
  EXPECT_FALSE(c->read(authTokenProvider).has_value());
  // The theme holder alone differs from its record's default: no colour.
  auto theme = c->read(themeSettingProvider);
  EXPECT_FALSE(theme.primaryColor.has_value());
  EXPECT_EQ(theme.primaryColors, foundation::ThemeProps{}.primaryColors);
  EXPECT_TRUE(foundation::ThemeProps{}.primaryColor.has_value());
}

TEST_F(SettingsTest, SnapshotGathersTheElevenHolders) {
  c->notifier(currentProfileIdProvider).setState(7);
  c->notifier(overrideDnsProvider).setState(true);
  c->notifier(appSettingProvider).updateState([](AppSettingProps a) { return a.with(&AppSettingProps::autoRun, true); });
  // The updater of this holder returns an optional: a value replaces the state, an empty one
  // declines the change.
  c->notifier(patchVortaConfigProvider).updateState(
      [](const VortaConfig& v) -> std::optional<VortaConfig> { return v.with(&VortaConfig::mixedPort, 7000); });
  c->notifier(davSettingProvider).setState(DAVProps{.uri = "https://dav", .user = "u", .password = "p"});
  c->notifier(windowSettingProvider).updateState([](auto w) { return w.with(&foundation::WindowProps::width, 800.0); });
  // Read with no listener attached, so the snapshot has to be correct when computed on demand.
  Config cfg = c->read(configProvider);
  EXPECT_EQ(cfg.currentProfileId, 7);
  EXPECT_TRUE(cfg.overrideDns);
  EXPECT_TRUE(cfg.appSettingProps.autoRun);
  EXPECT_EQ(cfg.patchVortaConfig.mixedPort, 7000);
  ASSERT_TRUE(cfg.davProps);
  EXPECT_EQ(cfg.davProps->uri, "https://dav");
  EXPECT_EQ(cfg.windowProps.width, 800.0);
  // The theme was not touched: its missing colour reaches the snapshot as it is and is not
  // replaced by the default of the record.
  EXPECT_FALSE(cfg.themeProps.primaryColor.has_value());
}

TEST_F(SettingsTest, DecliningUpdatesKeepTheState) {
  SettingsSaver saver(*c, prefs, secrets);
  // An empty optional from the updater means no change. The saver is attached so that a
  // notification sent by mistake would show up as a save.
  c->notifier(patchVortaConfigProvider).updateState([](const VortaConfig&) { return std::optional<VortaConfig>(); });
  c->notifier(davSettingProvider).updateState([](const auto&) { return std::optional<DAVProps>(); });
  EXPECT_EQ(c->read(patchVortaConfigProvider), VortaConfig{});
  EXPECT_FALSE(c->read(davSettingProvider).has_value());
  // One second is beyond the 600 ms delay, so a save that had been scheduled would have run by
  // now.
  sched->advance(1s);
  EXPECT_EQ(saver.saves(), 0u);
}

TEST_F(SettingsTest, EqualCopySavesNothingOneChangeSavesOnceAfter600ms) {
  SettingsSaver saver(*c, prefs, secrets);
  c->notifier(appSettingProvider).setState(AppSettingProps{});
  c->notifier(hotKeyActionsProvider).setState({});  // a new list with the same content
  sched->advance(2s);
  EXPECT_EQ(saver.saves(), 0u);
  // No text at all is stored: the defaults are not written just because a saver exists.
  EXPECT_FALSE(prefs.getString(kConfigKey));

  c->notifier(appSettingProvider).updateState([](auto a) { return a.with(&AppSettingProps::hidden, true); });
  // 599 ms and then 1 ms check both sides of the 600 ms limit.
  sched->advance(599ms);
  EXPECT_EQ(saver.saves(), 0u);
  sched->advance(1ms);
  EXPECT_EQ(saver.saves(), 1u);
  ASSERT_TRUE(stored());
  EXPECT_TRUE(stored()->appSettingProps.hidden);
  // The timer does not repeat; without a further change nothing more is written.
  sched->advance(5s);
  EXPECT_EQ(saver.saves(), 1u);
}

TEST_F(SettingsTest, BurstSavesOnceWithTheLatestValue) {
  SettingsSaver saver(*c, prefs, secrets);
  for (int i = 1; i <= 3; ++i) {
    c->notifier(windowSettingProvider).updateState(
        [i](auto w) { return w.with(&foundation::WindowProps::width, 100.0 * i); });
    // A change in a second holder, 100 ms into the burst, has to end up in the same save.
    if (i == 2) c->notifier(overrideDnsProvider).setState(true);
    sched->advance(100ms);
  }
  // 600 ms after the third change, not after the first.
  sched->advance(499ms);
  // The changes came at 0, 100 and 200 ms and the clock stands at 799. The last change restarted
  // the wait, so the save is due at 200 + 600 = 800 ms.
  EXPECT_EQ(saver.saves(), 0u);
  sched->advance(1ms);
  EXPECT_EQ(saver.saves(), 1u);
  // The Config is read when the save runs, not when it was scheduled: the width is that of the
  // third change, 100.0 * 3.
  EXPECT_EQ(stored()->windowProps.width, 300.0);
  EXPECT_TRUE(stored()->overrideDns);
}

TEST_F(SettingsTest, SaveNowDropsThePendingSave) {
  SettingsSaver saver(*c, prefs, secrets);
  c->notifier(overrideDnsProvider).setState(true);
  EXPECT_TRUE(saver.pending());
  EXPECT_TRUE(saver.saveNow());
  EXPECT_FALSE(saver.pending());
  // Goes past the moment at which the dropped save would have run; had it survived, the count
  // would be 2.
  sched->advance(1s);
  EXPECT_EQ(saver.saves(), 1u);
}

TEST_F(SettingsTest, PasswordGoesToProtectedStorageOnly) {
  SettingsSaver saver(*c, prefs, secrets);
  c->notifier(davSettingProvider).setState(DAVProps{.uri = "https://dav", .user = "me", .password = "s3cret!"});
  sched->advance(600ms);
  auto text = prefs.getString(kConfigKey);
  ASSERT_TRUE(text);
  EXPECT_EQ(text->find("s3cret!"), std::string::npos);
  auto kept = secrets.read(kDavPasswordKey);
  // Checks the Result first and then the optional in it, since the next line opens both.
  ASSERT_TRUE(kept && *kept);
  EXPECT_EQ((*kept)->reveal(), "s3cret!");

  // An unchanged password is not written again.
  c->notifier(overrideDnsProvider).setState(true);
  sched->advance(600ms);
  EXPECT_EQ(saver.saves(), 2u);
  // Two saves, but one write to the secret store: the second save found the password unchanged.
  EXPECT_EQ(secrets.writes, 1);

  auto back = readStoredSettings(prefs, secrets);
  ASSERT_TRUE(back);
  EXPECT_EQ(back->config.davProps->password.reveal(), "s3cret!");
  EXPECT_TRUE(back->config.overrideDns);
}

TEST_F(SettingsTest, FailingKeyringStillSavesTheSettingsWithoutThePassword) {
  secrets.fail = true;
  c->notifier(davSettingProvider).setState(DAVProps{.uri = "u", .user = "me", .password = "pw"});
  // The failure of the keyring is reported to the caller, yet the rest of the settings has been
  // written by then, as the next lines check.
  EXPECT_FALSE(storeConfig(prefs, secrets, c->read(configProvider)));
  auto text = prefs.getString(kConfigKey);
  ASSERT_TRUE(text);
  // The quotes are part of the search, so a longer word that happens to contain these letters does
  // not match.
  EXPECT_EQ(text->find("\"pw\""), std::string::npos);
  auto back = readStoredSettings(prefs, secrets);
  // The keyring still refuses here. Reading succeeds all the same and gives an empty password, so
  // a locked keyring does not block the other settings.
  ASSERT_TRUE(back);
  EXPECT_TRUE(back->config.davProps->password.empty());
}

TEST_F(SettingsTest, StartupOverridesGiveTheStoredValues) {
  Config cfg;
  cfg.currentProfileId = 42;
  cfg.patchVortaConfig.mixedPort = 9999;
  cfg.davProps = DAVProps{.uri = "https://dav", .user = "me", .password = "pw"};
  ASSERT_TRUE(storeConfig(prefs, secrets, cfg));
  ASSERT_TRUE(saveAuthToken(secrets, "tok-1"));

  auto back = readStoredSettings(prefs, secrets);
  ASSERT_TRUE(back);
  // A second container, as at a new start: its holders begin with the stored values and no
  // setState() is needed.
  Container started(settingsOverrides(*back), sched);
  EXPECT_EQ(started.read(currentProfileIdProvider), 42);
  EXPECT_EQ(started.read(patchVortaConfigProvider).mixedPort, 9999);
  EXPECT_EQ(started.read(davSettingProvider)->password.reveal(), "pw");
  EXPECT_EQ(started.read(authTokenProvider), "tok-1");
  // With nothing stored the defaults of the records (the theme with its
  // first preset colour).
  MemoryPreferences empty;
  MemorySecretStore none;
  auto fresh = readStoredSettings(empty, none);
  ASSERT_TRUE(fresh);
  // Missing settings are not an error, in contrast to damaged ones, which fail.
  EXPECT_EQ(fresh->config, Config{});
  EXPECT_FALSE(fresh->authToken);
  ASSERT_TRUE(clearAuthToken(secrets));
  EXPECT_FALSE(*secrets.read(kAuthTokenKey));
}

TEST_F(SettingsTest, DamagedSettingsFail) {
  // Three kinds of damage: text that is not JSON, a field of the wrong type, and valid JSON that
  // is not an object. All must fail with the same message instead of falling back to the defaults.
  for (const char* text : {"{not json", "{\"overrideDns\": 3}", "[]"}) {
    SCOPED_TRACE(text);
    ASSERT_TRUE(prefs.setString(kConfigKey, text));
    auto r = readStoredSettings(prefs, secrets);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().Message(), "Local data is damaged. A reset is required to fix this issue.");
  }
}

TEST_F(SettingsTest, TokenInTheClearMovesToProtectedStorage) {
  // The preferences and the secret store use the same key for the token, so the two copies can be
  // told apart only by the store asked.
  ASSERT_TRUE(prefs.setString(kAuthTokenKey, "old-token"));
  auto r = readStoredSettings(prefs, secrets);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->authToken, "old-token");
  // The readable copy is gone once the token is in the secret store.
  EXPECT_FALSE(prefs.getString(kAuthTokenKey));
  EXPECT_EQ((*secrets.read(kAuthTokenKey))->reveal(), "old-token");

  // When the keyring refuses, the token stays where it was.
  MemoryPreferences p2;
  CountingSecrets broken;
  // With the write refused, removing the readable copy would lose the token, so it has to stay and
  // still be returned.
  broken.fail = true;
  ASSERT_TRUE(p2.setString(kAuthTokenKey, "t2"));
  auto r2 = readStoredSettings(p2, broken);
  ASSERT_TRUE(r2);
  EXPECT_EQ(r2->authToken, "t2");
  EXPECT_EQ(p2.getString(kAuthTokenKey), "t2");
}

TEST(FilePreferencesTest, RoundTripInAFile) {
  krav::testsupport::TempDir dir("tarvix-prefs");
  std::string path = (dir / "shared_preferences.json").string();
  {
    FilePreferences p(path);
    // A file that does not exist yet counts as loaded, just empty.
    EXPECT_TRUE(p.loaded());
    EXPECT_FALSE(p.getString("config"));
    // The value is JSON text itself, so its quotes have to be escaped inside the outer object and
    // restored on reading.
    ASSERT_TRUE(p.setString("config", "{\"a\":\"ü, = ; x\"}"));
    ASSERT_TRUE(p.setInt("version", 1));
    ASSERT_TRUE(p.setString("other", "1"));
    ASSERT_TRUE(p.remove("other"));
  }
  // The first object is gone by now; what this one returns comes from the file.
  FilePreferences again(path);
  EXPECT_EQ(again.getString("config"), "{\"a\":\"ü, = ; x\"}");
  EXPECT_EQ(again.getInt("version"), 1);
  EXPECT_FALSE(again.getString("version"));  // an integer, not a text
  EXPECT_FALSE(again.getString("other"));
  // One JSON object: texts as strings, integers as numbers.
  std::ifstream in(path);
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  EXPECT_EQ(text, "{\"config\":\"{\\\"a\\\":\\\"ü, = ; x\\\"}\",\"version\":1}");
}

TEST(FilePreferencesTest, ADamagedFileFailedToLoadAndStays) {
  krav::testsupport::TempDir dir("tarvix-prefs");
  // An object that is cut off, valid JSON of the wrong shape, and bytes that are no JSON.
  for (std::string damaged : {"{\"config\": \"x\"", "[1,2]", "\x01\x02garbage"}) {
    std::string path = (dir / "shared_preferences.json").string();
    { std::ofstream(path, std::ios::binary | std::ios::trunc) << damaged; }
    FilePreferences p(path);
    EXPECT_FALSE(p.loaded()) << damaged;
    EXPECT_FALSE(p.getString("config"));
    EXPECT_FALSE(p.getInt("version"));
    // Writing is refused after a failed load, because it would replace the damaged file and with
    // it whatever could still be recovered.
    EXPECT_FALSE(p.setString("config", "{}"));
    EXPECT_FALSE(p.setInt("version", 1));
    std::ifstream in(path, std::ios::binary);
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    EXPECT_EQ(text, damaged);
  }
}

TEST(PreferencesStoreTest, IntegersOverTexts) {
  MemoryPreferences p;
  EXPECT_FALSE(p.getInt("version"));
  ASSERT_TRUE(p.setInt("version", 1));
  EXPECT_EQ(p.getInt("version"), 1);
  ASSERT_TRUE(p.setString("version", "1x"));
  // A text replaces the integer under the same key, and "1x" is not read as 1.
  EXPECT_FALSE(p.getInt("version"));
}

// The one real-time run: the Qt timer fires the save, waited for with a
// bound.
TEST(SettingsSaverRealTime, SavesThroughTheQtEventLoop) {
  static int argc = 1;
  static char name[] = "settings_test";
  static char* argv[] = {name, nullptr};
  // The application has to exist before the event loop is processed below, where the save timer
  // fires.
  if (QCoreApplication::instance() == nullptr) new QCoreApplication(argc, argv);
  Container c({}, makeQtScheduler());
  MemoryPreferences prefs;
  MemorySecretStore secrets;
  SettingsSaver saver(c, prefs, secrets);
  c.notifier(overrideDnsProvider).setState(true);
  QElapsedTimer t;
  t.start();
  while (saver.saves() == 0 && t.elapsed() < 5000) QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
  // If the 5 seconds ran out, the test ends here, before the stored text, which would be absent,
  // is opened.
  ASSERT_EQ(saver.saves(), 1u);
  EXPECT_NE(prefs.getString(kConfigKey)->find("\"overrideDns\":true"), std::string::npos);
}

}  // namespace
}  // namespace tarvix::state
