/*
 * Fills the callbacks of two page hub singletons when made and empties them when destroyed. Most
 * callbacks capture this or point into its wiring, so the host must outlive any work started
 * through them, and what the wiring refers to must outlive the host.
 */
#include "shell/settings_tools_host.hpp"

#include "core/controller.hpp"
#include "database/database.hpp"
#include "foundation/logging.hpp"
#include "foundation/paths.hpp"
#include "pages/developer/developer_qml.hpp"
#include "pages/resources/resources_qml.hpp"
#include "profiles/settings_actions.hpp"
#include "state/settings_notifiers.hpp"

namespace tarvix::shell {

namespace f = foundation;

namespace {
// The page has asked already.
QCoro::Task<void> runClearData(SettingsToolsWiring* w) {
  // The services hold w and references taken from it while the task is suspended, so the wiring
  // must stay alive until clearing ends. The database provider is dereferenced here and must
  // already hold a database.
  profiles::ClearDataServices s{
      .paths = f::AppPaths::instance(),
      .logger = f::AppLogger::instance(),
      .database = *w->container.read(state::appDatabaseProvider),
      .secrets = w->secrets,
      .deleteFile = [w](std::string path) { return w->controller.deleteFile(std::move(path)); },
      .confirm = [](std::string) -> QCoro::Task<bool> { co_return true; },
      .clearPreferences = [w] { return w->prefs.clear(); },
      .exitApp = w->exitApp};
  auto clearing = profiles::clearAllData(std::move(s));
  co_await std::move(clearing);
}
}  // namespace

SettingsToolsHost::SettingsToolsHost(SettingsToolsWiring wiring) : w_(std::move(wiring)) {
  auto& resources = pages::resources::ResourcesHub::instance();
  resources.updateGeoData = [this](f::UpdateGeoDataParams params) { return w_.controller.updateGeoData(std::move(params)); };
  // Captures nothing, as the paths are a singleton; an unknown home folder becomes an empty
  // string.
  resources.homeDir = [] {
    auto home = f::AppPaths::instance().homeDirPath();
    return home ? *home : std::string();
  };
  auto& developer = pages::developer::DeveloperHub::instance();
  developer.crashCore = [this] { return w_.controller.crash(); };
  developer.pruneCache = [this] {
    return profiles::pruneUnusedFiles(w_.container, f::AppPaths::instance(), [this](std::string path) {
      return w_.controller.deleteFile(std::move(path));
    });
  };
  // Hands out the address of w_, which stays valid because the host can be neither copied nor
  // moved.
  developer.clearData = [this] { return runClearData(&w_); };
}

// The hubs live on after the host, so each callback set in the constructor needs its reset here;
// one left behind would call through a dangling this.
SettingsToolsHost::~SettingsToolsHost() {
  auto& resources = pages::resources::ResourcesHub::instance();
  resources.updateGeoData = {};
  resources.homeDir = {};
  auto& developer = pages::developer::DeveloperHub::instance();
  developer.crashCore = {};
  developer.pruneCache = {};
  developer.clearData = {};
}

}  // namespace tarvix::shell
