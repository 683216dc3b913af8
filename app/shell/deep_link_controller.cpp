#include "shell/deep_link_controller.hpp"

#include "core/app_controller/app_controller.hpp"
#include "l10n/l10n_delegate.hpp"
#include "profiles/profiles.hpp"

namespace tarvix::shell {

namespace {
// A named coroutine, not a capturing lambda: its arguments live in its
// own frame.
QCoro::Task<krav::Status> downloadNewProfile(profiles::Profiles& profiles, std::string url,
                                             std::optional<foundation::Profile>& made) {
  auto fresh = profiles::newProfile(std::move(url));
  if (!fresh) co_return fresh.error();
  auto loaded = co_await profiles.updateProfileFromUrl(*fresh);
  if (!loaded) co_return loaded.error();
  made = std::move(*loaded);
  co_return krav::Status{};
}
}  // namespace

QCoro::Task<bool> addProfileFromUrl(core::AppController& app, profiles::Profiles& profiles, std::string url) {
  std::optional<foundation::Profile> made;
  std::string title = l10n::appL10n().addProfile().toStdString();
  // Named first: g++ 12 destroys a capturing lambda written inside co_await twice.
  std::function<QCoro::Task<krav::Status>()> download = [&profiles, url, &made] {
    return downloadNewProfile(profiles, url, made);
  };
  auto guarded = app.controllerSafeRun(std::move(download), std::nullopt, title);
  co_await std::move(guarded);
  if (!made) co_return false;
  profiles.saveProfileAndSelect(*made);
  co_return true;
}

}  // namespace tarvix::shell
