// The settings pages' switch actions (one table: which record, which
// field, what "on" writes), the developer tools "Prune cache", "Clear Data"
// and "Crash test", and the disabled-rule links of one profile.
#pragma once

#include "common/result.hpp"

#include <qcoro/qcorotask.h>

#include <cstdint>
#include <functional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace tarvix::state {
class Container;
class Scheduler;
class SecretStore;
}  // namespace tarvix::state
namespace tarvix::database {
class AppDatabase;
}
namespace tarvix::foundation {
class AppPaths;
class AppLogger;
}

namespace tarvix::profiles {

enum class SettingSwitch {
  overrideDns,
  dnsStatus,
  dnsPreferH3,
  dnsIpv6,
  dnsRespectRules,
  dnsUseHosts,
  dnsUseSystemHosts,
  dnsFallbackGeoip,
  ipv6,
  appendSystemDns,
  allowLan,
  unifiedDelay,
  findProcess,
  tcpConcurrent,
  geoLowMemoryMode,
  externalController,
  vpn,
  tun,
  vpnSystemProxy,
  networkSystemProxy,
  autoCloseConnections,
  onlyStatisticsProxy,
};

// Every switch, in the table's order.
std::span<const SettingSwitch> allSettingSwitches();

// Stores a copy of the switch's record with only its field changed.
void setSettingSwitch(state::Container& c, SettingSwitch which, bool on);
// On when the field holds what switching on writes.
bool settingSwitchState(state::Container& c, SettingSwitch which);

// Files no current profile or script owns: the profiles folder, its
// "providers" folder and the scripts folder, not descending; a file whose
// name without extension is no current id (or no number) is listed.
std::vector<std::string> findUnusedFiles(const std::string& profilesDir, const std::string& scriptsDir,
                                         const std::vector<std::int64_t>& profileIds,
                                         const std::vector<std::int64_t>& scriptIds);

// The core's "deleteFile": empty text on success, else the error text.
using CoreDeleteFile = std::function<QCoro::Task<krav::Result<std::string>>(std::string path)>;

// "Prune cache": the unused files deleted by the core, all at once; the
// first error text raised.
QCoro::Task<krav::Status> pruneUnusedFiles(state::Container& c, foundation::AppPaths& paths, CoreDeleteFile deleteFile);

struct ClearDataServices {
  foundation::AppPaths& paths;
  foundation::AppLogger& logger;
  database::AppDatabase& database;
  state::SecretStore& secrets;
  CoreDeleteFile deleteFile;
  // Asks "Are you sure you want to clear all data?"; true when confirmed.
  std::function<QCoro::Task<bool>(std::string text)> confirm;
  // Removes every key of the preferences store.
  std::function<krav::Status()> clearPreferences;
  std::function<void()> exitApp;
};

// "Clear Data". False when not confirmed; otherwise the app exits, also
// when a step failed (the failures are logged).
QCoro::Task<bool> clearAllData(ClearDataServices s);

// "Crash test": on confirmation the core's "crash" action.
QCoro::Task<bool> forceCrashCore(std::function<QCoro::Task<bool>(std::string text)> confirm,
                                 std::function<QCoro::Task<krav::Result<bool>>()> crash);

// The link (profile, rule, scene "disabled"): removed (true when a row
// went) or inserted/updated (its row id).
QCoro::Task<krav::Result<bool>> removeDisabledRuleLink(state::Scheduler& scheduler, database::AppDatabase& db,
                                                       std::int64_t profileId,
                                                       std::int64_t ruleId);
QCoro::Task<krav::Result<std::int64_t>> addDisabledRuleLink(state::Scheduler& scheduler, database::AppDatabase& db,
                                                            std::int64_t profileId,
                                                            std::int64_t ruleId);

}  // namespace tarvix::profiles
