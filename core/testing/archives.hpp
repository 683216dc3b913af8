// Test support: ZIP and tar.gz archives made in memory, with entries of
// any kind and any name (links, devices, names that leave the folder).
#pragma once

#include <archive.h>
#include <archive_entry.h>

#include <cstdint>
#include <string>
#include <vector>

namespace krav::testsupport {

// Builds an archive in memory from a list of entry descriptions and returns its bytes. MakeArchive
// turns each ArchiveEntry into a libarchive header in list order, and the kind decides whether
// data becomes content or a link target. Names go in as given, with no check or cleaning.
struct ArchiveEntry {
  enum class Kind { File, Dir, Symlink, Hardlink, CharDevice, Fifo };
  std::string name;
  std::string data;  // a file's content, a link's target
  Kind kind = Kind::File;
  // Applies to every kind, so a Dir has no execute bits unless the caller sets them.
  unsigned mode = 0644;
};

enum class ArchiveFormat { Zip, TarGz };

inline std::string MakeArchive(ArchiveFormat format, const std::vector<ArchiveEntry>& entries) {
  // Fixed output space of 64 MiB; libarchive writes into it and keeps the byte count in used.
  std::vector<char> buf(64u << 20);
  size_t used = 0;
  archive* a = archive_write_new();
  if (format == ArchiveFormat::Zip) {
    archive_write_set_format_zip(a);
  } else {
    archive_write_set_format_pax_restricted(a);
    archive_write_add_filter_gzip(a);
  }
  // Set before the open: 1 means the last block gets no padding, so used counts archive bytes
  // alone.
  archive_write_set_bytes_in_last_block(a, 1);
  archive_write_open_memory(a, buf.data(), buf.size(), &used);
  for (const auto& e : entries) {
    archive_entry* en = archive_entry_new();
    archive_entry_set_pathname(en, e.name.c_str());
    archive_entry_set_perm(en, e.mode);
    archive_entry_set_mtime(en, 1700000000, 0);
    switch (e.kind) {
      case ArchiveEntry::Kind::File:
        archive_entry_set_filetype(en, AE_IFREG);
        // The size belongs to the header, which is written ahead of the content.
        archive_entry_set_size(en, static_cast<la_int64_t>(e.data.size()));
        break;
      case ArchiveEntry::Kind::Dir: archive_entry_set_filetype(en, AE_IFDIR); break;
      case ArchiveEntry::Kind::Symlink:
        archive_entry_set_filetype(en, AE_IFLNK);
        archive_entry_set_symlink(en, e.data.c_str());
        break;
      case ArchiveEntry::Kind::Hardlink:
        archive_entry_set_filetype(en, AE_IFREG);
        // A hard link is a regular file entry with a link target; it gets no size and no content.
        archive_entry_set_hardlink(en, e.data.c_str());
        break;
      case ArchiveEntry::Kind::CharDevice:
        archive_entry_set_filetype(en, AE_IFCHR);
        archive_entry_set_rdev(en, 0x0103);
        break;
      case ArchiveEntry::Kind::Fifo: archive_entry_set_filetype(en, AE_IFIFO); break;
    }
    archive_write_header(a, en);
    // For links data was already used as the target, so only files write a body.
    if (e.kind == ArchiveEntry::Kind::File && !e.data.empty()) archive_write_data(a, e.data.data(), e.data.size());
    archive_entry_free(en);
  }
  // Closing writes the archive's end and flushes the filter, so used is final only after this.
  archive_write_close(a);
  archive_write_free(a);
  return std::string(buf.data(), used);
}

}  // namespace krav::testsupport
