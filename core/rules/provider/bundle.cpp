/*
 * Walks through a 7z archive up to one named entry and hands that entry out as an object owning
 * the still open archive. Open leaves the reader at the entry's data, ReadAll takes the data once,
 * and Close releases archive and handle. MakeBundleFile puts all this off until its opener is
 * called, so making an opener does not touch the archive.
 */
#include "rules/provider/bundle.hpp"

#include "common/path.hpp"

#include <archive.h>
#include <archive_entry.h>

#include <chrono>

namespace krav::rules::provider {

struct bundleFile::Handle {
  archive* a = nullptr;
};

namespace {

// Must run before the archive is freed, since libarchive keeps the text inside it.
Error ArchiveError(archive* a) {
  const char* text = a ? archive_error_string(a) : nullptr;
  return Error::New(text ? text : "archive error");
}

// Entries larger than this are refused: rule sets are a few MiB.
constexpr int64_t kMaxEntrySize = int64_t{256} << 20;

}  // namespace

Result<std::unique_ptr<bundleFile>> Open(std::string_view pathInBundle) {
  std::string archivePath = homePaths().BundleMRS();
  archive* a = archive_read_new();
  if (!a) return errorf("open bundle file error: out of memory");
  archive_read_support_format_7zip(a);
  archive_read_support_filter_all(a);
  if (archivePath.empty()) {
    archive_read_free(a);
    Error cause = Error::New("open BundleMRS.7z: no such file or directory", ErrorKind::NotFound);
    return wrapf(cause, "open bundle file error: {}", cause);
  }
  if (archive_read_open_filename(a, archivePath.c_str(), 64 * 1024) != ARCHIVE_OK) {
    Error cause = ArchiveError(a);
    archive_read_free(a);
    return wrapf(cause, "open bundle file error: {}", cause);
  }
  archive_entry* entry = nullptr;
  while (true) {
    int r = archive_read_next_header(a, &entry);
    if (r == ARCHIVE_EOF) {
      archive_read_free(a);
      Error cause = errorf("open {}: file does not exist", pathInBundle);
      return wrapf(cause, "open path in bundle file error: {}", cause);
    }
    // A warning still leaves a usable header, so the search goes on.
    if (r != ARCHIVE_OK && r != ARCHIVE_WARN) {
      Error cause = ArchiveError(a);
      archive_read_free(a);
      return wrapf(cause, "open path in bundle file error: {}", cause);
    }
    const char* name = archive_entry_pathname(entry);
    // The name must equal the path exactly, and a directory of that name is passed over.
    if (name && pathInBundle == name && archive_entry_filetype(entry) == AE_IFREG) break;
  }
  auto mtime = std::chrono::system_clock::from_time_t(archive_entry_mtime(entry)) +
               std::chrono::duration_cast<std::chrono::system_clock::duration>(
                   std::chrono::nanoseconds(archive_entry_mtime_nsec(entry)));
  // -1 marks an unknown size. The entry belongs to the archive, so time and size are copied out
  // here.
  int64_t size = archive_entry_size_is_set(entry) ? archive_entry_size(entry) : -1;
  auto* h = new bundleFile::Handle{a};
  return std::unique_ptr<bundleFile>(new bundleFile(h, mtime, size));
}

bundleFile::~bundleFile() { (void)Close(); }

Result<std::string> bundleFile::ReadAll() {
  if (!h_) return ErrClosed();
  if (read_) return std::string();
  // The archive can only be read forward, so a later call gets an empty string, also after a
  // failed read.
  read_ = true;
  std::string out;
  // Checked before reserve, so a huge declared size allocates nothing.
  if (size_ > kMaxEntrySize) return errorf("bundle entry too large: {} bytes", size_);
  if (size_ > 0) out.reserve(static_cast<size_t>(size_));
  char buf[64 * 1024];
  while (true) {
    la_ssize_t n = archive_read_data(h_->a, buf, sizeof buf);
    if (n < 0) return ArchiveError(h_->a);
    if (n == 0) break;
    out.append(buf, static_cast<size_t>(n));
    // The running total also covers entries whose size is unknown or declared too small.
    if (static_cast<int64_t>(out.size()) > kMaxEntrySize) return errorf("bundle entry too large");
  }
  return out;
}

Result<component::resource::SystemTime> bundleFile::ModTime() { return mtime_; }

Status bundleFile::Close() {
  // Makes a second Close harmless; the destructor relies on this after an explicit Close.
  if (!h_) return {};
  std::vector<Error> errs;
  // The entry needs no closing of its own; the archive does.
  if (archive_read_close(h_->a) != ARCHIVE_OK) errs.push_back(ArchiveError(h_->a));
  if (archive_read_free(h_->a) != ARCHIVE_OK) errs.push_back(errorf("free archive"));
  delete h_;
  h_ = nullptr;
  return Error::Join(std::move(errs));
}

component::resource::BundleOpener MakeBundleFile(std::string pathInBundle) {
  if (pathInBundle.empty()) return {};
  return [pathInBundle = std::move(pathInBundle)]() -> Result<std::unique_ptr<component::resource::BundleFile>> {
    auto f = Open(pathInBundle);
    if (!f) return f.error();
    return std::unique_ptr<component::resource::BundleFile>(std::move(*f));
  };
}

}  // namespace krav::rules::provider
