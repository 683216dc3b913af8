#include "component/updater/updater.hpp"

#include "common/log/log.hpp"
#include "common/path.hpp"

#include <atomic>
#include <filesystem>
#include <system_error>

namespace krav::component::updater {

namespace {

struct Globals {
  std::mutex mu;
  AutoUpdateSettings autoUpdate;
  std::atomic<UIUpdaterPtr> ui;
};

Globals& G() {
  static Globals& g = *new Globals();
  return g;
}

bool HasEntries(const std::string& dir) {
  std::error_code ec;
  std::filesystem::directory_iterator it(dir, ec);
  return !ec && it != std::filesystem::directory_iterator();
}

}  // namespace

void SetAutoUpdateSettings(AutoUpdateSettings settings) {
  std::lock_guard lock(G().mu);
  G().autoUpdate = settings;
}

AutoUpdateSettings GetAutoUpdateSettings() {
  std::lock_guard lock(G().mu);
  return G().autoUpdate;
}

void UIUpdater::AutoDownloadUI() {
  std::lock_guard lock(mu_);
  if (!autoDownload_) return;
  if (HasEntries(dir_)) {
    log::Infoln("UI already exists, skip downloading");
    return;
  }
  log::Infoln("External UI downloading ...");
  // The archive download and unpacking come with the updater subsystem.
  log::Errorln("Error downloading UI: {}", "the dashboard download is not part of this build yet");
}

UIUpdaterPtr NewUiUpdater(const std::string& path, const std::string& url, const std::string& name) {
  std::filesystem::path dir = path.empty() ? std::filesystem::path(homePaths().Resolve("ui"))
                                           : std::filesystem::path(homePaths().Resolve(path));
  if (!name.empty()) dir /= name;
  return std::make_shared<UIUpdater>(dir.lexically_normal().string(), url, !path.empty() || !name.empty());
}

void SetDefaultUiUpdater(UIUpdaterPtr updater) { G().ui.store(std::move(updater)); }
UIUpdaterPtr DefaultUiUpdater() { return G().ui.load(); }

}  // namespace krav::component::updater

namespace krav::component::updater {

awaitable<Status> UIUpdater::DownloadUI() { co_return Error::New("the dashboard download is not part of this build yet"); }

awaitable<Status> UpdateGeoDatabases() { co_return Error::New("the geo database update is not part of this build yet"); }

awaitable<Status> CoreUpdater::Update(std::string, std::string, bool) {
  co_return Error::New("the core update is not part of this build yet");
}

}  // namespace krav::component::updater
