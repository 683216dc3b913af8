// The configuration the core runs: the profile as the core parsed it, with
// the user's added rules, the app's direct rules and the core settings
// patch laid over it in a fixed order, written as YAML.
#pragma once

#include "common/json_fwd.hpp"
#include "common/result.hpp"
#include "foundation/core_patch.hpp"
#include "foundation/profile.hpp"

#include <qcoro/qcorotask.h>

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tarvix::core {
class CoreController;
}
namespace tarvix::state {
class Container;
class Scheduler;
}  // namespace tarvix::state

namespace tarvix::profiles {

// All inputs of the build; plain values, so it can run on a worker.
struct MakeRealProfileState {
  std::string profilesPath;
  std::int64_t profileId = 0;
  const boost::json::object* rawConfig = nullptr;  // copied by the build
  foundation::VortaConfig realPatchConfig;
  bool overrideDns = false;
  bool appendSystemDns = false;
  std::vector<foundation::Rule> addedRules;
  std::string defaultUA;
};

// Keys a subscription may not bring into the core: each opens a service or
// widens who may use one. The build drops them.
inline constexpr std::string_view kDroppedProfileKeys[] = {
    "listeners", "tunnels", "external-controller-tls", "external-controller-unix", "external-controller-pipe",
    "external-controller-cors", "authentication", "skip-auth-prefixes", "bind-address", "lan-allowed-ips",
    "lan-disallowed-ips"};

// The build itself. A "tun", "dns", "sniffer", "profile", "hosts" or
// provider section of the wrong kind fails it.
krav::Result<boost::json::object> makeRealProfile(const MakeRealProfileState& state);

// "IP-CIDR,a/32,DIRECT,no-resolve", "IP-CIDR6,a/128,DIRECT,no-resolve" or
// "DOMAIN-SUFFIX,a,DIRECT".
std::string directRuleFor(std::string_view host);
// MD5 of the URL as 32 lowercase hex digits.
std::string urlDigest(std::string_view url);
// The patch's TUN block with auto-route on, the mixed stack and no routes.
foundation::Tun realTunFor(const foundation::Tun& tun);

// YAML text with two-space indentation; texts double-quoted unless plain.
std::string encodeYaml(const boost::json::value& value);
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
};

// The whole build for a set-up: none without a profile id; the profile read
// through the core's getConfig.
QCoro::Task<krav::Result<boost::json::object>> prepareRealProfile(PrepareInputs inputs,
                                                                   foundation::VortaConfig patch,
                                                                   foundation::SetupState setup);

}  // namespace tarvix::profiles
