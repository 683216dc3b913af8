/*
 * Recognises zip and gzip-compressed tar data by its first bytes and walks such an archive with
 * libarchive, either unpacking it under a directory or only reading it through. ExtractFile and
 * WalkMemory open a reader and hand it to Walk, which passes each entry name through
 * LocalEntryName before it builds a path to write to, then lets CopyData move the content. The
 * entry and size limits count over the whole archive. An empty Error means success; the first
 * failure ends the walk, and files already written stay in place.
 */
#include "component/updater/archive.hpp"

#include "common/strings.hpp"

#include <archive.h>
#include <archive_entry.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <memory>
#include <vector>

namespace krav::component::updater::detail {

namespace {

// Windows device names: a file so named there is the device, whatever
// extension follows.
bool ReservedName(std::string_view element) {
  auto dot = element.find('.');
  // Only the part before the first dot counts, without trailing spaces: "nul .tar.gz" gives "NUL".
  // The element ".." leaves an empty base and is not reserved.
  std::string_view base = element.substr(0, dot);
  while (!base.empty() && base.back() == ' ') base.remove_suffix(1);
  const std::string upper = ToUpper(base);
  if (upper == "CON" || upper == "PRN" || upper == "AUX" || upper == "NUL" || upper == "CONIN$" ||
      upper == "CONOUT$")
    return true;
  if (upper.size() == 4 && (upper.rfind("COM", 0) == 0 || upper.rfind("LPT", 0) == 0) && upper[3] >= '0' &&
      upper[3] <= '9')
    return true;
  return false;
}

Error ArchiveError(archive* a, std::string_view what) {
  const char* text = archive_error_string(a);
  return errorf("{}: {}", what, text ? text : "archive error");
}

struct ArchiveDeleter {
  void operator()(archive* a) const { archive_read_free(a); }
};
using ArchivePtr = std::unique_ptr<archive, ArchiveDeleter>;

ArchivePtr NewReader(CompressionType type) {
  ArchivePtr a(archive_read_new());
  if (type == CompressionType::Zip) {
    archive_read_support_format_zip(a.get());
  } else {
    archive_read_support_filter_gzip(a.get());
    archive_read_support_format_tar(a.get());
  }
  return a;
}

Error WriteAll(int fd, const void* p, size_t n, const std::string& file) {
  auto* c = static_cast<const char*>(p);
  // write may take only part of the data, so the loop goes on from where it stopped; an
  // interrupted call is repeated.
  while (n > 0) {
    ssize_t w = ::write(fd, c, n);
    if (w < 0) {
      if (errno == EINTR) continue;
      return errorf("write {}: {}", file, std::strerror(errno));
    }
    c += w;
    n -= static_cast<size_t>(w);
  }
  return {};
}

// Copies (or, without a file, only reads) the entry's content.
Error CopyData(archive* a, int fd, const std::string& file, uint64_t& unpacked, const ArchiveLimits& limits) {
  const void* buf = nullptr;
  size_t size = 0;
  la_int64_t offset = 0;
  for (;;) {
    int r = archive_read_data_block(a, &buf, &size, &offset);
    if (r == ARCHIVE_EOF) return {};
    if (r < ARCHIVE_WARN) return ArchiveError(a, "read");
    // The sum runs on across entries and is tested before the block is written: with a limit of
    // 100, blocks of 90 and 20 fail at 110 and the second one never reaches the file.
    unpacked += size;
    if (unpacked > limits.maxUnpacked) return errorf("unpacked size larger than {} bytes", limits.maxUnpacked);
    if (fd >= 0 && size > 0) {
      // Sparse tar entries come with holes; write at the block's place.
      if (::lseek(fd, offset, SEEK_SET) < 0) return errorf("seek {}: {}", file, std::strerror(errno));
      if (auto err = WriteAll(fd, buf, size, file)) return err;
    }
  }
}

Error MakeDirs(const std::filesystem::path& dir) {
  std::error_code ec;
  std::filesystem::create_directories(dir, ec);
  if (ec) return errorf("mkdir {}: {}", dir.string(), ec.message());
  return {};
}

Error Walk(archive* a, const std::string& dest, const ArchiveLimits& limits) {
  namespace fs = std::filesystem;
  const bool write = !dest.empty();
  uint64_t entries = 0, unpacked = 0;
  archive_entry* entry = nullptr;
  for (;;) {
    int r = archive_read_next_header(a, &entry);
    if (r == ARCHIVE_EOF) return {};
    if (r < ARCHIVE_WARN) return ArchiveError(a, "read header");
    // Counted before any filtering, so directories and skipped links use up the limit too.
    if (++entries > limits.maxEntries) return errorf("more than {} entries in the archive", limits.maxEntries);
    const char* raw = archive_entry_pathname(entry);
    std::string name = raw ? raw : "";
    std::string cleaned;
    const std::string target = dest.empty() ? name : dest + "/" + name;
    // Checked ahead of the type, so a bad name fails the walk even on an entry that would be
    // skipped.
    if (!LocalEntryName(name, cleaned)) return errorf("invalid file path: {}", target);

    const auto type = archive_entry_filetype(entry);
    const bool link = archive_entry_hardlink(entry) != nullptr || archive_entry_symlink(entry) != nullptr;
    if (link || (type != AE_IFDIR && type != AE_IFREG)) continue;  // links, devices, pipes: skipped
    const fs::path out = fs::path(dest) / cleaned;
    // Nothing set-id, nothing writable by others; the owner keeps access.
    const mode_t perm = archive_entry_perm(entry) & 0755;
    if (type == AE_IFDIR) {
      // "." is dest itself, whose mode is left alone.
      if (write && cleaned != ".") {
        if (auto err = MakeDirs(out)) return err;
        ::chmod(out.c_str(), perm | 0700);
      }
      continue;
    }
    int fd = -1;
    if (write) {
      if (cleaned == ".") return errorf("invalid file path: {}", target);
      // An archive need not list a file's directories, so the parents are made here.
      if (auto err = MakeDirs(out.parent_path())) return err;
      // O_NOFOLLOW makes open fail when the last path element is a symlink. The mode applies only
      // to a newly created file: an entry with 0444 asks for 0644, before the umask.
      fd = ::open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, perm | 0600);
      if (fd < 0) return errorf("open {}: {}", out.string(), std::strerror(errno));
    }
    Error err = CopyData(a, fd, out.string(), unpacked, limits);
    // Closes the file on failure as well, but lets the earlier error win over one from close.
    if (fd >= 0 && ::close(fd) != 0 && !err) err = errorf("close {}: {}", out.string(), std::strerror(errno));
    if (err) return err;
  }
}

}  // namespace

