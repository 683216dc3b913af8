/*
 * Exercises building, unpacking and restoring backup archives against real files, databases and
 * state containers. The first tests call archiveEntryTarget and unpackArchive directly; the others
 * place a ZIP at backupZipPath, run the restore through a Home's harness, and compare rows,
 * providers and files with the source home or with a snapshot. A home must report settled() before
 * a restore, so that its providers already agree with its rows. What h.run returns has two layers:
 * the outer one is empty when no answer came, the inner one is the operation's own result, hence
 * the checks of the form "restored && *restored".
 */
#include "profiles/tests/backup_testing.hpp"

#include <map>
#include <set>
#include <tuple>

namespace tarvix::profiles {
namespace {

using namespace backuptesting;
namespace bj = boost::json;

// Checks the path arithmetic alone: the test neither creates the root nor writes an entry.
// Backslashes count as separators, and a drive or a leading slash is dropped, so "C:\\win\\x"
// lands at win/x under the root.
TEST(BackupArchive, EntryNamesStayInsideTheRestoreFolder) {
  const fs::path root = "/r/restore";
  struct Case {
    const char* name;
    // Holds the full path expected under the root, or nothing when the name has to be refused.
    // Climbing is judged on the whole name: "a/../b" goes down, up and down again and stays
    // inside, while "a/../../x" ends one level above. "a/.." is refused too, because it comes out
    // as the root itself and names no file.
    std::optional<const char*> target;
  } cases[] = {
      {"config.json", "/r/restore/config.json"},
      {"profiles/1.yaml", "/r/restore/profiles/1.yaml"},
      {"profiles\\2.yaml", "/r/restore/profiles/2.yaml"},
      {"/abs/x", "/r/restore/abs/x"},
      {"//abs", "/r/restore/abs"},
      {"C:\\win\\x", "/r/restore/win/x"},
      {"a/../b", "/r/restore/b"},
      {"", std::nullopt},
      {".", std::nullopt},
      {"..", std::nullopt},
      {"../x", std::nullopt},
      {"..\\x", std::nullopt},
      {"a/../../x", std::nullopt},
      {"/../x", std::nullopt},
      {"a/..", std::nullopt},
  };
  for (const auto& c : cases) {
    auto got = archiveEntryTarget(c.name, root);
    if (c.target) {
      // Stops the test here on a refusal, since the next line dereferences the result.
      ASSERT_TRUE(got) << c.name;
      EXPECT_EQ(got->string(), *c.target) << c.name;
    } else {
      // The streamed text is evaluated only when the expectation fails, which is when got holds a
      // path, so the dereference is valid.
      EXPECT_FALSE(got) << c.name << " -> " << got->string();
    }
  }
}

TEST(BackupArchive, LinksFoldersBombsAndCrowdsAreRefusedOrSkipped) {
  krav::testsupport::TempDir dir{"tarvix-unpack"};
  // The root sits one level below the temporary folder, so an entry that climbs out with "../"
  // would land in dir, where the check for outside.txt can see it.
  const fs::path root = dir / "restore";
  fs::create_directories(root);
  writeZip(dir / "a.zip", {{"ok.txt", "fine"},
                           {"dir/", "", AE_IFDIR},
                           {"link", "", AE_IFLNK, "/etc/passwd"},
                           {"../outside.txt", "no"},
                           {"/abs.txt", "in"}});
  auto r = unpackArchive((dir / "a.zip").string(), root);
  ASSERT_TRUE(r) << r.error().Message();
  // Written names are reported in archive order and as they were placed, so "/abs.txt" comes back
  // as "abs.txt".
  EXPECT_EQ(r->written, (std::vector<std::string>{"ok.txt", "abs.txt"}));
  // Five entries went in and two were written; the folder, the link and the climbing name make up
  // the three skipped ones. Skipping them does not fail the call.
  EXPECT_EQ(r->skipped, 3u);
  EXPECT_FALSE(fs::exists(dir / "outside.txt"));
  // symlink_status looks at the link itself. A plain exists() would follow it and report on the
  // link's target instead.
  EXPECT_FALSE(fs::exists(fs::symlink_status(root / "link")));

  // 4 << 20 is 4194304 zero bytes, four times the limit of 1 << 20 = 1048576 given below. Zeros
  // compress to very little, so the limit has to count the unpacked bytes and not the size of the
  // file.
  writeZip(dir / "bomb.zip", {{"zeros", std::string(4 << 20, '\0')}});
  EXPECT_GT(fs::file_size(dir / "bomb.zip"), 0u);
  auto bomb = unpackArchive((dir / "bomb.zip").string(), root, ArchiveLimits{.maxUnpackedBytes = 1 << 20});
  ASSERT_FALSE(bomb);
  EXPECT_NE(bomb.error().Message().find("unpacks to more than 1048576 bytes"), std::string::npos);

  std::vector<Entry> crowd;
  // Eleven entries against a limit of ten: the smallest crowd that goes over.
  for (int i = 0; i < 11; ++i) crowd.push_back({"f" + std::to_string(i), "x"});
  writeZip(dir / "crowd.zip", crowd);
  auto many = unpackArchive((dir / "crowd.zip").string(), root, ArchiveLimits{.maxEntries = 10});
  ASSERT_FALSE(many);
  EXPECT_NE(many.error().Message().find("more than 10 entries"), std::string::npos);

  // Starts with the signature of a ZIP entry but has no valid header after it, so a check of the
  // first bytes alone would not be enough to refuse it.
  ASSERT_FALSE(unpackArchiveBytes("PK\x03\x04 not really", root));
}

// The parameter is the restore strategy set on the receiving home before the restore.
class BackupRoundTrip : public ::testing::TestWithParam<f::RestoreStrategy> {};

// The source home of the round trips: two profiles (one from a URL), a
// script, a global and an added rule, and settings off their defaults.
std::unique_ptr<Home> sourceHome() {
  // Key byte 1 is also the one the round trip gives its receiving home, so the encoded profile
  // files can be read there. A home made with another byte cannot read them.
  auto a = std::make_unique<Home>(1);
  a->addProfile(11, "http://127.0.0.1:1/sub", "mixed-port: 1\n");
  a->addProfile(12, "", "mixed-port: 2\n");
  a->addScript(21, "const main = (c) => c;");
  // EXPECT and not ASSERT: a failing ASSERT returns without a value, which does not compile in a
  // function that returns a pointer.
  EXPECT_TRUE(a->db->rulesDao().putRuleLinked(f::Rule{.id = 31, .value = "MATCH,DIRECT"}).get());
  EXPECT_TRUE(a->db->rulesDao().putProfileAddedRule(11, f::Rule{.id = 32, .value = "DOMAIN,a.test,DIRECT"}).get());
  // A file of no current profile stays out of the archive.
  writeFileMaking(a->home() / "profiles" / "404.yaml", "old");
  // A setting off its default proves later that a value came from the archive: a fresh home reads
  // developerMode as false.
  a->h.container.notifier(state::appSettingProvider).updateState([](auto s) {
    return s.with(&f::AppSettingProps::developerMode, true);
  });
  // The password is set here so that the round trip can show it is left out of the archive while
  // the address, user and file name go in.
  a->h.container.notifier(state::davSettingProvider).setState(
      f::DAVProps{.uri = "http://dav.test/", .user = "u", .password = "archived-secret", .fileName = "b.zip"});
  a->h.container.notifier(state::overrideDnsProvider).setState(true);
  EXPECT_TRUE(a->settled());
  return a;
}

TEST_P(BackupRoundTrip, AFreshHomeGetsTheRowsSettingsAndFiles) {
  auto a = sourceHome();
  // The source home has to stay alive to the end of the test: its rows and files are compared
  // again after the restore.
  auto built = a->h.run(a->backups().buildBackupArchive());
  ASSERT_TRUE(built && *built) << (built ? built->error().Message() : "no answer");
  const std::string archive = **built;
  // The archive carries the subscription addresses: the owner's only.
  EXPECT_EQ(fs::status(archive).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);

  // A standard Deflate ZIP with the entries of the table.
  auto listing = runShell("unzip -v " + archive);
  // The names are looked up in the text of "unzip -v", so the archive is also read by a program
  // other than the code under test.
  for (const char* name : {"database.sqlite", "config.json", "profiles/11.yaml", "profiles/12.yaml", "scripts/21.js"})
    EXPECT_NE(listing.find(name), std::string::npos) << name << "\n" << listing;
  // sourceHome() wrote 404.yaml without a row for it, so the archive's files must be chosen by the
  // database rows and not by listing the folder.
  EXPECT_EQ(listing.find("404.yaml"), std::string::npos) << listing;
  // unzip prints "Stored" for an entry without compression. Its absence, together with "Defl:N"
  // below, means the entries were deflated.
  EXPECT_EQ(listing.find("Stored"), std::string::npos) << listing;
  EXPECT_NE(listing.find("Defl:N"), std::string::npos) << listing;
  // The total covers the database, the settings, two profiles and one script, so an extra entry
  // under an unexpected name would show up here.
  EXPECT_NE(listing.find("5 files"), std::string::npos) << listing;
  krav::testsupport::TempDir look{"tarvix-backup-look"};
  ASSERT_TRUE(unpackArchive(archive, look.path()));
  auto settings = f::parseJson(fileText(look / "config.json"))->as_object();
  EXPECT_EQ(settings.at("version"), 1);
  // The key itself must be missing. An empty password in the archive would not be the same, as the
  // restore below has to leave the current one alone.
  EXPECT_FALSE(settings.at("davProps").as_object().contains("password"));
  EXPECT_EQ(settings.at("davProps").at("user"), "u");
  // Compares the bytes as they lie on disk: profile files are archived in their encoded form and
  // not decoded first.
  EXPECT_EQ(fileText(look / "profiles" / "11.yaml"), fileText(a->home() / "profiles" / "11.yaml"));

  auto b = std::make_unique<Home>(1);
  // Profile 99 exists only in the receiving home, which tells the strategies apart: compatible
  // keeps it, override drops it.
  b->addProfile(99, "", "mixed-port: 9\n");
  b->h.container.notifier(state::davSettingProvider).setState(
      f::DAVProps{.uri = "http://old.test/", .user = "old", .password = "current-secret"});
  // The source home never sets a strategy, so the different outcomes below come from this setting
  // of the receiving home. It has to be in place before the restore starts.
  b->h.container.notifier(state::appSettingProvider).updateState([](auto s) {
    return s.with(&f::AppSettingProps::restoreStrategy, GetParam());
  });
  ASSERT_TRUE(b->settled());
  auto backups = b->backups();
  // restoreBackup takes no path; it reads the ZIP at backupZipPath, so the archive is put there
  // first.
  fs::copy_file(archive, *backups.backupZipPath());
  auto restored = b->h.run(backups.restoreBackup(RestoreOption::all));
  ASSERT_TRUE(restored && *restored) << (restored ? restored->error().Message() : "no answer");

  auto rows = b->rows(), source = a->rows();
  std::vector<std::int64_t> ids;
  for (const auto& p : rows.profiles) ids.push_back(p.id);
  // The ids are sorted so that this check depends only on which profiles exist. Their order is
  // checked separately, in the override branch.
  std::sort(ids.begin(), ids.end());
  // Override leaves exactly the archive's profiles 11 and 12, renumbered 0 and 1; any other field
  // that differed from the source would fail the comparison. Compatible adds the same two to the
  // existing 99.
  if (GetParam() == f::RestoreStrategy::override) {
    EXPECT_EQ(ids, (std::vector<std::int64_t>{11, 12}));
    // The override numbers the profiles in their order.
    for (std::size_t i = 0; i < rows.profiles.size(); ++i)
      EXPECT_EQ(rows.profiles[i], source.profiles[i].with(&f::Profile::order, std::optional<std::int64_t>(i)));
  } else {
    EXPECT_EQ(ids, (std::vector<std::int64_t>{11, 12, 99}));
  }
  EXPECT_EQ(rows.scripts, source.scripts);
  EXPECT_EQ(rows.rules, source.rules);
  EXPECT_EQ(rows.links, source.links);
  for (const char* file : {"profiles/11.yaml", "profiles/12.yaml", "scripts/21.js"})
    EXPECT_EQ(fileText(b->home() / file), fileText(a->home() / file)) << file;
  EXPECT_FALSE(fs::exists(b->home() / "profiles" / "404.yaml"));
  // Both homes use the same key, so the file of URL profile 11 is readable after the restore and
  // nothing is fetched again.
  EXPECT_TRUE(b->redownloaded.empty());

  auto& c = b->h.container;
  EXPECT_TRUE(c.read(state::appSettingProvider).developerMode);
  EXPECT_TRUE(c.read(state::overrideDnsProvider));
  // The settings are merged field by field here: address and file name come from the archive, the
  // password from the receiving home.
  auto dav = c.read(state::davSettingProvider);
  ASSERT_TRUE(dav);
  EXPECT_EQ(dav->uri, "http://dav.test/");
  EXPECT_EQ(dav->fileName, "b.zip");
  // The archive holds no password: the current one stays.
  EXPECT_EQ(dav->password.reveal(), "current-secret");
  // The restore folder is only a working place and has to be gone afterwards, while the ZIP that
  // was restored stays.
  EXPECT_FALSE(fs::exists(*backups.restoreDirPath()));
  EXPECT_TRUE(fs::exists(*backups.backupZipPath()));
}

// The last argument turns the strategy into the suffix of the test's name, which GoogleTest
// requires to be unique and made of letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(Strategies, BackupRoundTrip,
                         ::testing::Values(f::RestoreStrategy::compatible, f::RestoreStrategy::override),
                         [](const auto& info) { return std::string(f::enumName(info.param)); });

TEST(Backup, OnlyProfilesLeavesTheSettingsAndAnotherDevicesUrlProfilesDownloadAgain) {
  auto a = sourceHome();
  auto built = a->h.run(a->backups().buildBackupArchive());
  ASSERT_TRUE(built && *built);

  // Another device: another key.
  auto b = std::make_unique<Home>(2);
  ASSERT_TRUE(b->settled());
  auto backups = b->backups();
  fs::copy_file(**built, *backups.backupZipPath());
  auto restored = b->h.run(backups.restoreBackup(RestoreOption::onlyProfiles));
  ASSERT_TRUE(restored && *restored) << (restored ? restored->error().Message() : "no answer");
  // Both rows arrive even though one of the two files cannot be read with this home's key.
  EXPECT_EQ(b->rows().profiles.size(), 2u);
  // The archive carries developerMode as true and a DAV entry. With onlyProfiles neither may reach
  // this home, so both still read as in a fresh one.
  EXPECT_FALSE(b->h.container.read(state::appSettingProvider).developerMode);
  EXPECT_FALSE(b->h.container.read(state::davSettingProvider));
  // The URL profile's file is unreadable here: removed, downloaded again;
  // the local profile's file stays as it came.
  EXPECT_EQ(b->redownloaded, (std::vector<std::int64_t>{11}));
  EXPECT_FALSE(fs::exists(b->home() / "profiles" / "11.yaml"));
  EXPECT_TRUE(fs::exists(b->home() / "profiles" / "12.yaml"));
}

// A missing database.sqlite is not an error: the settings are applied and the rows already there,
// here profile 5, are left as they are.
TEST(Backup, AnArchiveWithoutDatabaseRestoresSettingsOnly) {
  auto b = std::make_unique<Home>(1);
  b->addProfile(5, "", "x: 1\n");
  ASSERT_TRUE(b->settled());
  auto backups = b->backups();
  writeZip(*backups.backupZipPath(), {{"config.json", R"({"version":1,"overrideDns":true})"}});
  auto restored = b->h.run(backups.restoreBackup(RestoreOption::all));
  ASSERT_TRUE(restored && *restored) << (restored ? restored->error().Message() : "no answer");
  EXPECT_TRUE(b->h.container.read(state::overrideDnsProvider));
  EXPECT_EQ(b->rows().profiles.size(), 1u);
}

// Crafted archives: each fails (or skips its bad entries) and changes
// nothing outside the restore folder.
struct Crafted {
  // Also used as the suffix of the test's name, so it has to be unique and without spaces or
  // punctuation.
  const char* name;
  std::vector<Entry> entries;
  const char* error;  // empty: the restore succeeds
};

class BackupCrafted : public ::testing::TestWithParam<Crafted> {};

TEST_P(BackupCrafted, LeavesTheHomeAsItWas) {
  auto b = std::make_unique<Home>(1);
  b->addProfile(5, "", "x: 1\n");
  b->addScript(6, "const main = (c) => c;");
  ASSERT_TRUE(b->settled());
  // The snapshots are taken after settled(), so a provider that is still loading cannot be
  // mistaken for a change made by the restore.
  const auto rowsBefore = b->rows();
  const auto settingsBefore = b->h.container.read(state::configProvider);
  const auto profileBefore = fileText(b->home() / "profiles" / "5.yaml");
  // Small limits keep the cases cheap: the bomb holds 2 << 20 = 2097152 bytes, twice the 1048576
  // allowed here.
  auto backups = b->backups(ArchiveLimits{.maxEntries = 100, .maxUnpackedBytes = 1 << 20});
  writeZip(*backups.backupZipPath(), GetParam().entries);

  auto restored = b->h.run(backups.restoreBackup(RestoreOption::all));
  ASSERT_TRUE(restored);
  // Tests the first character, which is the terminator when the text is empty. A case with a text
  // must fail with a message containing it; a case without one must succeed.
  if (*GetParam().error) {
    ASSERT_FALSE(*restored);
    EXPECT_NE(restored->error().Message().find(GetParam().error), std::string::npos) << restored->error().Message();
  } else {
    EXPECT_TRUE(*restored) << restored->error().Message();
  }
  // Holds for the succeeding case as well, because its archive has no database.
  EXPECT_EQ(b->rows().profiles, rowsBefore.profiles);
  EXPECT_EQ(b->rows().scripts, rowsBefore.scripts);
  // Settings are compared only after a failure. In the succeeding case the archive's overrideDns
  // is meant to be applied.
  if (*GetParam().error) {
    EXPECT_EQ(b->h.container.read(state::configProvider), settingsBefore);
  }
  // Covers the cases that bring their own profiles/5.yaml, once as a plain file and once as a
  // link: neither may replace the home's file.
  EXPECT_EQ(fileText(b->home() / "profiles" / "5.yaml"), profileBefore);
  // "../../evil.txt" climbs two levels from the restore folder and "..\\evil2.txt" climbs one, so
  // they are looked for in the home's parent and in the home.
  EXPECT_FALSE(fs::exists(b->home().parent_path() / "evil.txt"));
  EXPECT_FALSE(fs::exists(b->home() / "evil2.txt"));
  EXPECT_FALSE(fs::exists(*backups.restoreDirPath()));
}

// Version 1 marks the current layout, so archives with these settings are restored without any
// migration.
const std::string kSettings = R"({"version":1,"overrideDns":true})";

// Only badNames expects success: its bad entries are skipped one by one while its settings are
// valid. In the others the archive as a whole is unusable, through its settings, its database or
// its size.
INSTANTIATE_TEST_SUITE_P(
    Cases, BackupCrafted,
    ::testing::Values(
        Crafted{"noConfig", {{"profiles/5.yaml", "y"}}, "Invalid backup file"},
        Crafted{"configNotAnObject", {{"config.json", "[1]"}}, "Invalid backup file"},
        Crafted{"configNotJson", {{"config.json", "{"}}, "config.json: incomplete JSON"},
        Crafted{"damagedDatabase", {{"config.json", kSettings}, {"database.sqlite", "SQLite format 3\0garbage"}},
                "database"},
        Crafted{"bomb", {{"config.json", kSettings}, {"zeros", std::string(2 << 20, '\0')}}, "unpacks to more than"},
        Crafted{"badNames",
                {{"config.json", kSettings},
                 {"../../evil.txt", "x"},
                 {"..\\evil2.txt", "x"},
                 {"/abs.txt", "x"},
                 {"profiles/5.yaml", "", AE_IFLNK, "/etc/passwd"}},
                ""}),
    [](const auto& info) { return std::string(info.param.name); });


TEST(Backup, TheLocalActionsSaveAndRestoreThroughTheDialogs) {
  auto a = sourceHome();
  krav::testsupport::TempDir out{"tarvix-backup-out"};
  std::string suggested;
  // The callback plays the save dialog: it receives the proposed name and returns the chosen path.
  // The name is kept because the restore below picks the same file again.
  auto saved = a->h.run(a->backups().backupToFile(a->h.notices, [&](std::string_view name) {
    suggested = std::string(name);
    return std::optional<std::string>((out / name).string());
  }));
  ASSERT_TRUE(saved && *saved) << ::testing::PrintToString(a->h.notices.dialogs);
  EXPECT_EQ(suggested, backupFileName(f::DateTime::now()));
  // rfind with position 0 can match only at the start, so this is a test for a prefix.
  EXPECT_EQ(suggested.rfind("Tessarvind_backup_", 0), 0u);
  EXPECT_EQ(a->h.notices.dialogs, (std::vector<std::string>{"Backup|Backup success"}));
  // Cancelled: no message.
  auto cancelled = a->h.run(a->backups().backupToFile(a->h.notices, [](std::string_view) {
    return std::optional<std::string>();
  }));
  // Cancelling still gives an answer; its value is false and no dialog is added, so the count
  // stays at one.
  ASSERT_TRUE(cancelled);
  EXPECT_FALSE(*cancelled);
  EXPECT_EQ(a->h.notices.dialogs.size(), 1u);

  // A fresh home without profiles, so the two counted after the restore can only come from the
  // archive.
  auto b = std::make_unique<Home>(1);
  ASSERT_TRUE(b->settled()) << b->h.container.read(state::profilesProvider).size() << " "
                            << b->h.container.read(state::scriptsProvider).hasData() << " " << b->rows().profiles.size()
                            << b->h.container.read(state::scriptsProvider).error;
  // The restore asks two questions, each played by a callback: what to restore, and from which
  // file. An empty optional would mean a cancelled dialog.
  auto picked = (out / suggested).string();
  auto restored = b->h.run(b->backups().restoreFromFile(
      b->h.notices, [] { return std::optional<RestoreOption>(RestoreOption::all); },
      [&] { return std::optional<std::string>(picked); }));
  ASSERT_TRUE(restored && *restored) << ::testing::PrintToString(b->h.notices.dialogs);
  EXPECT_EQ(b->h.notices.dialogs, (std::vector<std::string>{"Restore|Restore success"}));
  EXPECT_EQ(b->rows().profiles.size(), 2u);

  // A damaged file: the error in the dialog, logged, and the loading flag off.
  writeFileMaking(out / "bad.zip", "not a zip");
  auto failed = b->h.run(b->backups().restoreFromFile(
      b->h.notices, [] { return std::optional<RestoreOption>(RestoreOption::all); },
      [&] { return std::optional<std::string>((out / "bad.zip").string()); }));
  ASSERT_TRUE(failed);
  EXPECT_FALSE(*failed);
  ASSERT_EQ(b->h.notices.dialogs.size(), 2u);
  // Only the title before the bar is fixed. The rest is the error text, which this test leaves
  // open.
  EXPECT_EQ(b->h.notices.dialogs[1].rfind("Restore|", 0), 0u) << b->h.notices.dialogs[1];
  EXPECT_TRUE(b->h.logHas("Restore ===> ")) << b->h.logText();
  // The flag is waited for, up to five seconds, instead of being read once, because it may be
  // cleared only after the answer has arrived.
  EXPECT_TRUE(b->h.pumpUntil(
      [&] { return !b->h.container.read(state::loadingProvider(f::LoadingTag::backup_restore)); }, 5s));
}

TEST(Backup, AnOldLayoutArchiveGoesThroughTheMigrationEvenWithADatabase) {
  auto b = std::make_unique<Home>(1);
  ASSERT_TRUE(b->settled());
  std::string seenSource, seenDestination;
  auto backups = Backups(BackupServices{
      .container = b->h.container,
      .paths = b->h.paths,
      .database = *b->db,
      .logger = b->h.logger,
      .migrateLegacyConfig = [&](bj::object doc, std::string source, std::string destination)
          -> krav::Result<BackupContents> {
        seenSource = source;
        seenDestination = destination;
        // The archive must already be unpacked when the migration is called, as it reads the old
        // files from the source folder.
        EXPECT_TRUE(fs::exists(fs::path(source) / "profiles" / "old-id.yaml"));
        // The migration writes under the destination it is given, and the restore then brings the
        // file into the home; the check of 700.yaml at the end follows that path.
        writeFileMaking(fs::path(destination) / "profiles" / "700.yaml", fileText(fs::path(source) / "profiles" / "old-id.yaml"));
        f::Profile p;
        p.id = 700;
        p.label = "migrated";
        doc["version"] = 1;
        return BackupContents{.configMap = doc, .records = {.profiles = {p}}};
      }});
  // config.json has no version, which makes this an old layout. The text in database.sqlite is not
  // a database, so a restore that tried to open it instead of using the migrated records would
  // fail.
  writeZip(*backups.backupZipPath(), {{"config.json", R"({"overrideDns":true})"},
                                      {"database.sqlite", "never read"},
                                      {"profiles/old-id.yaml", "bytes"}});
  auto restored = b->h.run(backups.restoreBackup(RestoreOption::all));
  ASSERT_TRUE(restored && *restored) << (restored ? restored->error().Message() : "no answer");
  EXPECT_EQ(seenSource, *backups.restoreDirPath());
  EXPECT_EQ(b->rows().profiles.size(), 1u);
  EXPECT_EQ(fileText(b->home() / "profiles" / "700.yaml"), "bytes");
  EXPECT_TRUE(b->h.container.read(state::overrideDnsProvider));
}


// An old-layout document as the old app stored it: scripts, rules and
// profiles inline under text ids.
const char* const kOldLayout = R"({
  "scripts": [{"id": "s1", "content": "const main = (c) => c;", "label": "S"}],
  "rules": [{"id": "r1", "value": "MATCH,DIRECT"}],
  "profiles": [
    {"id": "p1", "label": "one", "url": "http://127.0.0.1:1/sub", "autoUpdateDuration": 86400000000,
     "overwrite": {"type": "script", "scriptOverwrite": {"scriptId": "s1"},
                   "standardOverwrite": {"addedRules": [{"id": "r2", "value": "DOMAIN,a.test,DIRECT"}],
                                         "disabledRuleIds": ["r1"]}}},
    {"id": "../x", "label": "two", "autoUpdateDuration": 0}
  ],
  "currentProfileId": "p1",
  "overrideDns": true,
  "appSetting": {"recoveryStrategy": "compatible", "developerMode": true}
})";

