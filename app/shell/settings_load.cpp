/*
 * Turns the stored preference text into a Config. A current-version record that reads is returned
 * at once. Anything else passes through a MigrationData: version 0 is converted by
 * migrateLegacyConfig, other versions are copied over unchanged, and no record leaves it empty,
 * which gives the defaults. That path then stores the config, waits for the database restore,
 * writes the version and last of all removes the old patch.
 */
#include "shell/settings_load.hpp"

#include "foundation/json.hpp"

#include <boost/json.hpp>

#include <future>
#include <optional>

namespace tarvix::shell {

namespace bj = boost::json;
using foundation::Config;

// A null pointer stands for "no record", so the caller can pass its optional without a check of
// its own.
bool legacyMixedPortFix(bj::object* stored) {
  if (!stored) return false;
  bj::value* patch = stored->if_contains("patchVortaConfig");
  if (!patch || !patch->is_object()) return false;
  bj::value* port = patch->get_object().if_contains("mixed-port");
  if (!port) return false;
  // Boost.JSON has two integer kinds, and each must be tested before its getter is used. The
  // string "7890" and the double 7890.0 do not match and stay.
  bool is7890 = (port->is_int64() && port->get_int64() == 7890) || (port->is_uint64() && port->get_uint64() == 7890);
  if (!is7890) return false;
  *port = 26800;
  return true;
}

namespace {
// The JSON object under the key; none when absent or not an object.
std::optional<bj::object> readObject(state::PreferencesStore& prefs, std::string_view key) {
  auto text = prefs.getString(key);
  if (!text) return std::nullopt;
  boost::system::error_code ec;
  bj::value v = bj::parse(*text, ec);
  // The error code overload keeps malformed text from throwing; it gives none, just like a missing
  // key or a JSON array.
  if (ec || !v.is_object()) return std::nullopt;
  return std::move(v.get_object());
}

krav::Result<Config> configOf(const std::optional<bj::object>& stored) {
  if (!stored) return Config{};
  return foundation::fromJson<Config>(bj::value(*stored));
}
}  // namespace

krav::Result<Config> loadConfig(SettingsLoad& load) {
  std::int64_t version = state::readStoredVersion(load.prefs);
  std::optional<bj::object> stored = readObject(load.prefs, state::kConfigKey);
  // Changes only the copy in memory. On the current-version path nothing is written back, so the
  // change is made again at each start until the record is next stored.
  if (legacyMixedPortFix(stored ? &*stored : nullptr)) load.logger.info("[config] legacy mixed port migrated to 26800");

  if (version == state::kCurrentLayoutVersion) {
    auto config = configOf(stored);
    if (config) return config;
    // Only the old layout has "proxiesStyle": such a record is old data
    // stored under the new version.
    if (!stored || !stored->contains("proxiesStyle")) return krav::errorf("{}", kDamagedDataText);
    version = 0;
  }

  foundation::MigrationData data;
  bool legacyPatchRead = false;
  if (version == 0 && stored) {
    if (auto patch = readObject(load.prefs, kLegacyPatchKey)) {
      (*stored)["patchVortaConfig"] = std::move(*patch);
      legacyPatchRead = true;
      // The patch from its own key has just replaced the one inside the record, which the first
      // call had looked at, so the port must be checked again.
      if (legacyMixedPortFix(&*stored)) load.logger.info("[config] legacy mixed port migrated to 26800 (v0)");
    }
    // A failed conversion returns here, before the settings or the version are written.
    auto migrated = state::migrateLegacyConfig(*stored, load.migration);
    if (!migrated) return migrated.error();
    data = std::move(*migrated);
  } else if (stored) {
    // No conversion for a version that is neither 0 nor current: the entries are only copied, so
    // that both branches meet in the one parse below.
    foundation::OrderedMap<std::string, foundation::Json> map;
    for (const auto& [k, v] : *stored) map.set(std::string(k), foundation::Json(v));
    data.configMap = std::move(map);
  }

  // What was migrated becomes the settings record.
  Config config;
  if (data.configMap) {
    bj::object o;
    for (const auto& [k, v] : *data.configMap) o[k] = v.value();
    auto read = foundation::fromJson<Config>(bj::value(std::move(o)));
    if (!read) return krav::errorf("{}", kDamagedDataText);
    config = std::move(*read);
  }
  bool hasRecords = !data.rules.empty() || !data.scripts.empty() || !data.profiles.empty() || !data.links.empty();
  // The restore runs on its own thread while the settings are saved on this one. It uses data and
  // load by reference, so it has to finish before this function returns.
  std::future<::krav::Status> restored;
  if (hasRecords && load.restore)
    restored = std::async(std::launch::async, [&] { return load.restore(data); });
  ::krav::Status saved = state::storeConfig(load.prefs, load.secrets, config);
  // A failed restore ends the load before the version is written, so the data is not marked as the
  // current layout.
  if (restored.valid())
    if (auto st = restored.get(); !st) return st.error();
  // A failed save is only logged, and only when the preferences had loaded; the start goes on with
  // the config in memory.
  if (!saved && load.prefs.loaded()) load.logger.warn("[config] save failed: " + saved.error().Message());

  ::krav::Status marked = load.prefs.setInt(state::kVersionKey, state::kCurrentLayoutVersion);
  if (!marked && load.prefs.loaded()) load.logger.warn("[config] version not stored: " + marked.error().Message());
  // The old patch goes only once its replacement is stored: a failed start
  // in between would otherwise lose it.
  if (legacyPatchRead && saved && marked) (void)load.prefs.remove(kLegacyPatchKey);
  return config;
}

}  // namespace tarvix::shell
