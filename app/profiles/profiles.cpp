/*
 * Keeps the profile list, the database rows, the current selection and the encrypted profile files
 * in step. An update flows from updateProfile through updateProfileFromUrl, which downloads, to
 * saveProfileFile, which has the core check a plain copy before the encrypted text replaces the
 * file; only then does putProfile publish the record and start the row's write. The list changes
 * first and the database follows without being awaited. Deletion can happen while a coroutine is
 * suspended, so the ids in deleted_ are checked again after such waits, before anything is stored.
 */
#include "profiles/profiles.hpp"

#include "core/controller.hpp"
#include "database/database.hpp"
#include "foundation/helpers.hpp"
#include "foundation/logging.hpp"
#include "foundation/paths.hpp"
#include "foundation/redact.hpp"
#include "profiles/data_codec.hpp"
#include "profiles/subscription.hpp"
#include "state/families.hpp"
#include "state/settings_notifiers.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <regex>
#include <thread>

namespace tarvix::profiles {

namespace f = foundation;
namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Only builds the record; nothing is stored, and the label may be empty or a duplicate until
// putProfile settles it. Fails when no id can be generated.
krav::Result<f::Profile> newProfile(std::string url, std::optional<std::string> label) {
  auto id = f::SnowflakeIdGenerator::instance().nextId();
  if (!id) return id.error();
  f::Profile p;
  p.id = *id;
  p.label = label.value_or(std::string());
  p.url = std::move(url);
  p.autoUpdate = true;
  p.autoUpdateDuration = 24h;
  p.overwriteType = f::OverwriteType::standard;
  return p;
}

std::string uniqueProfileName(std::string_view name) {
  // Only a number in parentheses at the very end counts: "Work(2) old" becomes "Work(2) old(1)".
  static const std::regex trailing(R"(\((\d+)\)$)");
  std::string s(name);
  std::smatch m;
  if (std::regex_search(s, m, trailing)) {
    // Counted as text so that any number of digits advances.
    std::string digits = m[1].str();
    // Adds one from the last digit leftwards: a 9 turns to 0 and carries, any other digit takes
    // the carry and ends the loop. "Work(129)" becomes "Work(130)".
    int i = static_cast<int>(digits.size()) - 1;
    for (; i >= 0; --i) {
      if (digits[static_cast<std::size_t>(i)] == '9') {
        digits[static_cast<std::size_t>(i)] = '0';
      } else {
        ++digits[static_cast<std::size_t>(i)];
        break;
      }
    }
    // The carry ran past the first digit, as when 99 has become 00; the added 1 makes it 100.
    if (i < 0) digits.insert(digits.begin(), '1');
    return s.substr(0, static_cast<std::size_t>(m.position(0))) + "(" + digits + ")";
  }
  return s + "(1)";
}

// Counts up until no other profile has the name: with "Work" and "Work(1)" taken, "Work" ends as
// "Work(2)". The comparison uses the trimmed label, or the id in place of a blank one.
std::string uniqueLabel(const std::vector<f::Profile>& profiles, const std::string& label, std::int64_t id) {
  std::string current = label;
  for (;;) {
    std::string trimmed = f::trimText(current);
    std::string candidate = trimmed.empty() ? std::to_string(id) : trimmed;
    bool taken = false;
    for (const auto& p : profiles)
      if (p.id != id && p.label == candidate) taken = true;
    if (!taken) return current;
    current = uniqueProfileName(candidate);
  }
}

std::pair<std::vector<f::Profile>, f::Profile> upsertProfileInList(std::vector<f::Profile> profiles,
                                                                  f::Profile profile) {
  profile = profile.with(&f::Profile::label, uniqueLabel(profiles, profile.label, profile.id));
  bool replaced = false;
  for (auto& p : profiles)
    if (p.id == profile.id) {
      // Replaced in place, so an update does not move the profile within the list.
      p = profile;
      replaced = true;
      break;
    }
  if (!replaced) profiles.push_back(profile);
  return {std::move(profiles), std::move(profile)};
}

// ---- Files ----

namespace {

// Call it directly after the failed system call, while errno still holds that call's error.
krav::Error errnoError(const std::string& what, const std::string& path) {
  return krav::Error::New(what + " " + path + ": " + std::strerror(errno));
}

krav::Status writeAll(int fd, std::string_view bytes, const std::string& path) {
  std::size_t done = 0;
  // write may take only part of the bytes, so it goes on from where the last call stopped; an
  // interrupted call is repeated.
  while (done < bytes.size()) {
    ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      return errnoError("write", path);
    }
    done += static_cast<std::size_t>(n);
  }
  return {};
}

}  // namespace

