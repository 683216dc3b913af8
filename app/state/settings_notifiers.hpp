// The app's settings in eleven state holders, the `Config` snapshot that
// gathers them, the start-up values read from storage, and the debounced
// save of that snapshot. Secrets (the WebDAV password, the panel token) go
// to the protected storage only; the preferences hold the settings' JSON,
// whose password is the empty text.
#pragma once

#include "common/result.hpp"
#include "database/database.hpp"
#include "foundation/profile.hpp"
#include "foundation/settings.hpp"
#include "state/secret_store.hpp"
#include "state/state.hpp"

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tarvix::state {

// ---- Holders whose update may decline ----

// A holder whose `updateState` keeps the state when fn gives none (the core
// patch and the WebDAV account).
template <class T, class S = T>
class DecliningHolder : public Notifier<S> {
 public:
  explicit DecliningHolder(std::function<S()> start = [] { return S{}; }) : start_(std::move(start)) {}
  S build(Ref&) override { return start_(); }
  template <class F>
  void updateState(F&& fn) {
    std::optional<T> next = fn(this->state());
    if (next) this->setState(S(std::move(*next)));
  }

 private:
  std::function<S()> start_;
};

using PatchVortaConfigNotifier = DecliningHolder<foundation::VortaConfig>;
using DavSettingNotifier = DecliningHolder<foundation::DAVProps, std::optional<foundation::DAVProps>>;

// ---- The settings holders ----

// The theme holder starts without a chosen colour.
foundation::ThemeProps defaultThemeSetting();

inline const StateProvider<foundation::AppSettingProps> appSettingProvider(
    "appSettingProvider", [] { return foundation::AppSettingProps{}; });
inline const StateProvider<foundation::NetworkProps> networkSettingProvider(
    "networkSettingProvider", [] { return foundation::NetworkProps{}; });
inline const StateProvider<foundation::VpnProps> vpnSettingProvider(
    "vpnSettingProvider", [] { return foundation::VpnProps{}; });
inline const StateProvider<foundation::ThemeProps> themeSettingProvider("themeSettingProvider",
                                                                       &defaultThemeSetting);
inline const StateProvider<foundation::ProxiesStyleProps> proxiesStyleSettingProvider(
    "proxiesStyleSettingProvider", [] { return foundation::ProxiesStyleProps{}; });
inline const StateProvider<foundation::WindowProps> windowSettingProvider(
    "windowSettingProvider", [] { return foundation::WindowProps{}; }, Lifetime::keepAlive);
inline const NotifierProvider<DavSettingNotifier> davSettingProvider("davSettingProvider");
inline const NotifierProvider<PatchVortaConfigNotifier> patchVortaConfigProvider("patchVortaConfigProvider");
inline const StateProvider<std::vector<foundation::HotKeyAction>> hotKeyActionsProvider(
    "hotKeyActionsProvider");
inline const StateProvider<bool> overrideDnsProvider("overrideDnsProvider", [] { return false; });
inline const StateProvider<std::optional<std::int64_t>> currentProfileIdProvider(
    "currentProfileIdProvider", [] { return std::optional<std::int64_t>(); });

// The snapshot of the eleven holders, as it is saved.
foundation::Config buildConfig(Ref& ref);
inline const Provider<foundation::Config> configProvider("configProvider", &buildConfig);

// The panel sign-in token; the start-up overrides give it the stored one.
inline const StateProvider<std::optional<std::string>> authTokenProvider(
    "authTokenProvider", [] { return std::optional<std::string>(); }, Lifetime::keepAlive);

// ---- The database and its profiles ----

// The database the providers read and write: the process-wide one; tests
// override it with one over a file of their own.
inline const Provider<database::AppDatabase*> appDatabaseProvider(
    "appDatabaseProvider", [](Ref&) { return &database::AppDatabase::instance(); }, Lifetime::keepAlive);

// A state that follows a watched database query: loading until the query
// delivers, then its latest result, replaced by every new one. Results are
// handed from the database worker to the interface thread through the
// container's scheduler (post), so that scheduler must accept posts from
// any thread (the Qt one does).
template <class T>
class QueryNotifier : public Notifier<AsyncValue<T>> {
 public:
  AsyncValue<T> build(Ref& ref) override {
    database::AppDatabase* db = ref.watch(appDatabaseProvider);
    // The database may still be running a delivery when the dispose
    // unwatches: the mailbox, closed under its lock, makes sure nothing is
    // posted afterwards and that a posted result finds the notifier gone.
    auto box = std::make_shared<Mailbox>();
    box->scheduler = &ref.scheduler();
    auto deliver = [this, box, db](const krav::Result<T>& r) {
      auto result = std::make_shared<krav::Result<T>>(r);
      const std::uint64_t seen = db->writesSeen();
      std::lock_guard lock(box->mu);
      if (!box->open) return;
      box->scheduler->post([this, box, db, result, seen] {
        if (!box->isOpen()) return;
        // A write issued here since (its outcome perhaps shown already)
        // is not in this result: ask again behind it instead of showing
        // the older rows for a while.
        if (db->writesIssued() > seen) {
          db->rerun(box->id);
          return;
        }
        if (*result) received(**result);
        else this->setState(AsyncValue<T>::failure(result->error().Message()));
      });
    };
    auto id = db->watch(query(), std::function<void(const krav::Result<T>&)>(deliver));
    box->id = id;  // the deliveries that read it run later, on this thread
    ref.onDispose([db, id, box] {
      {
        std::lock_guard lock(box->mu);
        box->open = false;
      }
      db->unwatch(id);
    });
    return AsyncValue<T>::loading();
  }

 protected:
  virtual database::Query<T> query() = 0;
  // A new result of the query.
  virtual void received(const T& value) { this->setState(AsyncValue<T>::data(value)); }

 private:
  struct Mailbox {
    std::mutex mu;
    Scheduler* scheduler = nullptr;
    database::AppDatabase::WatchId id = 0;
    bool open = true;
    bool isOpen() {
      std::lock_guard lock(mu);
      return open;
    }
  };
};

class ProfilesStream final : public QueryNotifier<std::vector<foundation::Profile>> {
 protected:
  database::Query<std::vector<foundation::Profile>> query() override;
};
inline const NotifierProvider<ProfilesStream> profilesStreamProvider("profilesStreamProvider");

// The stream's latest list; empty until it has one.
class ProfilesNotifier final : public Notifier<std::vector<foundation::Profile>> {
 public:
  std::vector<foundation::Profile> build(Ref& ref) override;
};
inline const NotifierProvider<ProfilesNotifier> profilesProvider(
    "profilesProvider", [] { return std::make_unique<ProfilesNotifier>(); }, Lifetime::keepAlive,
    &elementEquals<std::vector<foundation::Profile>>);

// ---- Storage of the settings ----

// The platform's key-value store of app preferences: texts and integers.
// A store that failed to load reads none and writes nothing.
class PreferencesStore {
 public:
  virtual ~PreferencesStore() = default;
  virtual std::optional<std::string> getString(std::string_view key) = 0;
  virtual ::krav::Status setString(std::string_view key, std::string_view value) = 0;
  virtual ::krav::Status remove(std::string_view key) = 0;
  // Integers kept as texts unless the store has a type of its own for them.
  virtual std::optional<std::int64_t> getInt(std::string_view key);
  virtual ::krav::Status setInt(std::string_view key, std::int64_t value);
  virtual bool loaded() const { return true; }
  // Removes every key (Clear Data). A store that failed to load starts
  // anew as an empty one.
  virtual ::krav::Status clear() = 0;
};

// The preferences file of the home folder.
inline constexpr std::string_view kPreferencesFileName = "shared_preferences.json";

// Preferences in one JSON object in a file: texts as JSON strings, integers
// as JSON numbers. Read once when made; each change rewrites the file
// through a temporary file and a rename. A file that is not a JSON object
// is a store that failed to load (reads none, writes fail, the file stays).
class FilePreferences final : public PreferencesStore {
 public:
  explicit FilePreferences(std::string path);
  ~FilePreferences() override;
  std::optional<std::string> getString(std::string_view key) override;
  ::krav::Status setString(std::string_view key, std::string_view value) override;
  ::krav::Status remove(std::string_view key) override;
  std::optional<std::int64_t> getInt(std::string_view key) override;
  ::krav::Status setInt(std::string_view key, std::int64_t value) override;
  bool loaded() const override { return loaded_; }
  ::krav::Status clear() override;
  const std::string& path() const { return path_; }

 private:
  struct Values;
  ::krav::Status persist();

  std::string path_;
  bool loaded_ = true;
  std::mutex mu_;
  std::unique_ptr<Values> values_;
};

class MemoryPreferences final : public PreferencesStore {
 public:
  std::optional<std::string> getString(std::string_view key) override;
  ::krav::Status setString(std::string_view key, std::string_view value) override;
  ::krav::Status remove(std::string_view key) override;
  ::krav::Status clear() override;

 private:
  std::map<std::string, std::string, std::less<>> values_;
};

inline constexpr std::string_view kConfigKey = "config";
// The layout of the stored settings: 1 is the current one, absent or 0 the
// old one (converted by migrateLegacyConfig, state/migration.hpp).
inline constexpr std::string_view kVersionKey = "version";
inline constexpr std::int64_t kCurrentLayoutVersion = 1;

// The stored layout version; 0 when absent.
std::int64_t readStoredVersion(PreferencesStore& prefs);

// What the start-up reads: the settings with the WebDAV password filled
// from the protected storage, and the panel token.
struct StoredSettings {
  foundation::Config config;
  std::optional<std::string> authToken;
};

// The defaults when nothing is stored; a stored text that does not read as
// a `Config` fails with "Local data is damaged. A reset is required to fix
// this issue.". A panel token or WebDAV password found in the clear moves
// into the protected storage. A protected storage that does not answer
// leaves the secrets empty.
krav::Result<StoredSettings> readStoredSettings(PreferencesStore& prefs, SecretStore& secrets);
// The secret half of that read, over settings read already (the start-up's
// migrating load).
StoredSettings withStoredSecrets(foundation::Config config, PreferencesStore& prefs, SecretStore& secrets);

// The start-up overrides: the eleven holders yield the stored settings, the
// panel token holder the stored token.
std::vector<Override> settingsOverrides(const StoredSettings& stored);

// Stores a snapshot: the WebDAV password into the protected storage (when
// there is an account), then the JSON text under "config".
::krav::Status storeConfig(PreferencesStore& prefs, SecretStore& secrets, const foundation::Config& config);

// The panel token, kept in the protected storage.
::krav::Status saveAuthToken(SecretStore& secrets, const std::string& token);
::krav::Status clearAuthToken(SecretStore& secrets);

// Saves the snapshot 600 ms after the last of a burst of changes, with the
// value it has then. Listens to `configProvider` for as long as it lives,
// which also keeps the eleven holders alive.
class SettingsSaver {
 public:
  static constexpr std::chrono::milliseconds kDelay{600};

  SettingsSaver(Container& c, PreferencesStore& prefs, SecretStore& secrets);
  ~SettingsSaver();
  SettingsSaver(const SettingsSaver&) = delete;
  SettingsSaver& operator=(const SettingsSaver&) = delete;

  // The debounced save (a change, minimising the window).
  void requestSave();
  // Saves now and drops a pending save (closing the window).
  ::krav::Status saveNow();
  bool pending() const { return timer_.has_value(); }
  std::size_t saves() const { return saves_; }

 private:
  Container& container_;
  PreferencesStore& prefs_;
  SecretStore& secrets_;
  ProviderSubscription sub_;
  std::optional<Scheduler::TimerId> timer_;
  std::optional<foundation::Secret> lastPassword_;
  std::size_t saves_ = 0;
};

}  // namespace tarvix::state
