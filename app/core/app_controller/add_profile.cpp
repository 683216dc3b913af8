// The three roads that add a profile: a subscription URL, a picked file,
// a QR code in a picked image. Each ends in the guarded run titled
// "Add Profile" on the profiles page.
#include "core/app_controller/app_controller.hpp"
#include "core/app_controller/qr_code.hpp"

#include "foundation/helpers.hpp"
#include "l10n/l10n_delegate.hpp"
#include "profiles/profiles.hpp"
#include "profiles/subscription.hpp"
#include "widgets/safe_run.hpp"

#include <filesystem>
#include <fstream>

namespace tarvix::core {

namespace f = foundation;
namespace fs = std::filesystem;

namespace {

// Named coroutines, not capturing lambdas: their arguments live in their
// own frames.
QCoro::Task<krav::Status> downloadNewProfile(profiles::Profiles& profiles, std::string url,
                                             std::optional<f::Profile>& made) {
  // A refused URL ends the task here, before any download starts.
  auto fresh = profiles::newProfile(std::move(url));
  if (!fresh) co_return fresh.error();
  auto loaded = co_await profiles.updateProfileFromUrl(*fresh);
  if (!loaded) co_return loaded.error();
  // Written only on success; the caller reads an empty value as "nothing was added", so every
  // failure path must leave it untouched.
  made = std::move(*loaded);
  co_return krav::Status{};
}

// Has the same contract as downloadNewProfile, but the content comes from bytes already in memory,
// so nothing is fetched here.
QCoro::Task<krav::Status> storeNewFileProfile(profiles::Profiles& profiles, std::string label, std::string bytes,
                                              std::optional<f::Profile>& made) {
  // The empty first argument is the URL: a profile made from a file has none, and the label takes
  // its place.
  auto fresh = profiles::newProfile({}, std::move(label));
  if (!fresh) co_return fresh.error();
  auto saved = co_await profiles.saveProfileFile(*fresh, std::move(bytes));
  if (!saved) co_return saved.error();
  made = std::move(*saved);
  co_return krav::Status{};
}

// At most `cap` bytes: a file that grew past its checked size still fails.
krav::Result<std::string> readCapped(const std::string& path, std::int64_t cap) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return krav::errorf("cannot read {}", fs::path(path).filename().string());
  // One byte more than the cap is what exposes an oversized file. With a cap of 10, a 10-byte file
  // yields 10 bytes and passes, while a 25-byte file yields 11 and is refused; a buffer of exactly
  // 10 would silently cut it short.
  std::string bytes(std::size_t(cap) + 1, '\0');
  in.read(bytes.data(), std::streamsize(bytes.size()));
  // A file shorter than the buffer sets the eof and fail bits, which is the normal case here; only
  // the bad bit means that reading itself broke.
  if (in.bad()) return krav::errorf("cannot read {}", fs::path(path).filename().string());
  bytes.resize(std::size_t(in.gcount()));
  if (std::int64_t(bytes.size()) > cap) return krav::errorf("the file is larger than {} bytes", cap);
  return bytes;
}

// The picked file's name, path and bytes within the cap; none when nothing
// was picked.
krav::Result<std::optional<f::PickedFile>> pickCapped(const f::OpenDialog& dialog, std::int64_t cap) {
  auto picked = f::pickFile(dialog, false);
  // Both a picker error and a cancelled pick go back unchanged, so callers must test for the error
  // first and then for the empty value.
  if (!picked || !*picked) return picked;
  f::PickedFile file = std::move(**picked);
  // Refuses by the size the picker reported, before anything is allocated; readCapped then
  // enforces the cap on what is really read.
  if (file.size > cap) return krav::errorf("the file is larger than {} bytes", cap);
  auto bytes = readCapped(file.path, cap);
  if (!bytes) return bytes.error();
  // The size is replaced by the count actually read, so size and bytes agree even if the file
  // changed after the pick.
  file.size = std::int64_t(bytes->size());
  file.bytes = std::move(*bytes);
  return std::optional<f::PickedFile>(std::move(file));
}

}  // namespace

