// The landing proxy: a SOCKS5 or HTTP exit of the user's own, reached
// through a node of the subscription (the entry group). Its settings live
// in the protected storage; the injection adds it to the configuration the
// core runs and points the entry group's rules at it.
#pragma once

#include "common/json_fwd.hpp"
#include "common/result.hpp"
#include "foundation/enums.hpp"
#include "foundation/profile.hpp"

#include <functional>

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tarvix::state {
class SecretStore;
}
namespace tarvix::profiles {

inline constexpr std::string_view kLandingSettingsKey = "cp_kypiuxa_yaisc_z4";
inline constexpr std::string_view kLandingProxyName = "🛬 Landing";

struct LandingSettings {
  bool enabled = false;
  std::optional<std::string> activeId;
  std::vector<foundation::LandingProxy> list;
  bool loaded = false;
};

// Once: reads the stored settings; a read failure leaves what was read.
void loadLandingSettings(LandingSettings& settings, state::SecretStore& store);
// The write's outcome (the injection's callers ignore it; the landing page
// says so).
krav::Status saveLandingSettings(const LandingSettings& settings, state::SecretStore& store);
// The active entry when the feature is on and it has a server and a port.
std::optional<foundation::LandingProxy> activeLandingProxy(const LandingSettings& settings);

// The group the subscription sends its traffic to: the target of the first
// MATCH rule (not a built-in), else the first select group, else the first
// group; none without groups.
std::optional<std::string> findEntryGroupName(const boost::json::object& config);
// "10.1.*.*", "*.example.com", "***", "abcd***".
std::string maskServerAddress(std::string_view server);

// Adds the exit proxy (dialled through the entry group) and rewrites the
// rules that target the entry group, logic rules included. Nothing changes
// without an active exit, without a proxy list or without an entry group.
// Lines for the app's file log (AppLogger::write).
using LandingLog = std::function<void(foundation::AppLogLevel, std::string_view)>;
void injectLandingProxy(boost::json::object& config, LandingSettings& settings, state::SecretStore& store,
                        const LandingLog& log);

// The rule with its target replaced when the target (past the parenthesised
// payload of AND/OR/NOT) equals `from`; none when it does not.
std::optional<std::string> retargetRule(std::string_view rule, std::string_view from, std::string_view to);

}  // namespace tarvix::profiles