krav::Status writeFileAtomically(const std::string& path, std::string_view bytes, bool sync) {
  std::error_code ec;
  fs::path target(path);
  fs::create_directories(target.parent_path(), ec);
  if (ec) return krav::Error::New("create " + target.parent_path().string() + ": " + ec.message());
  // The temporary file sits in the target's own folder because rename replaces a file atomically
  // only within one filesystem. A reader of the target sees the old content or the new, never a
  // part. The unique suffix keeps two writers apart.
  const std::string temp = (target.parent_path() / ("." + target.filename().string() + "." + f::uniqueId())).string();
  int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (fd < 0) return errnoError("create", temp);
  auto st = writeAll(fd, bytes, temp);
  // Without the sync a crash soon after the rename could leave the new name on a file whose data
  // never reached the disk.
  if (st && sync && ::fsync(fd) != 0) st = errnoError("sync", temp);
  ::close(fd);
  if (st && ::rename(temp.c_str(), path.c_str()) != 0) st = errnoError("rename", temp);
  // Each step above runs only while `st` is good, so the first error is the one returned; the
  // target is then untouched and the leftover is removed here.
  if (!st) ::unlink(temp.c_str());
  return st;
}

krav::Result<PlainCopy> PlainCopy::write(const std::string& tempRoot, std::string_view bytes) {
  const std::string dir = (fs::path(tempRoot) / "tarvix-plain").string();
  std::error_code ec;
  fs::create_directories(tempRoot, ec);
  // An existing entry is accepted for now; the checks that follow decide whether it can be used.
  if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) return errnoError("create", dir);
  struct stat st {};
  // A folder someone else made (or a link to one) could expose the copy.
  if (::lstat(dir.c_str(), &st) != 0) return errnoError("stat", dir);
  // lstat does not follow links, so a symbolic link fails the directory test even when it points
  // to a folder of ours.
  if (!S_ISDIR(st.st_mode) || st.st_uid != ::geteuid())
    return krav::Error::New("the private folder " + dir + " is not ours");
  // Any group or other permission bit leads to a chmod: 0755 masked with 0077 leaves 0055, while
  // 0700 leaves 0.
  if ((st.st_mode & 0077) != 0 && ::chmod(dir.c_str(), 0700) != 0) return errnoError("chmod", dir);
  const std::string path = (fs::path(dir) / ("temp" + f::uniqueId())).string();
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) return errnoError("create", path);
  // Owned before the first byte is written, so a failed write removes the partial file on return.
  PlainCopy copy(path);
  auto w = writeAll(fd, bytes, path);
  ::close(fd);
  if (!w) return w.error();
  return copy;
}

PlainCopy::~PlainCopy() {
  // A moved-from copy has an empty path, so only the last holder deletes the file.
  if (!path_.empty()) ::unlink(path_.c_str());
}

// ---- Profiles ----

f::Profile Profiles::putProfile(const f::Profile& profile) {
  auto& notifier = s_.container.notifier(state::profilesProvider);
  // The stored profile's label can differ from the one passed in; callers that need the final
  // label must use the return value.
  auto [list, stored] = upsertProfileInList(notifier.state(), profile);
  notifier.setState(std::move(list));
  if (s_.database) {
    auto written = std::make_shared<std::future<krav::Status>>(s_.database->profilesDao().putProfile(stored));
    if (s_.writeFailed) {
      // Nobody awaits the row: its failure goes to the reporter instead of
      // vanishing (the list keeps the new state either way).
      std::thread([written, report = s_.writeFailed, scheduler = &s_.container.scheduler()] {
        krav::Status st = written->get();
        if (!st) scheduler->post([report, error = st.error()] { report(error); });
      }).detach();
    }
  }
  return stored;
}

// The new profile is selected only when nothing is, or when the selected id is no longer in the
// list. putProfile runs first so that the list searched already contains this profile.
void Profiles::saveProfileAndSelect(const f::Profile& profile) {
  putProfile(profile);
  auto current = s_.container.read(state::currentProfileIdProvider);
  const auto& list = s_.container.read(state::profilesProvider);
  if (current)
    for (const auto& p : list)
      if (p.id == *current) return;
  s_.container.notifier(state::currentProfileIdProvider).setState(profile.id);
}

