#include "state/settings_notifiers.hpp"

#include "foundation/json.hpp"

#include <QtCore/QSettings>
#include <QtCore/QString>

namespace tarvix::state {

using foundation::Config;

foundation::ThemeProps defaultThemeSetting() {
  foundation::ThemeProps t;
  t.primaryColor.reset();
  return t;
}

Config buildConfig(Ref& ref) {
  Config c;
  c.currentProfileId = ref.watch(currentProfileIdProvider);
  c.overrideDns = ref.watch(overrideDnsProvider);
  c.hotKeyActions = ref.watch(hotKeyActionsProvider);
  c.appSettingProps = ref.watch(appSettingProvider);
  c.davProps = ref.watch(davSettingProvider);
  c.networkProps = ref.watch(networkSettingProvider);
  c.vpnProps = ref.watch(vpnSettingProvider);
  c.themeProps = ref.watch(themeSettingProvider);
  c.proxiesStyleProps = ref.watch(proxiesStyleSettingProvider);
  c.windowProps = ref.watch(windowSettingProvider);
  c.patchVortaConfig = ref.watch(patchVortaConfigProvider);
  return c;
}

database::Query<std::vector<foundation::Profile>> ProfilesStream::query() {
  return database::ProfilesDao::selectAllProfiles();
}

std::vector<foundation::Profile> ProfilesNotifier::build(Ref& ref) {
  auto stream = ref.watch(profilesStreamProvider);
  if (stream.hasData()) return std::move(*stream.value);
  return {};
}

// ---- Preferences ----

namespace {
QString qtext(std::string_view s) { return QString::fromUtf8(s.data(), static_cast<qsizetype>(s.size())); }

::krav::Status settingsStatus(const QSettings& s, std::string_view op) {
  if (s.status() == QSettings::NoError) return {};
  return krav::errorf("preferences: {} failed ({})", op,
                      s.status() == QSettings::AccessError ? "access error" : "format error");
}
}  // namespace

FilePreferences::FilePreferences(std::string path) : path_(std::move(path)) {}

std::optional<std::string> FilePreferences::getString(std::string_view key) {
  QSettings s(QString::fromStdString(path_), QSettings::IniFormat);
  QVariant v = s.value(qtext(key));
  if (!v.isValid()) return std::nullopt;
  return v.toString().toStdString();
}

::krav::Status FilePreferences::setString(std::string_view key, std::string_view value) {
  QSettings s(QString::fromStdString(path_), QSettings::IniFormat);
  s.setValue(qtext(key), qtext(value));
  s.sync();
  return settingsStatus(s, "write");
}

::krav::Status FilePreferences::remove(std::string_view key) {
  QSettings s(QString::fromStdString(path_), QSettings::IniFormat);
  s.remove(qtext(key));
  s.sync();
  return settingsStatus(s, "remove");
}

std::optional<std::string> MemoryPreferences::getString(std::string_view key) {
  auto it = values_.find(key);
  if (it == values_.end()) return std::nullopt;
  return it->second;
}

::krav::Status MemoryPreferences::setString(std::string_view key, std::string_view value) {
  values_.insert_or_assign(std::string(key), std::string(value));
  return {};
}

::krav::Status MemoryPreferences::remove(std::string_view key) {
  if (auto it = values_.find(key); it != values_.end()) values_.erase(it);
  return {};
}

// ---- Reading and storing ----

krav::Result<StoredSettings> readStoredSettings(PreferencesStore& prefs, SecretStore& secrets) {
  StoredSettings out;
  if (auto text = prefs.getString(kConfigKey)) {
    auto config = foundation::fromJsonText<Config>(*text);
    if (!config) return krav::errorf("Local data is damaged. A reset is required to fix this issue.");
    out.config = std::move(*config);
  }
  if (out.config.davProps && out.config.davProps->password.empty()) {
    // A keyring that does not answer leaves the password empty; the account
    // stays and the next save keeps the stored password untouched.
    if (auto stored = secrets.read(kDavPasswordKey); stored && *stored)
      out.config = foundation::withStoredDavPassword(out.config, **stored);
  }
  if (auto stored = secrets.read(kAuthTokenKey); stored && *stored) {
    out.authToken = (*stored)->reveal();
  } else if (auto clear = prefs.getString(kAuthTokenKey)) {
    // An older layout kept the token in the clear: move it.
    out.authToken = *clear;
    if (secrets.write(kAuthTokenKey, foundation::Secret(*clear))) (void)prefs.remove(kAuthTokenKey);
  }
  return out;
}

std::vector<Override> settingsOverrides(const StoredSettings& stored) {
  const Config& c = stored.config;
  return {
      currentProfileIdProvider.overrideWithValue(c.currentProfileId),
      overrideDnsProvider.overrideWithValue(c.overrideDns),
      hotKeyActionsProvider.overrideWithValue(c.hotKeyActions),
      appSettingProvider.overrideWithValue(c.appSettingProps),
      davSettingProvider.overrideWithValue(c.davProps),
      networkSettingProvider.overrideWithValue(c.networkProps),
      vpnSettingProvider.overrideWithValue(c.vpnProps),
      themeSettingProvider.overrideWithValue(c.themeProps),
      proxiesStyleSettingProvider.overrideWithValue(c.proxiesStyleProps),
      windowSettingProvider.overrideWithValue(c.windowProps),
      patchVortaConfigProvider.overrideWithValue(c.patchVortaConfig),
      authTokenProvider.overrideWithValue(stored.authToken),
  };
}

namespace {
// The JSON text never holds the password (it is written as "").
::krav::Status storeConfigText(PreferencesStore& prefs, const Config& config) {
  return prefs.setString(kConfigKey, foundation::toJsonText(config));
}
}  // namespace

::krav::Status storeConfig(PreferencesStore& prefs, SecretStore& secrets, const Config& config) {
  ::krav::Status secret;
  if (config.davProps) secret = secrets.write(kDavPasswordKey, config.davProps->password);
  auto text = storeConfigText(prefs, config);
  if (!secret) return secret;
  return text;
}

::krav::Status saveAuthToken(SecretStore& secrets, const std::string& token) {
  return secrets.write(kAuthTokenKey, foundation::Secret(token));
}

::krav::Status clearAuthToken(SecretStore& secrets) { return secrets.remove(kAuthTokenKey); }

// ---- The debounced save ----

SettingsSaver::SettingsSaver(Container& c, PreferencesStore& prefs, SecretStore& secrets)
    : container_(c), prefs_(prefs), secrets_(secrets) {
  sub_ = container_.listen(configProvider, Listener<Config>([this](const std::optional<Config>& previous,
                                                                     const Config& next) {
                             if (!previous || !(*previous == next)) requestSave();
                           }));
}

SettingsSaver::~SettingsSaver() {
  if (timer_) container_.scheduler().cancelTimer(*timer_);
}

void SettingsSaver::requestSave() {
  auto& sched = container_.scheduler();
  if (timer_) sched.cancelTimer(*timer_);
  timer_ = sched.startTimer(kDelay, [this] {
    timer_.reset();
    (void)saveNow();
  });
}

::krav::Status SettingsSaver::saveNow() {
  if (timer_) {
    container_.scheduler().cancelTimer(*timer_);
    timer_.reset();
  }
  Config config = container_.read(configProvider);
  ++saves_;
  // The keyring is asked only when the password changed since the last
  // save: every call may take until its time-out.
  ::krav::Status secret;
  if (config.davProps && !(lastPassword_ && *lastPassword_ == config.davProps->password)) {
    secret = secrets_.write(kDavPasswordKey, config.davProps->password);
    if (secret) lastPassword_ = config.davProps->password;
  }
  auto text = storeConfigText(prefs_, config);
  if (!secret) return secret;
  return text;
}

}  // namespace tarvix::state
