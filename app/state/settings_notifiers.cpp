/*
 * Moves the app's settings between their state holders and storage. At start-up the stored JSON is
 * read into a Config, the secrets are added from the protected store, and the result becomes
 * overrides for the holders. From then on buildConfig gathers the holders into one snapshot, and
 * SettingsSaver listens to it and writes it back after a quiet period. The preferences classes
 * underneath hold the text and integer values, in a JSON file or in memory.
 */
#include "state/settings_notifiers.hpp"

#include "foundation/json.hpp"

#include "foundation/helpers.hpp"

#include <boost/json.hpp>

#include <charconv>
#include <fstream>
#include <iterator>

namespace tarvix::state {

using foundation::Config;

// The colour is cleared explicitly, so the start does not depend on what ThemeProps sets by
// itself.
foundation::ThemeProps defaultThemeSetting() {
  foundation::ThemeProps t;
  t.primaryColor.reset();
  return t;
}

// Watching each holder makes a change in any of them yield a new snapshot, which is what triggers
// a save. A new setting needs a line here and one in settingsOverrides: missing here, it would be
// saved with its default; missing there, it would start with its default and the next save would
// store that.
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
  // A stream that is still loading has no value to take, so the data check must come first.
  if (stream.hasData()) return std::move(*stream.value);
  return {};
}

// ---- Preferences ----

std::optional<std::int64_t> PreferencesStore::getInt(std::string_view key) {
  auto text = getString(key);
  if (!text) return std::nullopt;
  std::int64_t v = 0;
  auto [end, ec] = std::from_chars(text->data(), text->data() + text->size(), v);
  // The whole text must be a number: "42" gives 42, while "42x" stops at the x and gives none. An
  // empty text or one beyond 64 bits fails through the error code.
  if (ec != std::errc() || end != text->data() + text->size()) return std::nullopt;
  return v;
}

::krav::Status PreferencesStore::setInt(std::string_view key, std::int64_t value) {
  return setString(key, std::to_string(value));
}

// A stored value that does not read as an integer also counts as 0, and so as the old layout.
std::int64_t readStoredVersion(PreferencesStore& prefs) { return prefs.getInt(kVersionKey).value_or(0); }

// Defined here so that the header needs no Boost.JSON.
struct FilePreferences::Values {
  boost::json::object object;
};

FilePreferences::FilePreferences(std::string path)
    : path_(std::move(path)), values_(std::make_unique<Values>()) {
  std::ifstream in(path_, std::ios::binary);
  if (!in) return;  // no file yet: an empty store
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  boost::system::error_code ec;
  boost::json::value v = boost::json::parse(text, ec);
  // An empty file fails to parse, and "[]" parses but is no object; both end here. With loaded_
  // false the setters refuse to write, which keeps a damaged file from being replaced by an almost
  // empty one.
  if (ec || !v.is_object()) {
    loaded_ = false;
    return;
  }
  values_->object = std::move(v.get_object());
}

// Must stay in this file, since unique_ptr can destroy Values only where the type is complete.
FilePreferences::~FilePreferences() = default;

namespace {
::krav::Error notLoaded(const std::string& path) {
  return krav::errorf("preferences: the store failed to load ({})", path);
}
}  // namespace

std::optional<std::string> FilePreferences::getString(std::string_view key) {
  std::lock_guard lock(mu_);
  if (!loaded_) return std::nullopt;
  auto* v = values_->object.if_contains(key);
  // Types are not converted: a key written by setInt reads as none here, and a number kept as text
  // reads as none in getInt. MemoryPreferences differs, as its integers are texts.
  if (!v || !v->is_string()) return std::nullopt;
  return std::string(v->get_string());
}

std::optional<std::int64_t> FilePreferences::getInt(std::string_view key) {
  std::lock_guard lock(mu_);
  if (!loaded_) return std::nullopt;
  auto* v = values_->object.if_contains(key);
  if (!v) return std::nullopt;
  if (!v->is_number()) return std::nullopt;
  return foundation::json::numberAsInt(*v);
}

::krav::Status FilePreferences::setString(std::string_view key, std::string_view value) {
  std::lock_guard lock(mu_);
  if (!loaded_) return notLoaded(path_);
  values_->object[key] = boost::json::string(value);
  return persist();
}

::krav::Status FilePreferences::setInt(std::string_view key, std::int64_t value) {
  std::lock_guard lock(mu_);
  if (!loaded_) return notLoaded(path_);
  values_->object[key] = value;
  return persist();
}