std::vector<std::int64_t> Profiles::reorderProfiles(std::vector<f::Profile> profiles) {
  std::vector<database::ProfilesCompanion> rows;
  std::vector<std::int64_t> written;
  for (std::size_t i = 0; i < profiles.size(); ++i) {
    const auto position = static_cast<std::int64_t>(i);
    // With stored orders 0, 1, 2, swapping the last two writes two rows, while moving the last to
    // the front changes all three positions and writes three.
    if (profiles[i].order == position) continue;
    // The published list carries the new orders too: a later sort compares
    // with what is stored, not with the orders read at start.
    profiles[i] = profiles[i].with(&f::Profile::order, std::optional<std::int64_t>(position));
    rows.push_back(database::toCompanion(profiles[i], std::optional<std::optional<std::int64_t>>(position)));
    written.push_back(profiles[i].id);
  }
  // The list is moved away here, so rows and ids have to be collected before this point.
  s_.container.notifier(state::profilesProvider).setState(std::move(profiles));
  if (s_.database && !rows.empty()) {
    auto done = std::make_shared<std::future<krav::Status>>(s_.database->profilesDao().saveProfilesOrder(std::move(rows)));
    if (s_.writeFailed) {
      // Waiting for the row would block the caller, so a separate thread does it and posts a
      // failure back through the scheduler, which must still exist by then.
      std::thread([done, report = s_.writeFailed, scheduler = &s_.container.scheduler()] {
        krav::Status st = done->get();
        if (!st) scheduler->post([report, error = st.error()] { report(error); });
      }).detach();
    }
  }
  return written;
}

QCoro::Task<void> Profiles::deleteProfile(std::int64_t id) {
  // Marked before anything else, so an update suspended in a download or check finds the id when
  // it resumes.
  deleted_.insert(id);
  auto& notifier = s_.container.notifier(state::profilesProvider);
  std::vector<f::Profile> rest;
  for (const auto& p : notifier.state())
    if (p.id != id) rest.push_back(p);
  notifier.setState(rest);
  if (s_.database) (void)s_.database->profilesDao().deleteProfile(id);

  const auto current = s_.container.read(state::currentProfileIdProvider);
  if (current && *current == id) {
    // The selection must not keep a deleted id: the first remaining profile takes over, and with
    // none left the selection is cleared and the proxy stopped.
    if (rest.empty()) {
      s_.container.notifier(state::currentProfileIdProvider).setState(std::nullopt);
      if (s_.stopProxy) s_.stopProxy();
    } else {
      s_.container.notifier(state::currentProfileIdProvider).setState(rest.front().id);
    }
  }

  // The files after the list: a missing file is no error.
  if (auto path = s_.paths.profilePath(id)) {
    std::error_code ec;
    fs::remove_all(*path, ec);
  }
  // Profile 42's provider files are in providers/42 under the profiles folder. The core deletes
  // them, and its answer is dropped because the profile is already gone from the list.
  if (auto dir = s_.paths.profilesDirPath()) {
    (void)co_await s_.core.deleteFile((fs::path(*dir) / "providers" / std::to_string(id)).string());
  }
}

krav::Result<std::string> Profiles::profileFile(const f::Profile& profile, bool create) {
  auto path = s_.paths.profilePath(profile.id);
  if (!path) return path.error();
  std::error_code ec;
  if (create && !fs::exists(*path, ec)) {
    if (auto st = writeFileAtomically(*path, {}); !st) return st.error();
  }
  return *path;
}

// None means that nothing was downloaded, either because the file is there or because the profile
// has no URL. A downloaded profile is only returned; putting it in the list is left to the caller.
QCoro::Task<krav::Result<std::optional<f::Profile>>> Profiles::ensureProfileFile(f::Profile profile) {
  auto path = profileFile(profile, false);
  if (!path) co_return path.error();
  std::error_code ec;
  if (fs::exists(*path, ec) || profile.url.empty()) co_return std::optional<f::Profile>();
  auto updated = co_await updateProfileFromUrl(std::move(profile));
  if (!updated) co_return updated.error();
  co_return std::optional<f::Profile>(std::move(*updated));
}

