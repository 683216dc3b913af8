// The dashboard archive: its kind from the first bytes, the check of every
// entry name, and the walk that unpacks (or only reads) a ZIP or tar.gz
// archive within fixed limits.
#pragma once

#include "common/error.hpp"

#include <cstdint>
#include <string>
#include <string_view>

namespace krav::component::updater::detail {

enum class CompressionType { Unknown = 0, Zip = 1, TarGz = 2 };
// From the first bytes: "PK\3\4" zip, 1F 8B tar.gz, anything else (and
// fewer than 4 bytes) unknown.
CompressionType DetectType(std::string_view head);
// "unknown", "zip", "tar.gz".
std::string_view TypeText(CompressionType t);

// The cleaned relative form of an archive entry name ("a/./b/" -> "a/b"),
// or nothing when the name would leave the destination: empty, absolute,
// with a backslash or a colon, with an element that is a reserved device
// name, or climbing out with "..". A name that is only "." gives ".".
bool LocalEntryName(std::string_view name, std::string& cleaned);

struct ArchiveLimits {
  uint64_t maxEntries = 65536;
  uint64_t maxUnpacked = uint64_t(512) << 20;
};

// Unpacks the archive file into dest, which must exist: folders and
// regular files only (links of every kind, devices and the like are
// skipped), modes without set-id bits or group/other write. A bad name
// fails with "invalid file path: %s" (dest joined with the name). With
// dest empty nothing is written: the walk only checks names and reads the
// content.
Error ExtractFile(const std::string& archiveFile, CompressionType type, const std::string& dest,
                  const ArchiveLimits& limits);
// The same over bytes in memory (the fuzz target), writing nothing.
Error WalkMemory(std::string_view bytes, CompressionType type, const ArchiveLimits& limits);

}  // namespace krav::component::updater::detail
