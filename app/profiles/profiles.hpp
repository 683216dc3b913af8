// Profiles: their records in the profiles list and the database, their
// unique labels, and their encrypted files (profiles/<id>.yaml), written
// only after the core has checked the plain document.
#pragma once

#include "common/result.hpp"
#include "foundation/profile.hpp"

#include <qcoro/qcorotask.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace tarvix::foundation {
class AppPaths;
class AppLogger;
}  // namespace tarvix::foundation
namespace tarvix::state {
class Container;
}
namespace tarvix::database {
class AppDatabase;
}
namespace tarvix::core {
class CoreController;
}

namespace tarvix::profiles {

class DataCodec;
class HttpFetcher;

// A new profile: a fresh id, auto-update every 24 hours, standard override.
krav::Result<foundation::Profile> newProfile(std::string url = {}, std::optional<std::string> label = {});
// Work -> Work(1), Work(9) -> Work(10).
std::string uniqueProfileName(std::string_view name);
// The label to store for profile `id` so that no other profile has it.
std::string uniqueLabel(const std::vector<foundation::Profile>& profiles, const std::string& label, std::int64_t id);
// The list with the profile (unique label) in place of the one with its id,
// or appended; and the profile as stored.
std::pair<std::vector<foundation::Profile>, foundation::Profile> upsertProfileInList(
    std::vector<foundation::Profile> profiles, foundation::Profile profile);

// A plain copy of a document that only the core must read: a 0600 file in a
// private 0700 folder, removed when the object goes.
class PlainCopy {
 public:
  // Under <tempRoot>/tarvix-plain (made 0700 and checked to be ours).
  static krav::Result<PlainCopy> write(const std::string& tempRoot, std::string_view bytes);
  PlainCopy(PlainCopy&& o) noexcept : path_(std::move(o.path_)) { o.path_.clear(); }
  PlainCopy& operator=(PlainCopy&&) = delete;
  ~PlainCopy();
  const std::string& path() const { return path_; }

 private:
  explicit PlainCopy(std::string path) : path_(std::move(path)) {}
  std::string path_;
};

// Writes through a 0600 temporary file next to the target and a rename.
// The bytes reach the disk before the rename unless `sync` is off: for a
// file made again before every use (config.yaml), whose reader takes it
// from the page cache at once.
krav::Status writeFileAtomically(const std::string& path, std::string_view bytes, bool sync = true);

struct ProfileServices {
  state::Container& container;
  core::CoreController& core;
  DataCodec& codec;
  foundation::AppPaths& paths;
  foundation::AppLogger& logger;
  HttpFetcher& http;
  database::AppDatabase* database = nullptr;  // none: rows are not written
  // The debounced application of the current profile (the app controller's).
  std::function<void()> applyProfileDebounced;
  // The status update with start false (the last profile went).
  std::function<void()> stopProxy;
  // Where a database write nobody waits for reports its failure (on the
  // interface thread); none: the failure is dropped.
  std::function<void(const krav::Error&)> writeFailed;
};

class Profiles {
 public:
  explicit Profiles(ProfileServices services) : s_(std::move(services)) {}

  // Into the profiles list (unique label), the row written without waiting.
  foundation::Profile putProfile(const foundation::Profile& profile);
  void saveProfileAndSelect(const foundation::Profile& profile);
  // The list in its new order at once (each profile's order its index);
  // only the rows whose stored order differs are written, in one batch.
  // Gives the ids of the rows written.
  std::vector<std::int64_t> reorderProfiles(std::vector<foundation::Profile> profiles);
  // The list and row go at once; files and the provider cache after.
  QCoro::Task<void> deleteProfile(std::int64_t id);

  // <home>/profiles/<id>.yaml, created empty when missing and `create`.
  krav::Result<std::string> profileFile(const foundation::Profile& profile, bool create = true);
  // Downloads a URL profile whose file is missing; none otherwise.
  QCoro::Task<krav::Result<std::optional<foundation::Profile>>> ensureProfileFile(foundation::Profile profile);
  // Download, label and usage from the headers, then saveProfileFile.
  QCoro::Task<krav::Result<foundation::Profile>> updateProfileFromUrl(foundation::Profile profile);
  // The core checks a plain copy; then the encrypted document replaces the
  // profile file. A rejected document leaves the old file.
  QCoro::Task<krav::Result<foundation::Profile>> saveProfileFile(foundation::Profile profile, std::string bytes);
  // The provider panel's subscription into the first profile (a new one
  // labelled "kProxy" when there is none), stored, selected when nothing
  // is, and applied. A failure stores nothing and reaches the caller (the
  // panel flow shows it).
  QCoro::Task<krav::Status> saveSyncedProfile(std::string configText);
  // Downloads again and stores the profile; re-applies the current one.
  QCoro::Task<krav::Status> updateProfile(foundation::Profile profile, bool showLoading = false);

 private:
  bool deletedSince(std::int64_t id) const { return deleted_.count(id) != 0; }

  ProfileServices s_;
  // Ids deleted in this run: a download that ends after its profile was
  // deleted must not bring the profile (or its file) back.
  std::set<std::int64_t> deleted_;
};

}  // namespace tarvix::profiles