// Returns a pointer into the given vector, so the vector has to outlive it and must not be changed
// meanwhile; null when no label matches.
const f::Profile* profileLabelled(const std::vector<f::Profile>& all, std::string_view label) {
  for (const auto& p : all)
    if (p.label == label) return &p;
  return nullptr;
}

TEST(Backup, AnOldLayoutArchiveRestoresThroughTheRealMigration) {
  auto b = std::make_unique<Home>(1);
  ASSERT_TRUE(b->settled());
  auto backups = b->backups({}, legacyMigrationFromState());
  // Encoded with this home's own key, so the migrated file counts as readable and must not be
  // downloaded again.
  const std::string oldFile = *b->codec.encode("mixed-port: 7\n");
  writeZip(*backups.backupZipPath(), {{"config.json", kOldLayout},
                                      {"database.sqlite", "never read"},
                                      {"profiles/p1.yaml", oldFile},
                                      // What "../x" would name from the profiles folder.
                                      {"x.yaml", "planted"}});
  auto restored = b->h.run(backups.restoreBackup(RestoreOption::all));
  ASSERT_TRUE(restored && *restored) << (restored ? restored->error().Message() : "no answer");

  auto rows = b->rows();
  // Both profiles get a row, also the one whose id is "../x". Only its file is left out, as
  // checked further down.
  ASSERT_EQ(rows.profiles.size(), 2u);
  const f::Profile* one = profileLabelled(rows.profiles, "one");
  const f::Profile* two = profileLabelled(rows.profiles, "two");
  ASSERT_TRUE(one && two);
  EXPECT_EQ(one->url, "http://127.0.0.1:1/sub");
  EXPECT_EQ(one->overwriteType, f::OverwriteType::script);
  ASSERT_EQ(rows.scripts.size(), 1u);
  EXPECT_EQ(rows.scripts[0].label, "S");
  // The text id "s1" is replaced by a new number, and the profile's reference to the script has to
  // follow it.
  EXPECT_EQ(one->scriptId, rows.scripts[0].id);
  EXPECT_EQ(fileText(b->home() / "scripts" / (std::to_string(rows.scripts[0].id) + ".js")), "const main = (c) => c;");
  ASSERT_EQ(rows.rules.size(), 2u);
  // The new ids are not known in advance, so the rules are found again by their value, which is
  // unique in this document.
  std::map<std::string, std::int64_t> ruleIds;
  for (const auto& r : rows.rules) ruleIds[r.value] = r.id;
  const std::int64_t global = ruleIds.at("MATCH,DIRECT"), added = ruleIds.at("DOMAIN,a.test,DIRECT");
  // The global link, the added one and the disabled one, in any order (a
  // global link has no scene).
  std::set<std::tuple<std::optional<std::int64_t>, std::int64_t, std::optional<f::RuleScene>>> links;
  // For a link without a profile the scene is replaced by nothing, so whatever scene the row holds
  // cannot affect the comparison.
  for (const auto& l : rows.links)
    links.emplace(l.profileId, l.ruleId, l.profileId ? std::optional(l.scene) : std::nullopt);
  // Rule r1 appears twice, once as the global link and once as disabled for profile "one", while
  // r2 is only added to that profile. That makes three links for two rules.
  EXPECT_EQ(links, (decltype(links){{std::nullopt, global, std::nullopt},
                                    {one->id, added, f::RuleScene::added},
                                    {one->id, global, f::RuleScene::disabled}}));

  // The old file under its new id, still readable here; nothing for the id
  // that is not a plain name.
  EXPECT_EQ(fileText(b->home() / "profiles" / (std::to_string(one->id) + ".yaml")), oldFile);
  EXPECT_FALSE(fs::exists(b->home() / "profiles" / (std::to_string(two->id) + ".yaml")));
  EXPECT_FALSE(fs::exists(b->home() / "profiles" / "p1.yaml"));
  EXPECT_TRUE(b->redownloaded.empty());

  auto& c = b->h.container;
  // The current profile was stored as "p1" and must now point to the new number of the same
  // profile.
  EXPECT_EQ(c.read(state::currentProfileIdProvider), one->id);
  EXPECT_TRUE(c.read(state::overrideDnsProvider));
  EXPECT_TRUE(c.read(state::appSettingProvider).developerMode);
  EXPECT_FALSE(fs::exists(*backups.restoreDirPath()));
}

