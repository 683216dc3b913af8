// What the app wires once at start-up: the process-wide panel sync over
// its stores, profiles and window, and the brand check's services.
#pragma once

#include "panel/sync.hpp"

class QQuickWindow;

namespace tarvix::profiles {
class DataCodec;
class Profiles;
}  // namespace tarvix::profiles

namespace tarvix::panel {

struct SyncWiring {
  state::Container& container;
  state::PreferencesStore& prefs;
  state::SecretStore& secrets;
  profiles::Profiles& profiles;
  profiles::DataCodec& codec;
  QQuickWindow* window = nullptr;
  // The app controller's "attach" has run.
  std::function<bool()> attached;
  // The controller's guarded run titled "Sync Subscription" (it shows a
  // failure); true when the task succeeded.
  std::function<QCoro::Task<bool>(std::function<QCoro::Task<krav::Status>()> task)> guardedRun;
};
PanelSync& installPanelSync(SyncWiring wiring);

BrandServices brandServicesOf(state::PreferencesStore& prefs, state::SecretStore& secrets,
                              database::AppDatabase* database, std::function<void()> forgetToken);

}  // namespace tarvix::panel
