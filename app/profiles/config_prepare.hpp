// The set-up's steps around the build: the profile read through the core,
// the build and the YAML text on a worker, and the encrypted config.yaml.
#pragma once

#include "profiles/config_build.hpp"
#include "profiles/override_script.hpp"

#include <qcoro/qcorotask.h>

#include <functional>

namespace tarvix::core {
class CoreController;
}
namespace tarvix::state {
class Container;
class Scheduler;
}  // namespace tarvix::state

namespace tarvix::profiles {

// On a worker thread; the result comes back through the scheduler.
QCoro::Task<std::string> encodeYamlAsync(state::Scheduler& scheduler, boost::json::value value);

class DataCodec;
// The set-up's "encode-write": the map as YAML on a worker, encrypted, and
// written over `path` through a temporary file and a rename.
QCoro::Task<krav::Status> writeConfigYaml(state::Scheduler& scheduler, DataCodec& codec, std::string path,
                                          boost::json::object config);

// What the preparation reads besides the core.
struct PrepareInputs {
  state::Container& container;
  core::CoreController& core;
  std::string profilesPath;
  std::string defaultUA;
  // Panel hosts that must be reached directly, in order (base URL first).
  std::vector<std::string> directHosts;
  // The script text of a script-mode profile (none: no script or file).
  std::function<std::optional<std::string>(const foundation::Script&)> readScript;
  // How a script-mode profile's script runs.
  ScriptRunnerOptions scriptRunner;
  // The controller's secret for the built configuration (the preview
  // leaves it empty, so the page never shows it).
  foundation::Secret controllerSecret;
};

// The whole build for a set-up: none without a profile id; the profile read
// through the core's getConfig. `appDnsInUse`, when given, learns whether
// the build took the app's DNS block.
QCoro::Task<krav::Result<boost::json::object>> prepareRealProfile(PrepareInputs inputs,
                                                                   foundation::VortaConfig patch,
                                                                   foundation::SetupState setup,
                                                                   bool* appDnsInUse = nullptr);

// The preview's build of a profile: its set-up state once loaded, the
// patch with the current mixed port (TUN as stored). Never fails: an error
// goes to `notify` and the result is an empty map.
QCoro::Task<boost::json::object> getProfileRealConfig(PrepareInputs inputs, std::int64_t profileId,
                                                      std::function<void(std::string_view)> notify);

}  // namespace tarvix::profiles