QCoro::Task<krav::Result<f::Profile>> Profiles::updateProfileFromUrl(f::Profile profile) {
  auto response = co_await s_.http.get(profile.url);
  if (!response) co_return response.error();
  auto disposition = response->header("content-disposition");
  if (!disposition) co_return disposition.error();
  auto userinfo = response->header("subscription-userinfo");
  if (!userinfo) co_return userinfo.error();
  const std::string fileName = fileNameFromContentDisposition(*disposition).value_or(std::string());
  // The profile's own label is offered first, then the file name from the header, then the id; a
  // header without a file name contributes an empty string.
  std::string label = f::firstNonBlank(profile.label, {fileName, std::to_string(profile.id)});
  profile = profile.with(&f::Profile::label, std::move(label))
                .with(&f::Profile::subscriptionInfo, std::optional<f::SubscriptionInfo>(parseSubscriptionInfo(*userinfo)));
  auto saved = co_await saveProfileFile(std::move(profile), std::move(response->body));
  co_return saved;
}

// Changes the file only: the returned profile with its new update date still has to go through
// putProfile.
QCoro::Task<krav::Result<f::Profile>> Profiles::saveProfileFile(f::Profile profile, std::string bytes) {
  auto temp = s_.paths.tempFilePath();
  if (!temp) co_return temp.error();
  // Only the folder of the temporary path is used; PlainCopy picks its own file name beneath it.
  krav::Result<PlainCopy> plain = PlainCopy::write(fs::path(*temp).parent_path().string(), bytes);
  if (!plain) co_return plain.error();
  auto verdict = co_await s_.core.validateConfig(plain->path());
  { PlainCopy gone = std::move(*plain); }  // the plain text goes before anything else happens
  if (!verdict) co_return verdict.error();
  // An empty verdict means the core accepted the document; other text is its reason for refusing.
  if (!verdict->empty()) co_return krav::Error::New(*verdict);
  // The profile may have been deleted while the core was checking. There is no co_await between
  // this test and the write, so the coroutine does not give way to a deletion in between.
  if (deletedSince(profile.id)) co_return krav::Error::New("the profile was deleted during its update");
  auto encrypted = s_.codec.encode(bytes);
  if (!encrypted) co_return encrypted.error();
  auto path = s_.paths.profilePath(profile.id);
  if (!path) co_return path.error();
  if (auto st = writeFileAtomically(*path, *encrypted); !st) co_return st.error();
  co_return profile.with(&f::Profile::lastUpdateDate, std::optional<f::DateTime>(f::DateTime::now()));
}

QCoro::Task<krav::Status> Profiles::saveSyncedProfile(std::string configText) {
  const auto& list = s_.container.read(state::profilesProvider);
  f::Profile target;
  if (!list.empty()) {
    // A copy, since the list can change during the wait below. The existing profile keeps its id,
    // label and URL; its file's content is replaced.
    target = list.front();
  } else {
    auto fresh = newProfile({}, std::string("kProxy"));
    if (!fresh) co_return fresh.error();
    target = *fresh;
  }
  auto saved = co_await saveProfileFile(std::move(target), std::move(configText));
  if (!saved) co_return saved.error();
  saveProfileAndSelect(*saved);
  if (s_.applyProfileDebounced) s_.applyProfileDebounced();
  co_return krav::Status{};
}

// There is no early return between setting the loading flag and clearing it, so a new exit path
// must clear it too.
QCoro::Task<krav::Status> Profiles::updateProfile(f::Profile profile, bool showLoading) {
  const std::string key = "profile_" + std::to_string(profile.id);
  if (showLoading) s_.container.notifier(state::isUpdatingProvider(key)).setState(true);
  auto updated = co_await updateProfileFromUrl(profile);
  krav::Status out;
  if (!updated) {
    out = updated.error();
  } else if (deletedSince(profile.id)) {
    out = krav::Error::New("the profile was deleted during its update");
  } else {
    putProfile(*updated);
    auto current = s_.container.read(state::currentProfileIdProvider);
    // Other profiles are only stored; the running configuration depends on the selected one.
    if (current && *current == profile.id && s_.applyProfileDebounced) s_.applyProfileDebounced();
  }
  s_.container.notifier(state::isUpdatingProvider(key)).setState(false);
  co_return out;
}

}  // namespace tarvix::profiles
