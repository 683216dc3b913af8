// The backup archive's file side: a standard ZIP with Deflate entries,
// written from the database copy, the settings text and the kept profile
// and script files; and read back into a restore folder with every entry
// name checked, link and device entries skipped, and the entry count and
// unpacked size capped. No Qt, so the fuzz tree reads archives with it.
#pragma once

#include "common/result.hpp"

#include <cstdint>
#include <filesystem>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

namespace tarvix::profiles {

// Where an entry goes below `root`: "\" read as "/", a root (or drive) of
// an absolute name dropped; none for "", ".", "..", names beginning with
// "../" and anything that would leave `root`.
std::optional<std::filesystem::path> archiveEntryTarget(std::string_view name, const std::filesystem::path& root);

struct ArchiveLimits {
  std::size_t maxEntries = 65536;
  std::uint64_t maxUnpackedBytes = std::uint64_t(2) << 30;
};

struct UnpackReport {
  std::vector<std::string> written;  // relative names, "/" separated
  std::size_t skipped = 0;
};

// Unpacks the ZIP file (or bytes) into `root`, which must exist. A failure
// leaves what was written below `root` and nothing elsewhere.
krav::Result<UnpackReport> unpackArchive(const std::string& zipPath, const std::filesystem::path& root,
                                         const ArchiveLimits& limits = {});
krav::Result<UnpackReport> unpackArchiveBytes(std::string_view bytes, const std::filesystem::path& root,
                                              const ArchiveLimits& limits = {});

struct BackupSources {
  std::string databasePath;
  std::string profilesDir;
  std::string scriptsDir;
  // Own names of the files to keep ("<id>.yaml", "<id>.js").
  std::set<std::string> keptProfileFiles;
  std::set<std::string> keptScriptFiles;
};

// A consistent copy of a live SQLite database (the online backup).
krav::Status copyDatabase(const std::string& from, const std::string& to);

// Writes the archive to `archivePath` (through `databaseCopyPath`, removed
// afterwards): "database.sqlite", "config.json", then "profiles/..." and
// "scripts/..." entries.
krav::Status writeBackupArchive(const BackupSources& sources, std::string_view configJson,
                                const std::string& archivePath, const std::string& databaseCopyPath);

}  // namespace tarvix::profiles
