/*
 * Keeps the updater state the whole process shares, and builds dashboard updaters from a
 * configured path and name. The geodata settings are copied in and out under one mutex, while the
 * current dashboard updater is an atomically stored shared pointer that doesn't take that mutex.
 */
#include "component/updater/updater.hpp"

#include "common/path.hpp"
#include "common/atomic/shared_ptr.hpp"

#include <filesystem>
#include <mutex>

namespace krav::component::updater {

namespace {

struct Globals {
  std::mutex mu;
  AutoUpdateSettings autoUpdate;
  atomic::SharedPtrOf<UIUpdaterPtr> ui;
};

// Allocated on first use and never deleted, so code that still runs during static destruction
// finds it alive.
Globals& UpdaterGlobals() {
  static Globals& g = *new Globals();
  return g;
}

}  // namespace

void SetAutoUpdateSettings(AutoUpdateSettings settings) {
  std::lock_guard lock(UpdaterGlobals().mu);
  UpdaterGlobals().autoUpdate = settings;
}

AutoUpdateSettings GetAutoUpdateSettings() {
  std::lock_guard lock(UpdaterGlobals().mu);
  return UpdaterGlobals().autoUpdate;
}

UIUpdaterPtr NewUiUpdater(const std::string& path, const std::string& url, const std::string& name) {
  std::filesystem::path dir = path.empty() ? std::filesystem::path(homePaths().Resolve("ui"))
                                           : std::filesystem::path(homePaths().Resolve(path));
  // With an empty path and the name "x" the folder is the home directory's "ui/x", and the name
  // alone turns automatic download on.
  if (!name.empty()) dir /= name;
  return std::make_shared<UIUpdater>(dir.lexically_normal().string(), url, !path.empty() || !name.empty());
}

void SetDefaultUiUpdater(UIUpdaterPtr updater) { UpdaterGlobals().ui.store(std::move(updater)); }
UIUpdaterPtr DefaultUiUpdater() { return UpdaterGlobals().ui.load(); }

}  // namespace krav::component::updater