// A migration that fails part way, or settings that do not read after it:
// the files it wrote stay in the restore folder, which goes.
TEST(Backup, AFailedOldLayoutRestoreWritesNothingOutsideTheRestoreFolder) {
  // Each case gives a name, the old settings and a part of the expected error. In the first, the
  // faulty rule belongs to the second profile, behind a script and a profile that are valid, so
  // the failure comes part way through.
  const std::tuple<const char*, const char*, const char*> cases[] = {
      {"rule without id", R"({"scripts": [{"id": "s1", "content": "c", "label": "S"}],
          "profiles": [{"id": "p1", "label": "one", "autoUpdateDuration": 0},
                       {"id": "p2", "label": "two", "autoUpdateDuration": 0,
                        "overwrite": {"standardOverwrite": {"addedRules": [{"value": "MATCH,DIRECT"}]}}}]})",
       "a rule's id"},
      {"unreadable settings", R"({"scripts": [{"id": "s1", "content": "c", "label": "S"}],
          "profiles": [{"id": "p1", "label": "one", "autoUpdateDuration": 0}], "networkProps": 5})",
       "networkProps"},
  };
  for (const auto& [name, doc, error] : cases) {
    auto b = std::make_unique<Home>(1);
    b->addProfile(5, "", "x: 1\n");
    b->addScript(6, "const main = (c) => c;");
    ASSERT_TRUE(b->settled()) << name;
    // Lists the names of the regular files in the home. backup.zip is left out because the test
    // writes it after the first listing, and names containing "database.sqlite" because the
    // database may keep side files of its own.
    auto files = [&] {
      std::set<std::string> out;
      for (const auto& e : fs::recursive_directory_iterator(b->home()))
        if (e.is_regular_file() && e.path().filename() != "backup.zip" &&
            e.path().string().find("database.sqlite") == std::string::npos)
          out.insert(fs::relative(e.path(), b->home()).string());
      return out;
    };
    const auto filesBefore = files();
    const auto rowsBefore = b->rows();
    const auto settingsBefore = b->h.container.read(state::configProvider);
    auto backups = b->backups({}, legacyMigrationFromState());
    writeZip(*backups.backupZipPath(), {{"config.json", doc}, {"profiles/p1.yaml", "old bytes"}});
    auto restored = b->h.run(backups.restoreBackup(RestoreOption::all));
    ASSERT_TRUE(restored) << name;
    ASSERT_FALSE(*restored) << name;
    EXPECT_NE(restored->error().Message().find(error), std::string::npos) << name << ": " << restored->error().Message();
    // Equal listings mean that no migrated script or profile stayed behind, and that no file is
    // left in a restore folder inside the home.
    EXPECT_EQ(files(), filesBefore) << name;
    EXPECT_EQ(b->rows().profiles, rowsBefore.profiles) << name;
    EXPECT_EQ(b->rows().scripts, rowsBefore.scripts) << name;
    EXPECT_EQ(b->h.container.read(state::configProvider), settingsBefore) << name;
  }
}

