// The configuration the core runs: the profile as the core parsed it, with
// the user's added rules, the app's direct rules and the core settings
// patch laid over it in a fixed order, written as YAML.
#pragma once

#include "common/json_fwd.hpp"
#include "common/result.hpp"
#include "foundation/core_patch.hpp"
#include "foundation/profile.hpp"
#include "foundation/secret.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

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
  // The controller's secret; it replaces any the subscription brings.
  foundation::Secret controllerSecret;
};

// Whether the build puts the app's DNS block in place of the profile's:
// the override is on, or the profile's DNS is not enabled.
bool usesAppDns(const boost::json::object& profileConfig, bool overrideDns);

// Keys a subscription may not bring into the core: each opens a service or
// widens who may use one. The build drops them.
inline constexpr std::string_view kDroppedProfileKeys[] = {
    "listeners", "tunnels", "external-controller-tls", "external-controller-unix", "external-controller-pipe",
    "external-controller-cors", "authentication", "skip-auth-prefixes", "bind-address", "lan-allowed-ips",
    "lan-disallowed-ips"};

// The build itself. A "tun", "dns", "sniffer", "profile", "hosts" or
// provider section of the wrong kind fails it.
krav::Result<boost::json::object> makeRealProfile(const MakeRealProfileState& state);
// The same over a map of the caller's (rawConfig unused): no copy of it.
krav::Result<boost::json::object> makeRealProfile(const MakeRealProfileState& state, boost::json::object config);

// "IP-CIDR,a/32,DIRECT,no-resolve", "IP-CIDR6,a/128,DIRECT,no-resolve" or
// "DOMAIN-SUFFIX,a,DIRECT".
std::string directRuleFor(std::string_view host);
// MD5 of the URL as 32 lowercase hex digits.
std::string urlDigest(std::string_view url);
// The patch's TUN block with auto-route on, the mixed stack and no routes.
foundation::Tun realTunFor(const foundation::Tun& tun);

// YAML text with two-space indentation; texts double-quoted unless plain.
std::string encodeYaml(const boost::json::value& value);
}  // namespace tarvix::profiles