CompressionType DetectType(std::string_view head) {
  // Four bytes are required even for gzip, whose mark is only two. What the gzip stream holds is
  // not looked at here.
  if (head.size() < 4) return CompressionType::Unknown;
  if (head.substr(0, 4) == std::string_view("PK\x03\x04", 4)) return CompressionType::Zip;
  if (static_cast<uint8_t>(head[0]) == 0x1f && static_cast<uint8_t>(head[1]) == 0x8b) return CompressionType::TarGz;
  return CompressionType::Unknown;
}

std::string_view TypeText(CompressionType t) {
  switch (t) {
    case CompressionType::Zip: return "zip";
    case CompressionType::TarGz: return "tar.gz";
    case CompressionType::Unknown: break;
  }
  return "unknown";
}

// Resolves "." and ".." by text alone: "a/./b/../c" becomes "a/c", while "a/../../b" fails because
// ".." meets an empty list. cleaned stays empty on failure.
bool LocalEntryName(std::string_view name, std::string& cleaned) {
  cleaned.clear();
  if (name.empty() || name.front() == '/') return false;
  if (name.find('\\') != std::string_view::npos || name.find(':') != std::string_view::npos) return false;
  if (name.find('\0') != std::string_view::npos) return false;
  std::vector<std::string_view> parts;
  size_t pos = 0;
  while (pos <= name.size()) {
    size_t slash = name.find('/', pos);
    std::string_view el = name.substr(pos, slash == std::string_view::npos ? std::string_view::npos : slash - pos);
    if (!el.empty() && el != ".") {
      if (ReservedName(el)) return false;
      if (el == "..") {
        if (parts.empty()) return false;
        parts.pop_back();
      } else {
        parts.push_back(el);
      }
    }
    if (slash == std::string_view::npos) break;
    pos = slash + 1;
  }
  if (parts.empty()) {
    cleaned.assign(1, '.');
    return true;
  }
  for (size_t i = 0; i < parts.size(); ++i) {
    if (i) cleaned += '/';
    cleaned.append(parts[i]);
  }
  return true;
}

Error ExtractFile(const std::string& archiveFile, CompressionType type, const std::string& dest,
                  const ArchiveLimits& limits) {
  // NewReader takes everything but Zip for tar.gz, so Unknown must be turned away first.
  if (type == CompressionType::Unknown) return errorf("unknown or unsupported file type");
  auto a = NewReader(type);
  if (archive_read_open_filename(a.get(), archiveFile.c_str(), 64 * 1024) != ARCHIVE_OK)
    return ArchiveError(a.get(), "open archive");
  return Walk(a.get(), dest, limits);
}

Error WalkMemory(std::string_view bytes, CompressionType type, const ArchiveLimits& limits) {
  if (type == CompressionType::Unknown) return errorf("unknown or unsupported file type");
  auto a = NewReader(type);
  if (archive_read_open_memory(a.get(), bytes.data(), bytes.size()) != ARCHIVE_OK)
    return ArchiveError(a.get(), "open archive");
  // An empty dest makes Walk read the entries and write nothing.
  return Walk(a.get(), "", limits);
}

}  // namespace krav::component::updater::detail
