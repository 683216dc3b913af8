// What the Resources and developer pages run once the core controller
// exists: the core's updateGeoData and crash, Clear Data over this run's
// stores, Prune cache through the core's deleteFile. Undone when it goes.
#pragma once

#include <functional>

namespace tarvix::state {
class Container;
class PreferencesStore;
class SecretStore;
}  // namespace tarvix::state
namespace tarvix::core {
class CoreController;
}

namespace tarvix::shell {

struct SettingsToolsWiring {
  state::Container& container;
  core::CoreController& controller;
  state::PreferencesStore& prefs;
  state::SecretStore& secrets;
  std::function<void()> exitApp;
};

class SettingsToolsHost {
 public:
  explicit SettingsToolsHost(SettingsToolsWiring wiring);
  ~SettingsToolsHost();
  SettingsToolsHost(const SettingsToolsHost&) = delete;
  SettingsToolsHost& operator=(const SettingsToolsHost&) = delete;

 private:
  SettingsToolsWiring w_;
};

}  // namespace tarvix::shell