// Has three outcomes: an error, an empty value for a cancelled pick, or the URL. The image goes
// through the same capped read as a profile file, with the limit for images.
krav::Result<std::optional<std::string>> AppController::pickQrCodeUrl(const f::OpenDialog& dialog,
                                                                     const QrImageLimits& limits) {
  auto picked = pickCapped(dialog, limits.maxFileBytes);
  if (!picked) return picked.error();
  if (!*picked) return std::optional<std::string>();
  const std::string invalid = l10n::appL10n().pleaseUploadValidQrcode().toStdString();
  auto text = firstQrCodeText(*(*picked)->bytes, limits);
  // An unreadable image or one without a code: the same message to the user.
  if (!text || !*text || !f::isUrl(**text)) {
    // Only a decoding error leaves a log line; an image without a code, or with text that is not a
    // URL, is an ordinary user mistake.
    if (!text) logger_.warn("[profiles] QR image refused: " + text.error().Message());
    return krav::Error::New(invalid);
  }
  return std::optional<std::string>(**text);
}

// Serves failures that happen before the guarded run begins, which controllerSafeRun therefore
// cannot report. The final true asks for the silent form, so no dialog callback is supplied.
void AppController::reportPickFailure(const krav::Error& error) {
  auto& notices = s_.core.notices;
  widgets::reportSafeRunFailure({std::nullopt, error.Message(), "", true},
                                {[&notices](std::string_view text) { notices.notifyMessage(text); }, {}});
}

QCoro::Task<bool> AppController::addProfileFromUrl(std::string url, std::function<void()> popRoutes) {
  // The callback is optional, and calling an empty std::function would throw.
  if (popRoutes) popRoutes();
  setCurrentPageLabel(f::PageLabel::profiles);
  std::optional<f::Profile> made;
  std::string title = l10n::appL10n().addProfile().toStdString();
  auto& profiles = s_.profiles;
  // Named first: g++ 12 destroys a capturing lambda written inside co_await twice.
  std::function<QCoro::Task<krav::Status>()> download = [&profiles, url, &made] {
    // Capturing made by reference is sound because this coroutine's frame holds it and stays
    // suspended until the run ends.
    return downloadNewProfile(profiles, url, made);
  };
  auto guarded = controllerSafeRun(std::move(download), f::LoadingTag::profiles, title);
  co_await std::move(guarded);
  // The guarded run has already shown any failure, so the profile itself decides whether to go on.
  if (!made) co_return false;
  profiles.saveProfileAndSelect(*made);
  logger_.info("[profiles] profile " + std::to_string(made->id) + " added from a URL and selected");
  lastAddedId_ = made->id;
  co_return true;
}

QCoro::Task<bool> AppController::addProfileFromFile(f::OpenDialog dialog, std::function<void()> popRoutes) {
  auto picked = pickCapped(dialog, profiles::DownloadLimits{}.maxBodyBytes);
  if (!picked) {
    reportPickFailure(picked.error());
    co_return false;
  }
  // A cancelled pick returns before popRoutes, which leaves the user's open pages as they were.
  if (!*picked || !(*picked)->bytes) co_return false;
  if (popRoutes) popRoutes();
  setCurrentPageLabel(f::PageLabel::profiles);
  std::optional<f::Profile> made;
  std::string title = l10n::appL10n().addProfile().toStdString();
  auto& profiles = s_.profiles;
  std::string label = (*picked)->name;
  std::string bytes = std::move(*(*picked)->bytes);
  // The bytes are moved into the closure, so the picked file's copy is spent from here on.
  std::function<QCoro::Task<krav::Status>()> store = [&profiles, label, bytes = std::move(bytes), &made] {
    return storeNewFileProfile(profiles, label, bytes, made);
  };
  auto guarded = controllerSafeRun(std::move(store), f::LoadingTag::profiles, title);
  co_await std::move(guarded);
  if (!made) co_return false;
  profiles.saveProfileAndSelect(*made);
  logger_.info("[profiles] profile " + std::to_string(made->id) + " added from a file and selected");
  co_return true;
}

QCoro::Task<bool> AppController::addProfileFromQrCode(f::OpenDialog dialog, std::function<void()> popRoutes) {
  auto url = pickQrCodeUrl(dialog);
  if (!url) {
    reportPickFailure(url.error());
    co_return false;
  }
  if (!*url) co_return false;
  // The callback is handed over uncalled: addProfileFromUrl closes the routes itself, and only now
  // that a URL is known.
  auto add = addProfileFromUrl(std::move(**url), std::move(popRoutes));
  bool added = co_await std::move(add);
  co_return added;
}

}  // namespace tarvix::core