::krav::Status FilePreferences::remove(std::string_view key) {
  std::lock_guard lock(mu_);
  if (!loaded_) return notLoaded(path_);
  // Removing an absent key succeeds without rewriting the file.
  if (!values_->object.erase(key)) return {};
  return persist();
}

::krav::Status FilePreferences::clear() {
  std::lock_guard lock(mu_);
  values_->object.clear();
  // Clearing is the way out of a failed load: the flag goes back to true, so persist replaces the
  // unreadable file with an empty object and later writes work again.
  loaded_ = true;
  return persist();
}

::krav::Status FilePreferences::persist() {
  // Writes the whole object, not just the changed key. Callers already hold mu_, which is not
  // recursive, so this must not lock it again.
  return foundation::writeFileCreating(path_, boost::json::serialize(values_->object));
}

// This store takes no lock, unlike FilePreferences, so its calls must not overlap between threads.
std::optional<std::string> MemoryPreferences::getString(std::string_view key) {
  auto it = values_.find(key);
  if (it == values_.end()) return std::nullopt;
  return it->second;
}

::krav::Status MemoryPreferences::clear() {
  values_.clear();
  return {};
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
  Config config;
  if (auto text = prefs.getString(kConfigKey)) {
    auto read = foundation::fromJsonText<Config>(*text);
    // Returns before the secrets are touched, and the damaged text stays stored until something
    // resets it.
    if (!read) return krav::errorf("Local data is damaged. A reset is required to fix this issue.");
    config = std::move(*read);
  }
  // Reached with a default Config too, so a stored panel token is found even when no settings were
  // ever saved.
  return withStoredSecrets(std::move(config), prefs, secrets);
}

StoredSettings withStoredSecrets(Config config, PreferencesStore& prefs, SecretStore& secrets) {
  StoredSettings out;
  out.config = std::move(config);
  // Without an account, or with a password already in the config, the keyring is not asked, which
  // spares a call that may last until its time-out.
  if (out.config.davProps && out.config.davProps->password.empty()) {
    // A keyring that does not answer leaves the password empty; the account
    // stays and the next save keeps the stored password untouched.
    if (auto stored = secrets.read(kDavPasswordKey); stored && *stored)
      out.config = foundation::withStoredDavPassword(out.config, **stored);
  }
  // Two checks in one: the first is that the read succeeded, the second that something is stored.
  // Failing either, the clear-text key is tried.
  if (auto stored = secrets.read(kAuthTokenKey); stored && *stored) {
    out.authToken = (*stored)->reveal();
  } else if (auto clear = prefs.getString(kAuthTokenKey)) {
    // An older layout kept the token in the clear: move it.
    out.authToken = *clear;
    // The clear copy goes only after the protected write has succeeded. Otherwise it stays, so the
    // token is not lost and the move is tried again at the next read.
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
  // The text is stored even when the password write failed, so one silent keyring does not cost
  // the other settings. The password's error is reported ahead of the text's.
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
                             // A snapshot equal to the previous one asks for no save; one without
                             // a predecessor does.
                             if (!previous || !(*previous == next)) requestSave();
                           }));
}

SettingsSaver::~SettingsSaver() {
  // The timer's callback holds `this`, so it must not fire after destruction. A pending save is
  // dropped here, not run; call saveNow first to keep it.
  if (timer_) container_.scheduler().cancelTimer(*timer_);
}

void SettingsSaver::requestSave() {
  auto& sched = container_.scheduler();
  // Each request restarts the wait: changes at 0, 400 and 900 ms lead to a single save at 1500 ms.
  if (timer_) sched.cancelTimer(*timer_);
  timer_ = sched.startTimer(kDelay, [this] {
    // Reset first, so that pending() turns false and saveNow does not cancel a timer that has
    // already fired.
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
  // Counts attempts, including those whose writes fail.
  ++saves_;
  // The keyring is asked only when the password changed since the last
  // save: every call may take until its time-out.
  ::krav::Status secret;
  if (config.davProps && !(lastPassword_ && *lastPassword_ == config.davProps->password)) {
    secret = secrets_.write(kDavPasswordKey, config.davProps->password);
    // Remembered only after a successful write, so a failed one is tried again at the next save
    // even if the password has not changed.
    if (secret) lastPassword_ = config.davProps->password;
  }
  auto text = storeConfigText(prefs_, config);
  if (!secret) return secret;
  return text;
}

}  // namespace tarvix::state
