// The rule-set archive: one rule-set file read from inside the 7z archive
// "BundleMRS.7z" of the home directory, so that a provider can start from
// that copy when its own local file is missing or unusable.
#pragma once

#include "common/result.hpp"
#include "component/resource/fetcher.hpp"

#include <memory>
#include <string>
#include <string_view>

namespace krav::rules::provider {

// An opened archive entry; Close (or the destructor) closes the entry and
// then the archive.
class bundleFile final : public component::resource::BundleFile {
 public:
  ~bundleFile() override;
  bundleFile(const bundleFile&) = delete;
  bundleFile& operator=(const bundleFile&) = delete;

  // The whole entry; read once.
  Result<std::string> ReadAll() override;
  Result<component::resource::SystemTime> ModTime() override;
  int64_t Size() const { return size_; }
  // Every failure of closing, joined.
  Status Close();

  struct Handle;

 private:
  friend Result<std::unique_ptr<bundleFile>> Open(std::string_view pathInBundle);
  bundleFile(Handle* h, component::resource::SystemTime mtime, int64_t size)
      : h_(h), mtime_(mtime), size_(size) {}

  Handle* h_;
  component::resource::SystemTime mtime_;
  int64_t size_;
  bool read_ = false;
};

// Opens the entry of the archive at the home directory's BundleMRS.7z.
// "open bundle file error: ..." when the archive cannot be opened, "open
// path in bundle file error: ..." when the entry is not in it (the archive
// is closed again).
Result<std::unique_ptr<bundleFile>> Open(std::string_view pathInBundle);

// An opener that runs Open with the path each time it is called; none for
// an empty path.
component::resource::BundleOpener MakeBundleFile(std::string pathInBundle);

}  // namespace krav::rules::provider
