/*
 * Reads and writes backup ZIPs through libarchive, and copies a live SQLite database so that it
 * can go into one. Both public unpack functions only open their source and hand over to
 * unpackOpened, which asks archiveEntryTarget where each regular file goes and has writeEntry
 * stream its data there. Packing starts with copyDatabase, reads that copy into memory and deletes
 * it, then feeds addEntry directly or through addFolder. The first failure ends either direction
 * and travels up as a krav::Error.
 */
#include "profiles/backup_archive.hpp"

#include <archive.h>
#include <archive_entry.h>
#include <sqlite3.h>

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <memory>

namespace tarvix::profiles {

namespace fs = std::filesystem;

namespace {

struct ReadArchive {
  archive* a = archive_read_new();
  ~ReadArchive() { archive_read_free(a); }
};
// Owns the writer until writeBackupArchive frees it by hand and nulls the pointer; the null check
// keeps the destructor from freeing it a second time.
struct WriteArchive {
  archive* a = archive_write_new();
  ~WriteArchive() {
    if (a) archive_write_free(a);
  }
};

krav::Error archiveError(archive* a, const std::string& what) {
  const char* text = archive_error_string(a);
  return krav::Error::New(what + ": " + (text ? text : "unknown archive error"));
}

// Compares whole path components, not text: for root /r, the target /r/a matches "/" and "r" and
// has "a" left over, so it passes, while /r2/a fails at "r2". Purely lexical, so neither path
// needs to exist.
bool insideRoot(const fs::path& target, const fs::path& root) {
  auto t = target.lexically_normal(), r = root.lexically_normal();
  auto ti = t.begin();
  for (auto ri = r.begin(); ri != r.end(); ++ri, ++ti) {
    if (ri->empty()) continue;  // a trailing separator of the root
    if (ti == t.end() || *ti != *ri) return false;
  }
  // Strictly below the root: "a/.." is the root itself.
  return ti != t.end() && !ti->empty();
}

// Copies the current entry's data to out, which the caller opens and closes. The total runs on
// across entries, so the limit holds for the whole archive. It counts bytes really unpacked, not
// the size an entry declares, and is tested before the block is written.
krav::Status writeEntry(archive* a, int out, const std::string& name, std::uint64_t& total,
                        const ArchiveLimits& limits) {
  char buf[65536];
  for (;;) {
    la_ssize_t n = archive_read_data(a, buf, sizeof buf);
    if (n == 0) return {};
    if (n < 0) return archiveError(a, "read " + name);
    total += static_cast<std::uint64_t>(n);
    if (total > limits.maxUnpackedBytes)
      return krav::Error::New("the backup unpacks to more than " + std::to_string(limits.maxUnpackedBytes) +
                              " bytes");
    const char* p = buf;
    while (n > 0) {
      ssize_t w = ::write(out, p, static_cast<std::size_t>(n));
      if (w < 0) return krav::Error::New("write " + name + ": " + std::strerror(errno));
      p += w;
      n -= w;
    }
  }
}

krav::Result<UnpackReport> unpackOpened(archive* a, const fs::path& root, const ArchiveLimits& limits) {
  UnpackReport report;
  std::error_code ec;
  const fs::path base = fs::absolute(root, ec).lexically_normal();
  if (ec) return krav::Error::New("restore folder " + root.string() + ": " + ec.message());
  std::size_t entries = 0;
  std::uint64_t total = 0;
  archive_entry* entry = nullptr;
  for (;;) {
    int rc = archive_read_next_header(a, &entry);
    if (rc == ARCHIVE_EOF) break;
    if (rc < ARCHIVE_WARN) return archiveError(a, "read the backup");
    // Counts skipped entries as well, so an archive full of folders or links also reaches the
    // limit.
    if (++entries > limits.maxEntries)
      return krav::Error::New("the backup has more than " + std::to_string(limits.maxEntries) + " entries");
    const char* raw = archive_entry_pathname(entry);
    // Folders, links, devices and the like are never written.
    if (archive_entry_filetype(entry) != AE_IFREG || archive_entry_hardlink(entry) ||
        archive_entry_symlink(entry) || !raw) {
      ++report.skipped;
      continue;
    }
    auto target = archiveEntryTarget(raw, base);
    if (!target) {
      ++report.skipped;
      continue;
    }
    fs::create_directories(target->parent_path(), ec);
    if (ec) return krav::Error::New("create " + target->parent_path().string() + ": " + ec.message());
    // A link planted where the file goes is replaced, never followed.
    fs::remove(*target, ec);
    // O_NOFOLLOW makes the open fail if a link still stands at the last component. When an entry
    // name repeats, the later entry replaces the earlier file and the report lists the name twice.
    int out = ::open(target->c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (out < 0) return krav::Error::New("create " + target->string() + ": " + std::strerror(errno));
    auto st = writeEntry(a, out, target->string(), total, limits);
    ::close(out);
    if (!st) return st.error();
    report.written.push_back(target->lexically_relative(base).generic_string());
  }
  return report;
}

}  // namespace

// Example: "C:\dir\x.yaml" becomes "C:/dir/x.yaml", loses the drive and then the slash, and ends
// below root as dir/x.yaml. "a/../../x" passes the checks on the text but normalises to a path
// outside root, so insideRoot refuses it.
std::optional<fs::path> archiveEntryTarget(std::string_view name, const fs::path& root) {
  std::string n(name);
  // A C string ends at the first NUL, so the file opened would differ from the name checked.
  if (n.find('\0') != std::string::npos) return std::nullopt;
  for (auto& c : n)
    if (c == '\\') c = '/';
  // The root of an absolute name: a drive ("C:") and leading slashes.
  if (n.size() >= 2 && n[1] == ':' && std::isalpha(static_cast<unsigned char>(n[0]))) n.erase(0, 2);
  while (!n.empty() && n.front() == '/') n.erase(0, 1);
  if (n.empty() || n == "." || n == ".." || n.rfind("../", 0) == 0) return std::nullopt;
  fs::path target = (root / fs::path(n)).lexically_normal();
  if (!insideRoot(target, root)) return std::nullopt;
  return target;
}

krav::Result<UnpackReport> unpackArchive(const std::string& zipPath, const fs::path& root,
                                         const ArchiveLimits& limits) {
  ReadArchive r;
  archive_read_support_format_zip(r.a);
  if (archive_read_open_filename(r.a, zipPath.c_str(), 65536) != ARCHIVE_OK)
    return archiveError(r.a, "open " + zipPath);
  return unpackOpened(r.a, root, limits);
}

krav::Result<UnpackReport> unpackArchiveBytes(std::string_view bytes, const fs::path& root,
                                              const ArchiveLimits& limits) {
  ReadArchive r;
  archive_read_support_format_zip(r.a);
  // libarchive reads straight from this buffer without copying it, so the bytes must stay alive
  // until unpackOpened returns.
  if (archive_read_open_memory(r.a, bytes.data(), bytes.size()) != ARCHIVE_OK)
    return archiveError(r.a, "open the backup");
  return unpackOpened(r.a, root, limits);
}

krav::Status copyDatabase(const std::string& from, const std::string& to) {
  std::error_code ec;
  if (!fs::exists(from, ec)) return krav::Error::New("no database file at " + from);
  sqlite3* src = nullptr;
  sqlite3* dst = nullptr;
  auto close = [&] {
    sqlite3_close(src);
    sqlite3_close(dst);
  };
  // The copy holds the subscription addresses: the owner's only.
  int made = ::open(to.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (made < 0) return krav::Error::New("create " + to + ": " + std::strerror(errno));
  ::close(made);
  if (sqlite3_open_v2(from.c_str(), &src, SQLITE_OPEN_READONLY, nullptr) != SQLITE_OK ||
      sqlite3_open_v2(to.c_str(), &dst, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, nullptr) != SQLITE_OK) {
    // dst is still null when opening src failed, which is how the message comes from the right
    // connection. SQLite can hand back a handle even from a failed open, so both are closed;
    // closing null does nothing.
    std::string text = sqlite3_errmsg(dst ? dst : src);
    close();
    return krav::Error::New("copy the database: " + text);
  }
  sqlite3_busy_timeout(src, 5000);
  sqlite3_backup* b = sqlite3_backup_init(dst, "main", src, "main");
  // Stays an error when sqlite3_backup_init returns null, so the test at the end reports the
  // failure.
  int rc = SQLITE_ERROR;
  if (b) {
    // Whole at once; a writer meanwhile makes SQLite start over, never tear.
    do {
      rc = sqlite3_backup_step(b, -1);
      if (rc == SQLITE_BUSY || rc == SQLITE_LOCKED) sqlite3_sleep(20);
    } while (rc == SQLITE_OK || rc == SQLITE_BUSY || rc == SQLITE_LOCKED);
    sqlite3_backup_finish(b);
  }
  std::string text = sqlite3_errmsg(dst);
  close();
  if (rc != SQLITE_DONE) return krav::Error::New("copy the database: " + text);
  return {};
}

namespace {

// Stores bytes as one regular file. The size goes into the header ahead of the data, so the full
// length must be known by then. The time is that of the packing, not of the source file. Even a
// libarchive warning on the header counts as a failure.
krav::Status addEntry(archive* a, const std::string& name, std::string_view bytes) {
  std::unique_ptr<archive_entry, decltype(&archive_entry_free)> e(archive_entry_new(), &archive_entry_free);
  archive_entry_set_pathname(e.get(), name.c_str());
  archive_entry_set_filetype(e.get(), AE_IFREG);
  archive_entry_set_perm(e.get(), 0644);
  archive_entry_set_size(e.get(), static_cast<la_int64_t>(bytes.size()));
  archive_entry_set_mtime(e.get(), ::time(nullptr), 0);
  if (archive_write_header(a, e.get()) != ARCHIVE_OK) return archiveError(a, "write " + name);
  while (!bytes.empty()) {
    la_ssize_t n = archive_write_data(a, bytes.data(), std::min<std::size_t>(bytes.size(), 1 << 20));
    if (n < 0) return archiveError(a, "write " + name);
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return {};
}

krav::Result<std::string> readFile(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  if (!in) return krav::Error::New("read " + p.string() + ": " + std::strerror(errno));
  return std::string((std::istreambuf_iterator<char>(in)), {});
}

// Kept files below the folder, as "<prefix>/<relative path>".
krav::Status addFolder(archive* a, const std::string& dir, const std::string& prefix,
                       const std::set<std::string>& kept) {
  std::error_code ec;
  // A folder that does not exist has nothing to keep, so this is success, not an error.
  if (!fs::is_directory(dir, ec)) return {};
  auto opts = fs::directory_options::follow_directory_symlink | fs::directory_options::skip_permission_denied;
  for (fs::recursive_directory_iterator it(dir, opts, ec), end; !ec && it != end; it.increment(ec)) {
    // Links to folders are followed, but never round in circles.
    if (it.depth() > 16) {
      it.disable_recursion_pending();
      continue;
    }
    // Only the last component of the path is matched, at whatever depth: a kept "7.yaml" is taken
    // from a subfolder too. A link to a regular file counts as one.
    if (!kept.count(it->path().filename().string()) || !it->is_regular_file(ec)) continue;
    auto bytes = readFile(it->path());
    if (!bytes) return bytes.error();
    auto name = prefix + "/" + it->path().lexically_relative(dir).generic_string();
    if (auto st = addEntry(a, name, *bytes); !st) return st;
  }
  if (ec) return krav::Error::New("list " + dir + ": " + ec.message());
  return {};
}

}  // namespace

krav::Status writeBackupArchive(const BackupSources& s, std::string_view configJson, const std::string& archivePath,
                                const std::string& databaseCopyPath) {
  std::error_code ec;
  auto cleanup = [&] { fs::remove(databaseCopyPath, ec); };
  if (auto st = copyDatabase(s.databasePath, databaseCopyPath); !st) {
    cleanup();
    return st;
  }
  auto db = readFile(databaseCopyPath);
  cleanup();
  if (!db) return db.error();
  WriteArchive w;
  archive_write_set_format_zip(w.a);
  archive_write_zip_set_compression_deflate(w.a);
  int fd = ::open(archivePath.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) return krav::Error::New("create " + archivePath + ": " + std::strerror(errno));
  if (archive_write_open_fd(w.a, fd) != ARCHIVE_OK) {
    ::close(fd);
    return archiveError(w.a, "create " + archivePath);
  }
  krav::Status st = addEntry(w.a, "database.sqlite", *db);
  if (st) st = addEntry(w.a, "config.json", configJson);
  if (st) st = addFolder(w.a, s.profilesDir, "profiles", s.keptProfileFiles);
  if (st) st = addFolder(w.a, s.scriptsDir, "scripts", s.keptScriptFiles);
  // Closing writes the ZIP's central directory, so its result decides whether the archive is
  // complete.
  if (st && archive_write_close(w.a) != ARCHIVE_OK) st = archiveError(w.a, "close " + archivePath);
  // Freed before fd is closed, because freeing an archive that a failed step left open may still
  // write to it.
  archive_write_free(w.a);
  w.a = nullptr;
  ::close(fd);
  if (!st) fs::remove(archivePath, ec);
  return st;
}

}  // namespace tarvix::profiles
