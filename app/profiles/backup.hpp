// Backup and restore of everything the app holds: the archive built from
// the database, the settings and the kept profile and script files, and the
// restore that checks the whole archive before it writes anything, commits
// the records in one batch and only then moves the staged files in.
#pragma once

#include "common/result.hpp"
#include "database/database.hpp"
#include "foundation/helpers.hpp"
#include "foundation/settings.hpp"
#include "profiles/backup_archive.hpp"

#include <boost/json/object.hpp>
#include <qcoro/qcorotask.h>

#include <functional>
#include <optional>
#include <string>

namespace tarvix::foundation {
class AppPaths;
class AppLogger;
class DateTime;
}  // namespace tarvix::foundation
namespace tarvix::state {
class Container;
class PreferencesStore;
}  // namespace tarvix::state
namespace tarvix::core {
class Notices;
}

namespace tarvix::profiles {

class DataCodec;

enum class RestoreOption { all, onlyProfiles };

// What a backup yields: the settings map (none: settings untouched) and
// the records.
struct BackupContents {
  std::optional<boost::json::object> configMap;
  database::RestoreRecords records;
};

// The settings migration of an old-layout document: files read from
// `source`, written below `destination`.
using LegacyMigration = std::function<krav::Result<BackupContents>(boost::json::object document, std::string source,
                                                                   std::string destination)>;

// The hooks below filled from the real parts.
// The stored layout version, never below the current one: the archive is
// always written from the current settings, and one marked old (a cleared
// or unreadable store reads 0) would restore as old layout, its database
// unread.
std::function<std::int64_t()> storedVersionReader(state::PreferencesStore& prefs);
// The settings migration of the state area: the converted document as the
// settings map, with the records it held.
LegacyMigration legacyMigrationFromState();

class Profiles;
// Downloads a restored profile again through the profiles' update, not
// waited for; a failure is logged.
std::function<void(const foundation::Profile&)> redownloadThrough(Profiles& profiles, foundation::AppLogger& logger);

// "Tessarvind_backup_2026-12-16.zip".
std::string backupFileName(const foundation::DateTime& now);

// Copies `from` over `to` (folders made) when `from` exists.
krav::Status copyFileIfPresent(const std::string& from, const std::string& to);

// Reads an archive's database: opened read-only with trusted_schema off,
// integrity_check passed, the app's schema version, then every row.
krav::Result<database::RestoreRecords> readArchiveDatabase(const std::string& path);

struct BackupServices {
  state::Container& container;
  foundation::AppPaths& paths;
  database::AppDatabase& database;
  foundation::AppLogger& logger;
  // Checks restored URL profiles' files; none: not checked.
  DataCodec* codec = nullptr;
  // The stored settings layout version; none: the current layout (1).
  std::function<std::int64_t()> readStoredVersion;
  // none: old-layout archives fail.
  LegacyMigration migrateLegacyConfig;
  // A restored URL profile whose file this device cannot read (removed).
  std::function<void(const foundation::Profile&)> redownload;
  ArchiveLimits limits;
};

class Backups {
 public:
  explicit Backups(BackupServices services) : s_(std::move(services)) {}

  // <home>/backup.zip and <home>/restore.
  krav::Result<std::string> backupZipPath();
  krav::Result<std::string> restoreDirPath();

  // A new archive in the temporary folder; its path.
  QCoro::Task<krav::Result<std::string>> buildBackupArchive();
  // Restores backup.zip; the restore folder is gone afterwards in any case.
  QCoro::Task<krav::Status> restoreBackup(RestoreOption option);

  // The local actions: the save dialog's copy of a new archive, and the
  // restore of a picked file. Failures are logged and shown in a message
  // dialog titled "Backup" or "Restore"; true when the success message
  // was shown.
  QCoro::Task<bool> backupToFile(core::Notices& notices, foundation::SaveDialog dialog);
  QCoro::Task<bool> restoreFromFile(core::Notices& notices, std::function<std::optional<RestoreOption>()> chooseOption,
                                    foundation::OpenDialog dialog);

  // The guard of the page's actions: the loading flag on while it runs, a
  // failure logged as "<title> ===> <error>" and shown.
  QCoro::Task<std::optional<bool>> guarded(core::Notices& notices, std::string title,
                                           std::function<QCoro::Task<krav::Result<bool>>()> body);

 private:
  BackupServices s_;
};

}  // namespace tarvix::profiles
