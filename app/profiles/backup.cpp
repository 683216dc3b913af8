/*
 * Packs the app's database, settings, profile files and script files into one archive and brings
 * them back from it. A backup collects names, settings and paths from the container first and
 * leaves the writing to a worker. A restore unpacks and checks on a worker, commits the records,
 * moves the staged files into the home folder, and then, back in the coroutine, deletes the
 * restore folder, asks for unreadable profiles again and sets the settings. That order matters,
 * because each step relies on the one before having succeeded. The two file actions run inside
 * `guarded`, which turns their errors into a log line and a dialog.
 */
#include "profiles/backup.hpp"

#include "core/coro.hpp"
#include "core/services.hpp"
#include "foundation/datetime.hpp"
#include "foundation/json.hpp"
#include "foundation/logging.hpp"
#include "foundation/paths.hpp"
#include "l10n/l10n.hpp"
#include "l10n/l10n_delegate.hpp"
#include "profiles/data_codec.hpp"
#include "profiles/profiles.hpp"
#include "profiles/worker.hpp"
#include "state/families.hpp"
#include "state/migration.hpp"
#include "state/rule_notifiers.hpp"
#include "state/settings_notifiers.hpp"

#include <SQLiteCpp/SQLiteCpp.h>
#include <boost/json.hpp>
#include <sqlite3.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <future>

