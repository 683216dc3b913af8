// The start-up read of the settings: the current layout as it is, the old
// layout converted (with its records moved into the database), the built-in
// defaults when nothing is stored. Afterwards "config" and "version" hold
// the current layout, except after a plain current-layout read, which
// writes nothing.
#pragma once

#include "common/json_fwd.hpp"
#include "common/result.hpp"
#include "foundation/logging.hpp"
#include "foundation/settings.hpp"
#include "foundation/state.hpp"
#include "state/migration.hpp"
#include "state/secret_store.hpp"
#include "state/settings_notifiers.hpp"

#include <functional>
#include <string>

namespace tarvix::shell {

inline constexpr std::string_view kDamagedDataText = "Local data is damaged. A reset is required to fix this issue.";
inline constexpr std::string_view kLegacyPatchKey = "vorta_config";

struct SettingsLoad {
  state::PreferencesStore& prefs;
  state::SecretStore& secrets;
  foundation::AppLogger& logger;
  // The old profile files are read from, and the new files written to, the
  // home folder.
  state::LegacyMigrationOptions migration;
  // Puts the migrated records into the database in one batch.
  std::function<::krav::Status(const foundation::MigrationData&)> restore;
};

// In the object's "patchVortaConfig": an integer "mixed-port" of 7890
// becomes 26800 (true); anything else stays (false).
bool legacyMixedPortFix(boost::json::object* stored);

// The settings; fails with kDamagedDataText on a current-layout record that
// does not read, and with the error of a failed migration or restore.
krav::Result<foundation::Config> loadConfig(SettingsLoad& load);

}  // namespace tarvix::shell