TEST(Backup, TheStoredVersionNeverMarksAnArchiveOld) {
  state::MemoryPreferences prefs;
  auto read = storedVersionReader(prefs);
  EXPECT_EQ(read(), 1);  // absent, as after Clear Data
  for (std::int64_t stored : {0, 1, 2}) {
    ASSERT_TRUE(prefs.setInt(state::kVersionKey, stored));
    // The reader never returns less than 1: a stored 0 reads as 1, while 1 and 2 read as they are.
    EXPECT_EQ(read(), std::max<std::int64_t>(stored, 1)) << stored;
  }
}

// Settings that do not read fail the restore before the records are
// written: the good database in the same archive changes nothing.
TEST(Backup, UnreadableSettingsStopTheRestoreBeforeAnyWrite) {
  auto a = sourceHome();
  auto built = a->h.run(a->backups().buildBackupArchive());
  ASSERT_TRUE(built && *built);
  krav::testsupport::TempDir look{"tarvix-backup-edit"};
  auto unpacked = unpackArchive(**built, look.path());
  ASSERT_TRUE(unpacked);
  std::vector<Entry> entries;
  // Copies each unpacked entry unchanged and replaces only config.json, where a number stands in
  // place of the settings object. Whatever fails is therefore due to the settings and not to the
  // database.
  for (const auto& name : unpacked->written)
    entries.push_back({name, name == "config.json" ? R"({"version":1,"appSettingProps":5})" : fileText(look / name)});
  auto b = std::make_unique<Home>(1);
  b->addProfile(99, "", "mine\n");
  ASSERT_TRUE(b->settled());
  auto backups = b->backups();
  writeZip(*backups.backupZipPath(), entries);
  auto restored = b->h.run(backups.restoreBackup(RestoreOption::all));
  ASSERT_TRUE(restored);
  ASSERT_FALSE(*restored);
  // Only the home's own profile 99 is there. Had the records been written first, 11 and 12 would
  // be counted too.
  EXPECT_EQ(b->rows().profiles.size(), 1u);
  EXPECT_FALSE(fs::exists(b->home() / "profiles" / "11.yaml"));
  EXPECT_FALSE(fs::exists(b->home() / "scripts" / "21.js"));
  EXPECT_FALSE(fs::exists(*backups.restoreDirPath()));
  // The same archive with only the profiles asked for restores them.
  restored = b->h.run(backups.restoreBackup(RestoreOption::onlyProfiles));
  ASSERT_TRUE(restored && *restored) << restored->error().Message();
  // The home's own 99 plus 11 and 12 from the archive. The settings are as unreadable as before,
  // but they do not stop a restore of the profiles alone.
  EXPECT_EQ(b->rows().profiles.size(), 3u);
}

}  // namespace
}  // namespace tarvix::profiles