namespace tarvix::profiles {

namespace fs = std::filesystem;
namespace bj = boost::json;
namespace f = foundation;

namespace {

std::string uiText(const QString& s) { return s.toStdString(); }

// Binary mode keeps the bytes as they are; text mode on Windows would change line ends.
krav::Result<std::string> readWhole(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  if (!in) return krav::Error::New("read " + p.string() + ": cannot open");
  return std::string((std::istreambuf_iterator<char>(in)), {});
}

// What the checks of a restore found, before anything is written.
struct PreparedRestore {
  BackupContents contents;
  // Set when settings were asked for and the archive has a settings map; without it restoreBackup
  // leaves all settings alone.
  std::optional<f::Config> config;
  // Tells an archive with a "davProps" object from one without, so that the current DAV settings
  // stay when the archive has none to offer.
  bool davPropsGiven = false;
  std::optional<f::Secret> davPassword;  // the archive's own, when it has one
};

// The settings map read as the settings record; a "davProps" without
// "password" reads with the empty one (the current one is kept).
krav::Status readSettings(const bj::object& map, PreparedRestore& out) {
  // The caller passes the map held in `out.contents`, so the password is filled in on a copy and
  // that map stays as it was read.
  bj::object copy = map;
  if (auto it = copy.find("davProps"); it != copy.end() && it->value().is_object()) {
    out.davPropsGiven = true;
    auto& dav = it->value().as_object();
    // An empty password, or one that is not a text, counts as missing: `davPassword` stays unset
    // and the field becomes "". Archives from buildBackupArchive go this way, since it erases the
    // password.
    if (auto pw = dav.find("password"); pw != dav.end() && pw->value().is_string() && !pw->value().as_string().empty())
      out.davPassword = f::Secret(std::string(pw->value().as_string()));
    else dav["password"] = "";
  }
  auto config = f::fromJson<f::Config>(bj::value(std::move(copy)));
  if (!config) return config.error();
  out.config = std::move(*config);
  return {};
}

// Plain strings, so the worker's job can hold its own copy: the archive to read, the folder it is
// staged in, and the folder the files end up in.
struct RestorePlace {
  std::string zip, restoreDir, home;
};

// Stages the archive below `restoreDir` and reads everything the commit needs, touching neither
// the app's database nor its settings. Any error ends it before the commit, and restoreBackup then
// clears the folder.
krav::Result<PreparedRestore> prepareRestore(const RestorePlace& at, const ArchiveLimits& limits,
                                             const LegacyMigration& migrate, bool withSettings) {
  std::error_code ec;
  const fs::path root(at.restoreDir);
  // A folder left by an earlier run (or planted) is never trusted.
  fs::remove_all(root, ec);
  fs::create_directories(root, ec);
  if (ec) return krav::Error::New("create " + root.string() + ": " + ec.message());
  fs::permissions(root, fs::perms::owner_all, ec);
  auto unpacked = unpackArchive(at.zip, root, limits);
  if (!unpacked) return unpacked.error();
  const auto configPath = root / "config.json";
  if (!fs::is_regular_file(configPath, ec)) return krav::Error::New(uiText(l10n::appL10n().invalidBackupFile()));
  auto text = readWhole(configPath);
  if (!text) return text.error();
  auto parsed = f::parseJson(*text);
  if (!parsed) return krav::Error::New("config.json: " + parsed.error().Message());
  if (!parsed->is_object()) return krav::Error::New(uiText(l10n::appL10n().invalidBackupFile()));
  bj::object map = std::move(parsed->as_object());

  PreparedRestore out;
  const auto version = map.find("version");
  // No "version" or the number 0 means the old layout; {"version":1} is the current one. A
  // "version" that is not a number also counts as current.
  const bool legacy = version == map.end() || (version->value().is_number() && f::json::numberAsInt(version->value()) == 0);
  if (legacy) {
    if (!migrate) return krav::Error::New("this build cannot restore backups of the old settings layout");
    // Written into the restore folder, so its files are staged like the rest.
    auto migrated = migrate(std::move(map), at.restoreDir, at.restoreDir);
    if (!migrated) return migrated.error();
    out.contents = std::move(*migrated);
  } else {
    out.contents.configMap = map;
    const auto dbPath = root / "database.sqlite";
    // An archive without database.sqlite is accepted: the records stay empty and the settings can
    // still be restored.
    if (fs::is_regular_file(dbPath, ec)) {
      auto records = readArchiveDatabase(dbPath.string());
      if (!records) return records.error();
      out.contents.records = std::move(*records);
    }
  }
  // Reading the settings here lets a bad settings map fail the restore before anything is
  // committed. A profiles-only restore skips this, so such a map cannot stop it, though
  // config.json must still be a JSON object.
  if (withSettings && out.contents.configMap)
    if (auto st = readSettings(*out.contents.configMap, out); !st) return st.error();
  return out;
}

// After the commit: the staged files of the restored records into the home.
krav::Status moveStagedFiles(const RestorePlace& at, const database::RestoreRecords& records) {
  const fs::path root(at.restoreDir), home(at.home);
  std::error_code ec;
  // Names come from the record ids, so profile 12 moves profiles/12.yaml. Other files of the
  // archive stay behind and go with the restore folder.
  auto move = [&](const std::string& folder, const std::string& name) -> krav::Status {
    const auto from = root / folder / name;
    // symlink_status does not follow links, so a link in the archive is passed over and not moved.
    // A record without a staged file is no error either.
    if (!fs::is_regular_file(fs::symlink_status(from, ec))) return {};
    const auto to = home / folder / name;
    fs::create_directories(to.parent_path(), ec);
    // Replaces a file of the same name. The call also resets `ec`, so a folder that could not be
    // made shows up as a failed rename.
    fs::rename(from, to, ec);
    if (ec) return krav::Error::New("move " + from.string() + " to " + to.string() + ": " + ec.message());
    return {};
  };
  for (const auto& p : records.profiles)
    if (auto st = move("profiles", std::to_string(p.id) + ".yaml"); !st) return st;
  for (const auto& sc : records.scripts)
    if (auto st = move("scripts", std::to_string(sc.id) + ".js"); !st) return st;
  return {};
}

// Takes the profile by value: the coroutine is detached and may still run when the caller's
// profile is gone. `profiles` and `logger` are references and must outlive it.
QCoro::Task<void> redownloadProfile(Profiles& profiles, f::AppLogger& logger, f::Profile p) {
  auto updated = profiles.updateProfile(p);
  auto st = co_await std::move(updated);
  if (!st) logger.warn("restore: profile " + std::to_string(p.id) + " not downloaded: " + st.error().Message());
}

}  // namespace

std::function<std::int64_t()> storedVersionReader(state::PreferencesStore& prefs) {
  // The store is read at each call, not when the reader is made, so `prefs` must live as long as
  // the returned function.
  return [&prefs] { return std::max(state::readStoredVersion(prefs), state::kCurrentLayoutVersion); };
}

LegacyMigration legacyMigrationFromState() {
  return [](bj::object document, std::string source, std::string destination) -> krav::Result<BackupContents> {
    const state::LegacyMigrationOptions options{.sourceDir = std::move(source), .destinationDir = std::move(destination)};
    auto data = state::migrateLegacyConfig(document, options);
    if (!data) return data.error();
    BackupContents out;
    // Without a map `configMap` stays unset, which prepareRestore takes as no settings to read.
    if (data->configMap) {
      bj::object map;
      for (const auto& [k, v] : *data->configMap) map[k] = v.value();
      out.configMap = std::move(map);
    }
    out.records = database::RestoreRecords{.profiles = std::move(data->profiles),
                                           .scripts = std::move(data->scripts),
                                           .rules = std::move(data->rules),
                                           .links = std::move(data->links)};
    return out;
  };
}

// The returned function keeps references to both arguments, which must outlive it and each
// download it starts.
std::function<void(const f::Profile&)> redownloadThrough(Profiles& profiles, f::AppLogger& logger) {
  return [&profiles, &logger](const f::Profile& p) {
    core::detach(redownloadProfile(profiles, logger, p));
  };
}

std::string backupFileName(const f::DateTime& now) { return "Tessarvind_backup_" + f::formatDate(now) + ".zip"; }

// A missing source passes and leaves the target as it was. An existing target is replaced, and a
// folder that could not be made is reported as a failed copy.
krav::Status copyFileIfPresent(const std::string& from, const std::string& to) {
  std::error_code ec;
  if (!fs::exists(from, ec)) return {};
  fs::create_directories(fs::path(to).parent_path(), ec);
  fs::copy_file(from, to, fs::copy_options::overwrite_existing, ec);
  if (ec) return krav::Error::New("copy " + from + " to " + to + ": " + ec.message());
  fs::permissions(to, fs::perms::owner_read | fs::perms::owner_write, ec);
  return {};
}

// Reads the records in one go: the first failed check or bad row drops everything read so far, so
// the caller does not commit half an archive.
krav::Result<database::RestoreRecords> readArchiveDatabase(const std::string& path) {
  try {
    SQLite::Database db(path, SQLite::OPEN_READONLY);
    sqlite3* h = db.getHandle();
    // The archive's schema is not ours: no functions or views run from it.
    sqlite3_db_config(h, SQLITE_DBCONFIG_TRUSTED_SCHEMA, 0, nullptr);
    // Both settings come before integrity_check, the first query to work through the archive's own
    // schema.
    sqlite3_db_config(h, SQLITE_DBCONFIG_DEFENSIVE, 1, nullptr);
    db.exec("PRAGMA trusted_schema = OFF");
    // A sound database answers with the single row "ok"; otherwise the first row describes a
    // problem and goes into the error.
    std::string check = db.execAndGet("PRAGMA integrity_check").getString();
    if (check != "ok") return krav::Error::New("the backup's database is damaged: " + check);
    int version = db.execAndGet("PRAGMA user_version").getInt();
    // The version must match exactly. Older databases are not upgraded here, and the reads below
    // count on the present columns.
    if (version != database::kSchemaVersion)
      return krav::Error::New("the backup's database has schema version " + std::to_string(version) + ", not " +
                              std::to_string(database::kSchemaVersion));
    // Only real tables are read, never a view standing in for one.
    for (auto t : {database::Table::profiles, database::Table::scripts, database::Table::rules,
                   database::Table::profileRuleMapping}) {
      SQLite::Statement st(db, "SELECT count(*) FROM sqlite_schema WHERE type = 'table' AND name = ?");
      st.bind(1, std::string(database::tableName(t)));
      if (!st.executeStep() || st.getColumn(0).getInt() != 1)
        return krav::Error::New("the backup's database has no table " + std::string(database::tableName(t)));
    }
    // Profiles and scripts go through the app's own queries on this read-only connection; rules
    // and links are read by hand below.
    database::Session session(db);
    database::RestoreRecords out;
    auto profiles = database::ProfilesDao::selectAllProfiles().run(session);
    if (!profiles) return profiles.error();
    out.profiles = std::move(*profiles);
    auto scripts = database::ScriptsDao::selectAllScripts().run(session);
    if (!scripts) return scripts.error();
    out.scripts = std::move(*scripts);
    SQLite::Statement rules(db, "SELECT \"id\", \"value\" FROM \"rules\"");
    while (rules.executeStep())
      out.rules.push_back(f::Rule{.id = rules.getColumn(0).getInt64(), .value = rules.getColumn(1).getString()});
    SQLite::Statement links(db, "SELECT \"profile_id\", \"rule_id\", \"scene\", \"order\" FROM \"profile_rule_mapping\"");
    while (links.executeStep()) {
      f::ProfileRuleLink l;
      // A NULL column leaves the member at its default, so a link without a profile, scene or
      // order stays that way.
      if (!links.getColumn(0).isNull()) l.profileId = links.getColumn(0).getInt64();
      l.ruleId = links.getColumn(1).getInt64();
      if (!links.getColumn(2).isNull()) {
        auto scene = f::enumFromName<f::RuleScene>(links.getColumn(2).getString());
        // An unknown scene name fails the whole read; dropping the link would lose it without a
        // word.
        if (!scene) return krav::Error::New("the backup's database has an unknown rule scene");
        l.scene = *scene;
      }
      if (!links.getColumn(3).isNull()) l.order = links.getColumn(3).getString();
      out.links.push_back(std::move(l));
    }
    return out;
  } catch (const std::exception& e) {
    // SQLiteCpp reports errors by throwing; here they become an ordinary error result for the
    // restore.
    return krav::Error::New(std::string("read the backup's database: ") + e.what());
  }
}

krav::Result<std::string> Backups::backupZipPath() {
  auto home = s_.paths.homeDirPath();
  if (!home) return home.error();
  return (fs::path(*home) / "backup.zip").string();
}

krav::Result<std::string> Backups::restoreDirPath() {
  auto home = s_.paths.homeDirPath();
  if (!home) return home.error();
  return (fs::path(*home) / "restore").string();
}

QCoro::Task<krav::Result<std::string>> Backups::buildBackupArchive() {
  BackupSources sources;
  // Builds the same names moveStagedFiles looks for later, such as 12.yaml for profile 12. The two
  // must change together.
  for (const auto& p : s_.container.read(state::profilesProvider))
    sources.keptProfileFiles.insert(std::to_string(p.id) + ".yaml");
  // The scripts once loaded.
  core::Completion<state::AsyncValue<std::vector<f::Script>>> loaded;
  // `sub` is held until the scripts have arrived and let go right after the await. The callback
  // completes a copy of `loaded`, which shares its state with the one awaited here.
  auto sub = state::whenReady<std::vector<f::Script>>(
      s_.container, state::scriptsProvider,
      [loaded](const state::AsyncValue<std::vector<f::Script>>& v) mutable { loaded.complete(v); });
  auto scripts = co_await loaded;
  sub = {};
  // Scripts that failed to load end the backup, as an archive made without them would look
  // complete.
  if (!scripts.hasData()) co_return krav::Error::New(scripts.error);
  for (const auto& sc : *scripts.value) sources.keptScriptFiles.insert(std::to_string(sc.id) + ".js");

  bj::value json = f::toJson(s_.container.read(state::configProvider));
  bj::object& map = json.as_object();
  // The DAV password stays out of the archive; a restore then keeps the one in use on the device.
  if (auto it = map.find("davProps"); it != map.end() && it->value().is_object())
    it->value().as_object().erase("password");
  // prepareRestore chooses the layout by this number; 0 would send the archive through the
  // old-layout migration.
  map["version"] = s_.readStoredVersion ? s_.readStoredVersion() : 1;

  auto db = s_.paths.databasePath();
  auto profiles = s_.paths.profilesDirPath();
  auto scriptsDir = s_.paths.scriptsDirPath();
  auto archive = s_.paths.tempFilePath();
  auto dbCopy = s_.paths.tempFilePath();
  for (auto* r : {&db, &profiles, &scriptsDir, &archive, &dbCopy})
    if (!*r) co_return r->error();
  sources.databasePath = *db;
  sources.profilesDir = *profiles;
  sources.scriptsDir = *scriptsDir;
  // The job captures copies of paths, names and the finished settings text, so it does not reach
  // into the container or this object from the worker.
  std::function<krav::Result<std::string>()> job = [sources, text = f::jsonText(json), out = *archive,
                                                    copy = *dbCopy + ".sqlite"]() -> krav::Result<std::string> {
    std::error_code ec;
    fs::create_directories(fs::path(out).parent_path(), ec);
    if (auto st = writeBackupArchive(sources, text, out, copy); !st) return st.error();
    return out;
  };
  auto task = onWorker<krav::Result<std::string>>(s_.container.scheduler(), std::move(job));
  auto written = co_await std::move(task);
  co_return written;
}

QCoro::Task<krav::Status> Backups::restoreBackup(RestoreOption option) {
  // Read before the job starts, so the worker gets a plain bool and the strategy cannot change
  // midway.
  const bool replace = s_.container.read(state::appSettingProvider).restoreStrategy == f::RestoreStrategy::override;
  auto zip = backupZipPath();
  auto dir = restoreDirPath();
  auto home = s_.paths.homeDirPath();
  for (auto* r : {&zip, &dir, &home})
    if (!*r) co_return r->error();
  const RestorePlace at{*zip, *dir, *home};
  // `onlyProfiles` leaves out just the settings; scripts, rules and links are restored with the
  // profiles in both cases.
  const bool withSettings = option != RestoreOption::onlyProfiles;

  // Off this thread: unpack and check everything, commit the records, move
  // the staged files in. Nothing outside the restore folder changes before
  // the commit; a failed commit changes nothing.
  std::function<krav::Result<PreparedRestore>()> job = [at, limits = s_.limits, migrate = s_.migrateLegacyConfig,
                                                        withSettings, replace,
                                                        db = &s_.database]() -> krav::Result<PreparedRestore> {
    auto prepared = prepareRestore(at, limits, migrate, withSettings);
    if (!prepared) return prepared.error();
    std::error_code ec;
    // moveStagedFiles passes over missing files, so with the folder gone the records would be
    // committed without their files.
    if (!fs::is_directory(at.restoreDir, ec)) return krav::Error::New(uiText(l10n::appL10n().restoreException()));
    // Blocks the worker until the commit has ended, so no file reaches the home folder for records
    // that were refused.
    auto committed = db->restoreDatabase(prepared->contents.records, replace).get();
    if (!committed) return committed.error();
    // The records are already committed here; an error ends the restore before the settings are
    // set and does not take the records back.
    if (auto st = moveStagedFiles(at, prepared->contents.records); !st) return st.error();
    return prepared;
  };
  auto task = onWorker<krav::Result<PreparedRestore>>(s_.container.scheduler(), std::move(job));
  auto prepared = co_await std::move(task);
  std::error_code ec;
  // Stands before the error check so that the folder goes after a failure too.
  fs::remove_all(at.restoreDir, ec);
  if (!prepared) co_return prepared.error();

  // URL profiles whose files this device cannot read (another device's
  // key) are fetched again.
  if (s_.codec) {
    for (const auto& p : prepared->contents.records.profiles) {
      // A profile without a URL has nowhere to be fetched from, so its file is kept even if it
      // cannot be read.
      if (p.url.empty()) continue;
      const auto file = fs::path(at.home) / "profiles" / (std::to_string(p.id) + ".yaml");
      // Missing files are passed over as well; only a file that exists and cannot be read is
      // removed and asked for again.
      if (!fs::is_regular_file(file, ec) || s_.codec->canReadProfileFile(file.string())) continue;
      fs::remove(file, ec);
      s_.logger.info("restore: profile " + std::to_string(p.id) + " is downloaded again");
      if (s_.redownload) s_.redownload(p);
    }
  }

  if (withSettings && prepared->config) {
    const f::Config& c = *prepared->config;
    auto& c2 = s_.container;
    c2.notifier(state::patchVortaConfigProvider).setState(c.patchVortaConfig);
    c2.notifier(state::appSettingProvider).setState(c.appSettingProps);
    c2.notifier(state::currentProfileIdProvider).setState(c.currentProfileId);
    // Both are needed: the archive held a "davProps" object, and it was read into a value.
    if (prepared->davPropsGiven && c.davProps) {
      f::DAVProps dav = *c.davProps;
      // Read before setState below replaces it, because its password may be carried over: the
      // archive's own comes first, then the current one, then an empty one.
      const auto current = c2.read(state::davSettingProvider);
      if (prepared->davPassword) dav.password = *prepared->davPassword;
      else dav.password = current ? current->password : f::Secret();
      c2.notifier(state::davSettingProvider).setState(std::optional<f::DAVProps>(dav));
    }
    c2.notifier(state::themeSettingProvider).setState(c.themeProps);
    c2.notifier(state::windowSettingProvider).setState(c.windowProps);
    c2.notifier(state::vpnSettingProvider).setState(c.vpnProps);
    c2.notifier(state::proxiesStyleSettingProvider).setState(c.proxiesStyleProps);
    c2.notifier(state::overrideDnsProvider).setState(c.overrideDns);
    c2.notifier(state::networkSettingProvider).setState(c.networkProps);
    c2.notifier(state::hotKeyActionsProvider).setState(c.hotKeyActions);
  }
  co_return krav::Status{};
}

QCoro::Task<std::optional<bool>> Backups::guarded(core::Notices& notices, std::string title,
                                                  std::function<QCoro::Task<krav::Result<bool>>()> body) {
  auto& loading = s_.container.notifier(state::loadingProvider(f::LoadingTag::backup_restore));
  loading.startLoading();
  // `body` is a parameter and so lives in this coroutine's frame. Its captures must last until the
  // task has finished, which the await below ensures.
  auto task = body();
  auto result = co_await std::move(task);
  // Comes before the result is looked at, so the loading flag goes off after a failure as well.
  // The notifier is looked up again after the wait, not kept from before it.
  s_.container.notifier(state::loadingProvider(f::LoadingTag::backup_restore)).stopLoading();
  if (!result) {
    s_.logger.warn(title + " ===> " + result.error().Message() + ", ");
    notices.showMessageDialog(title, result.error().Message());
    // nullopt means failed and already shown; false means the action ended without a success, with
    // nothing shown. Callers treat both as no success message.
    co_return std::nullopt;
  }
  co_return *result;
}

QCoro::Task<bool> Backups::backupToFile(core::Notices& notices, f::SaveDialog dialog) {
  const std::string title = uiText(l10n::appL10n().backup());
  std::function<QCoro::Task<krav::Result<bool>>()> body = [this, dialog]() -> QCoro::Task<krav::Result<bool>> {
    auto built = buildBackupArchive();
    auto path = co_await std::move(built);
    if (!path) co_return path.error();
    if (path->empty()) co_return false;
    auto saved = f::saveFileAs(backupFileName(f::DateTime::now()), *path, dialog);
    if (!saved) co_return saved.error();
    // No path from the dialog gives false, so the action ends with neither an error nor the
    // success message.
    co_return saved->has_value();
  };
  auto run = guarded(notices, title, std::move(body));
  auto ok = co_await std::move(run);
  if (!ok || !*ok) co_return false;
  notices.showMessageDialog(title, uiText(l10n::appL10n().backupSuccess()));
  co_return true;
}

QCoro::Task<bool> Backups::restoreFromFile(core::Notices& notices, std::function<std::optional<RestoreOption>()> chooseOption,
                                           f::OpenDialog dialog) {
  // Without a callback there is no choice, which ends the action just as an empty choice does.
  auto option = chooseOption ? chooseOption() : std::optional<RestoreOption>();
  if (!option) co_return false;
  auto picked = f::pickFile(dialog, false);
  // Up to here nothing runs under `guarded`, so a closed or failed file dialog ends without a
  // message or the loading flag.
  if (!picked || !*picked) co_return false;
  const std::string title = uiText(l10n::appL10n().restore());
  auto zip = backupZipPath();
  std::function<QCoro::Task<krav::Result<bool>>()> body = [this, zip, from = (*picked)->path,
                                                           opt = *option]() -> QCoro::Task<krav::Result<bool>> {
    // The path error is checked inside the body, so that `guarded` logs and shows it.
    if (!zip) co_return zip.error();
    // restoreBackup reads from backup.zip alone, so the picked file has to be copied there first.
    if (auto st = copyFileIfPresent(from, *zip); !st) co_return st.error();
    auto restored = restoreBackup(opt);
    auto st = co_await std::move(restored);
    if (!st) co_return st.error();
    co_return true;
  };
  auto run = guarded(notices, title, std::move(body));
  auto ok = co_await std::move(run);
  if (!ok || !*ok) co_return false;
  notices.showMessageDialog(title, uiText(l10n::appL10n().restoreSuccess()));
  co_return true;
}

}  // namespace tarvix::profiles
