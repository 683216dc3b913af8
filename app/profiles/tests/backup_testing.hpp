// Test support of the backups: app homes with their own database,
// providers, files and codec, and ZIP files made entry by entry.
#pragma once

#include "core/tests/core_testing.hpp"
#include "foundation/json.hpp"
#include "profiles/backup.hpp"
#include "profiles/data_codec.hpp"
#include "state/families.hpp"
#include "state/rule_notifiers.hpp"
#include "state/settings_notifiers.hpp"
#include "testing/files.hpp"

#include <archive.h>
#include <archive_entry.h>
#include <boost/json.hpp>
#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>

namespace tarvix::profiles::backuptesting {

namespace fs = std::filesystem;
namespace f = foundation;
using namespace std::chrono_literals;
using core::testing::Harness;

// Reads the bytes unchanged. A file that cannot be opened gives an empty string, so a test that
// cares about the difference has to check existence as well.
inline std::string fileText(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), {});
}
inline void writeFileMaking(const fs::path& p, std::string_view bytes) { krav::testsupport::WriteFileMaking(p, bytes); }
// Returns standard output and error output mixed together; the exit status is dropped, so callers
// judge by the text. The command goes through a shell, so paths put into it unquoted must not
// contain spaces.
inline std::string runShell(const std::string& cmd) {
  FILE* p = ::popen((cmd + " 2>&1").c_str(), "r");
  std::string out;
  char buf[4096];
  while (std::size_t n = std::fread(buf, 1, sizeof buf, p)) out.append(buf, n);
  ::pclose(p);
  return out;
}

// A ZIP made entry by entry, names and kinds as the test says.
struct Entry {
  std::string name;
  std::string bytes;
  // Only regular files carry their bytes into the archive; for folders and links the bytes field
  // is ignored.
  unsigned type = AE_IFREG;
  std::string linkTo;
};
// Names are handed to libarchive without any checks, which lets a test store entries such as
// "../x" that an ordinary backup would not contain.
inline void writeZip(const fs::path& path, const std::vector<Entry>& entries) {
  archive* a = archive_write_new();
  archive_write_set_format_zip(a);
  archive_write_open_filename(a, path.c_str());
  for (const auto& e : entries) {
    archive_entry* x = archive_entry_new();
    archive_entry_set_pathname(x, e.name.c_str());
    archive_entry_set_filetype(x, e.type);
    archive_entry_set_perm(x, 0644);
    if (!e.linkTo.empty()) archive_entry_set_symlink(x, e.linkTo.c_str());
    // The size belongs to the header, so it is set before the header is written. Entries without
    // data have to announce zero.
    archive_entry_set_size(x, static_cast<la_int64_t>(e.type == AE_IFREG ? e.bytes.size() : 0));
    archive_write_header(a, x);
    if (e.type == AE_IFREG) archive_write_data(a, e.bytes.data(), e.bytes.size());
    archive_entry_free(x);
  }
  // Closing writes the ZIP's central directory, so the file is complete only after this call.
  archive_write_close(a);
  archive_write_free(a);
}

// Homes made with the same byte can read each other's profile files; a different byte stands for
// another device.
inline DataCodec::Key fixedKey(std::uint8_t b) {
  DataCodec::Key k;
  k.fill(b);
  return k;
}

// One app home: its database, providers, files and codec.
class Home {
 public:
  explicit Home(std::uint8_t keyByte)
      : codec([k = fixedKey(keyByte)]() -> std::optional<DataCodec::Key> { return k; }) {
    // The path comes from h, which is built after db. This works because db asks for the path only
    // when it is first used.
    dbPath = *h.paths.databasePath();
    // The listeners do nothing themselves. Keeping their subscriptions in h.subs keeps the
    // providers listened to for as long as the home lives.
    h.subs.push_back(h.container.listen(state::profilesProvider,
                                        state::Listener<std::vector<f::Profile>>([](auto&, auto&) {})));
    h.subs.push_back(h.container.listen(state::scriptsProvider,
                                        state::Listener<state::AsyncValue<std::vector<f::Script>>>([](auto&, auto&) {})));
    h.subs.push_back(h.container.listen(state::configProvider, state::Listener<f::Config>([](auto&, auto&) {})));
  }
  ~Home() { db->close(); }

  // The result refers to this home's container, database, codec and preferences, so the home has
  // to outlive it. Downloads are only recorded as ids, so no network is used.
  Backups backups(ArchiveLimits limits = {}, LegacyMigration migrate = {}) {
    return Backups(BackupServices{.container = h.container,
                                  .paths = h.paths,
                                  .database = *db,
                                  .logger = h.logger,
                                  .codec = &codec,
                                  .readStoredVersion = storedVersionReader(prefs),
                                  .migrateLegacyConfig = std::move(migrate),
                                  .redownload = [this](const f::Profile& p) { redownloaded.push_back(p.id); },
                                  .limits = limits});
  }
  fs::path home() { return *h.paths.homeDirPath(); }

  void addProfile(std::int64_t id, std::string url, std::string plain) {
    f::Profile p;
    p.id = id;
    p.label = "p" + std::to_string(id);
    p.url = std::move(url);
    ASSERT_TRUE(db->profilesDao().putProfile(p).get());
    // The file is written in encoded form, while addScript writes its text as it is. That is why
    // only profile files depend on the key.
    writeFileMaking(home() / "profiles" / (std::to_string(id) + ".yaml"), *codec.encode(plain));
  }
  void addScript(std::int64_t id, std::string text) {
    ASSERT_TRUE(db->scriptsDao().putScript(f::Script{.id = id, .label = "s" + std::to_string(id)}).get());
    writeFileMaking(home() / "scripts" / (std::to_string(id) + ".js"), text);
  }
  // Rows as the database holds them now.
  database::RestoreRecords rows() {
    // Reads the database file by its path and not through db. A failed read looks like an empty
    // database.
    auto r = readArchiveDatabase(*h.paths.databasePath());
    return r ? *r : database::RestoreRecords{};
  }
  // Waits up to ten seconds until the providers hold as many profiles and scripts as the database.
  // Only the counts are compared, not the contents.
  bool settled() {
    // The rows are read only once the database is open (a reader while
    // the schema is made would lock the writer out).
    return h.pumpUntil([&] {
      auto s = h.container.read(state::scriptsProvider);
      if (!s.hasData()) return false;
      auto r = rows();
      return h.container.read(state::profilesProvider).size() == r.profiles.size() && s.value->size() == r.scripts.size();
    }, 10s);
  }

  // Opened on the first statement, once the path below is known.
  std::string dbPath;
  // Declared before h because h takes the raw pointer in its initializer; members are also
  // destroyed in reverse, so h goes before the database object. The lambda keeps this, so a Home
  // must stay at one address.
  std::unique_ptr<database::AppDatabase> db =
      std::make_unique<database::AppDatabase>([this]() { return krav::Result<std::string>(dbPath); });
  Harness h{false, {state::appDatabaseProvider.overrideWithValue(db.get())}};
  DataCodec codec;
  // Never given a version: reads 0, as a cleared store does.
  state::MemoryPreferences prefs;
  // Ids of the profiles the restore asked to download again, in the order of the requests.
  std::vector<std::int64_t> redownloaded;
};



}  // namespace tarvix::profiles::backuptesting
