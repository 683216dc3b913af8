/*
 * Reads and writes the settings switches, prunes and clears stored files, and edits disabled-rule
 * links. A switch is written by reading its record from the container, copying it with one field
 * changed and giving the copy to the notifier; the reading function mirrors the writing one case
 * by case. The other actions are coroutines: pruning and the link changes move blocking work to a
 * worker and await it, while clearing and the crash test first ask for confirmation. Pruning
 * collects the ids in use before it looks for files, because a file is judged by its name against
 * those ids.
 */
#include "profiles/settings_actions.hpp"

#include "database/database.hpp"
#include "foundation/logging.hpp"
#include "foundation/paths.hpp"
#include "l10n/l10n.hpp"
#include "l10n/l10n_delegate.hpp"
#include "profiles/worker.hpp"
#include "state/rule_notifiers.hpp"
#include "state/secret_store.hpp"
#include "state/settings_notifiers.hpp"


#include <charconv>
#include <filesystem>
#include <future>

namespace tarvix::profiles {

namespace fs = std::filesystem;
namespace f = foundation;

namespace {

// The patch's own field, and the DNS part's.
template <class Fn>
void patchConfig(state::Container& c, Fn change) {
  // The whole record is replaced, so `change` must start from the value it is given; a record
  // built from scratch would reset the other fields.
  c.notifier(state::patchVortaConfigProvider).setState(change(c.read(state::patchVortaConfigProvider)));
}
template <class Fn>
void patchDns(state::Container& c, Fn change) {
  // Two copies, inner first: `change` makes the new DNS part from the current one, then the outer
  // record is copied with that part in place.
  patchConfig(c, [&](const f::VortaConfig& v) { return v.with(&f::VortaConfig::dns, change(v.dns)); });
}

// A new switch needs an entry here as well as a case in both functions below; without the entry it
// is absent from allSettingSwitches().
constexpr SettingSwitch kAll[] = {
    SettingSwitch::overrideDns,     SettingSwitch::dnsStatus,          SettingSwitch::dnsPreferH3,
    SettingSwitch::dnsIpv6,         SettingSwitch::dnsRespectRules,    SettingSwitch::dnsUseHosts,
    SettingSwitch::dnsUseSystemHosts, SettingSwitch::dnsFallbackGeoip, SettingSwitch::ipv6,
    SettingSwitch::appendSystemDns, SettingSwitch::allowLan,           SettingSwitch::unifiedDelay,
    SettingSwitch::findProcess,     SettingSwitch::tcpConcurrent,      SettingSwitch::geoLowMemoryMode,
    SettingSwitch::externalController, SettingSwitch::vpn,            SettingSwitch::tun,
    SettingSwitch::vpnSystemProxy,  SettingSwitch::networkSystemProxy, SettingSwitch::autoCloseConnections,
    SettingSwitch::onlyStatisticsProxy};

// The whole stem must be a number: "42.yaml" gives 42, while "42a.yaml" stops at the "a" and gives
// none. Only the last extension is cut, so "42.tar.gz" has the stem "42.tar" and gives none too. A
// number too large for 64 bits is also none.
std::optional<std::int64_t> idOfName(const fs::path& file) {
  const std::string stem = file.stem().string();
  std::int64_t v = 0;
  auto [p, ec] = std::from_chars(stem.data(), stem.data() + stem.size(), v);
  if (ec != std::errc() || p != stem.data() + stem.size() || stem.empty()) return std::nullopt;
  return v;
}

}  // namespace

// The span points at a static table, so it stays valid for the whole run.
std::span<const SettingSwitch> allSettingSwitches() { return kAll; }

// Each case names the record and the field. settingSwitchState must read the same pair, or a page
// would show a state other than the one just stored.
void setSettingSwitch(state::Container& c, SettingSwitch which, bool on) {
  using S = SettingSwitch;
  using V = f::VortaConfig;
  using D = f::Dns;
  switch (which) {
    case S::overrideDns: c.notifier(state::overrideDnsProvider).setState(on); return;
    case S::dnsStatus: patchDns(c, [on](const D& d) { return d.with(&D::enable, on); }); return;
    case S::dnsPreferH3: patchDns(c, [on](const D& d) { return d.with(&D::preferH3, on); }); return;
    case S::dnsIpv6: patchDns(c, [on](const D& d) { return d.with(&D::ipv6, on); }); return;
    case S::dnsRespectRules: patchDns(c, [on](const D& d) { return d.with(&D::respectRules, on); }); return;
    case S::dnsUseHosts: patchDns(c, [on](const D& d) { return d.with(&D::useHosts, on); }); return;
    case S::dnsUseSystemHosts: patchDns(c, [on](const D& d) { return d.with(&D::useSystemHosts, on); }); return;
    // The flag sits two levels down, so the filter is copied inside the DNS copy; its other fields
    // are carried over from `d`.
    case S::dnsFallbackGeoip:
      patchDns(c, [on](const D& d) {
        return d.with(&D::fallbackFilter, d.fallbackFilter.with(&f::FallbackFilter::geoip, on));
      });
      return;
    case S::ipv6: patchConfig(c, [on](const V& v) { return v.with(&V::ipv6, on); }); return;
    case S::appendSystemDns:
      c.notifier(state::networkSettingProvider)
          .setState(c.read(state::networkSettingProvider).with(&f::NetworkProps::appendSystemDns, on));
      return;
    case S::allowLan: patchConfig(c, [on](const V& v) { return v.with(&V::allowLan, on); }); return;
    case S::unifiedDelay: patchConfig(c, [on](const V& v) { return v.with(&V::unifiedDelay, on); }); return;
    // An enum stands behind this switch, not a bool: on and off each write one fixed mode, so a
    // mode other than these two is lost once the switch is used.
    case S::findProcess:
      patchConfig(c, [on](const V& v) {
        return v.with(&V::findProcessMode, on ? f::FindProcessMode::always : f::FindProcessMode::off);
      });
      return;
    case S::tcpConcurrent: patchConfig(c, [on](const V& v) { return v.with(&V::tcpConcurrent, on); }); return;
    case S::geoLowMemoryMode:
      patchConfig(c, [on](const V& v) {
        return v.with(&V::geodataLoader, on ? f::GeodataLoader::memconservative : f::GeodataLoader::standard);
      });
      return;
    case S::externalController:
      patchConfig(c, [on](const V& v) {
        return v.with(&V::externalController,
                      on ? f::ExternalControllerStatus::open : f::ExternalControllerStatus::close);
      });
      return;
    case S::vpn:
      c.notifier(state::vpnSettingProvider).setState(c.read(state::vpnSettingProvider).with(&f::VpnProps::enable, on));
      return;
    case S::tun: patchConfig(c, [on](const V& v) { return v.with(&V::tun, v.tun.with(&f::Tun::enable, on)); }); return;
    case S::vpnSystemProxy:
      c.notifier(state::vpnSettingProvider)
          .setState(c.read(state::vpnSettingProvider).with(&f::VpnProps::systemProxy, on));
      return;
    case S::networkSystemProxy:
      c.notifier(state::networkSettingProvider)
          .setState(c.read(state::networkSettingProvider).with(&f::NetworkProps::systemProxy, on));
      return;
    case S::autoCloseConnections:
      c.notifier(state::appSettingProvider)
          .setState(c.read(state::appSettingProvider).with(&f::AppSettingProps::closeConnections, on));
      return;
    case S::onlyStatisticsProxy:
      c.notifier(state::appSettingProvider)
          .setState(c.read(state::appSettingProvider).with(&f::AppSettingProps::onlyStatisticsProxy, on));
      return;
  }
}

bool settingSwitchState(state::Container& c, SettingSwitch which) {
  using S = SettingSwitch;
  // Reads the container at the time of the call, so switches kept in other records don't touch
  // this one.
  const auto patch = [&] { return c.read(state::patchVortaConfigProvider); };
  switch (which) {
    case S::overrideDns: return c.read(state::overrideDnsProvider);
    case S::dnsStatus: return patch().dns.enable;
    case S::dnsPreferH3: return patch().dns.preferH3;
    case S::dnsIpv6: return patch().dns.ipv6;
    case S::dnsRespectRules: return patch().dns.respectRules;
    case S::dnsUseHosts: return patch().dns.useHosts;
    case S::dnsUseSystemHosts: return patch().dns.useSystemHosts;
    case S::dnsFallbackGeoip: return patch().dns.fallbackFilter.geoip;
    case S::ipv6: return patch().ipv6;
    case S::appendSystemDns: return c.read(state::networkSettingProvider).appendSystemDns;
    case S::allowLan: return patch().allowLan;
    case S::unifiedDelay: return patch().unifiedDelay;
    // A comparison with the "on" value: any other mode shows as off.
    case S::findProcess: return patch().findProcessMode == f::FindProcessMode::always;
    case S::tcpConcurrent: return patch().tcpConcurrent;
    case S::geoLowMemoryMode: return patch().geodataLoader == f::GeodataLoader::memconservative;
    case S::externalController: return patch().externalController == f::ExternalControllerStatus::open;
    case S::vpn: return c.read(state::vpnSettingProvider).enable;
    case S::tun: return patch().tun.enable;
    case S::vpnSystemProxy: return c.read(state::vpnSettingProvider).systemProxy;
    case S::networkSystemProxy: return c.read(state::networkSettingProvider).systemProxy;
    case S::autoCloseConnections: return c.read(state::appSettingProvider).closeConnections;
    case S::onlyStatisticsProxy: return c.read(state::appSettingProvider).onlyStatisticsProxy;
  }
  return false;
}

// Works on plain paths and ids without the container, so pruneUnusedFiles can run it on a worker.
// With the profile ids 3 and 7, "3.yaml" is kept while "5.yaml" and "notes.txt" are listed.
std::vector<std::string> findUnusedFiles(const std::string& profilesDir, const std::string& scriptsDir,
                                         const std::vector<std::int64_t>& profileIds,
                                         const std::vector<std::int64_t>& scriptIds) {
  std::vector<std::string> out;
  auto scan = [&](const fs::path& dir, const std::vector<std::int64_t>& ids) {
    std::error_code ec;
    // A folder that doesn't exist or can't be examined adds nothing and is no error.
    if (!fs::is_directory(dir, ec)) return;
    std::vector<fs::path> files;
    // The error_code forms keep the walk from throwing; a failed step ends it, and the files found
    // so far are still judged.
    for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
      // Folders are left out, so "providers" itself is not listed by the scan of its parent.
      if (it->is_directory(ec)) continue;
      files.push_back(it->path());
    }
    // Directory order is unspecified; sorting makes the result the same from run to run within
    // each folder.
    std::sort(files.begin(), files.end());
    for (const auto& p : files) {
      auto id = idOfName(p.filename());
      if (!id || std::find(ids.begin(), ids.end(), *id) == ids.end()) out.push_back(p.string());
    }
  };
  scan(profilesDir, profileIds);
  // Files here are matched against the profile ids as well, not against ids of their own.
  scan(fs::path(profilesDir) / "providers", profileIds);
  scan(scriptsDir, scriptIds);
  return out;
}

// Goes in four steps: ids, scan, delete requests, answers. A failure in the first step returns
// before any file is touched.
QCoro::Task<krav::Status> pruneUnusedFiles(state::Container& c, f::AppPaths& paths, CoreDeleteFile deleteFile) {
  std::vector<std::int64_t> profileIds, scriptIds;
  for (const auto& p : c.read(state::profilesProvider)) profileIds.push_back(p.id);
  // The callback completes its own copy of `loaded`, and the co_await below goes on from there
  // with the scripts or their error.
  core::Completion<state::AsyncValue<std::vector<f::Script>>> loaded;
  auto sub = state::whenReady<std::vector<f::Script>>(
      c, state::scriptsProvider, [loaded](const state::AsyncValue<std::vector<f::Script>>& v) mutable { loaded.complete(v); });
  auto scripts = co_await loaded;
  // One answer is enough; the subscription is let go now and not held through the scan and the
  // deletes.
  sub = {};
  // This return protects the scripts: going on with an empty id list would make every file in the
  // scripts folder count as unused.
  if (!scripts.hasData()) co_return krav::Error::New(scripts.error);
  for (const auto& s : *scripts.value) scriptIds.push_back(s.id);
  auto profilesDir = paths.profilesDirPath();
  auto scriptsDir = paths.scriptsDirPath();
  if (!profilesDir) co_return profilesDir.error();
  if (!scriptsDir) co_return scriptsDir.error();
  // The job owns copies of the paths and ids, so the worker needs neither the container nor this
  // coroutine's locals.
  std::function<std::vector<std::string>()> job = [p = *profilesDir, s = *scriptsDir, profileIds, scriptIds] {
    return findUnusedFiles(p, s, profileIds, scriptIds);
  };
  auto found = onWorker<std::vector<std::string>>(c.scheduler(), std::move(job));
  auto unused = co_await std::move(found);
  // Sent together; then every answer awaited.
  std::vector<QCoro::Task<krav::Result<std::string>>> pending;
  for (const auto& path : unused) pending.push_back(deleteFile(path));
  std::optional<krav::Error> first;
  // A delete can fail in two ways: the call itself gives an error, or it succeeds with a text that
  // isn't empty. With the answers "", "busy" and an error, "busy" is returned. The loop doesn't
  // stop at the first failure, so no task is left unawaited.
  for (auto& t : pending) {
    auto r = co_await std::move(t);
    if (!r && !first) first = r.error();
    else if (r && !r->empty() && !first) first = krav::Error::New(*r);
  }
  if (first) co_return *first;
  co_return krav::Status{};
}

// The services are taken by value and live in the coroutine, but the four references inside must
// outlive it, through every await.
QCoro::Task<bool> clearAllData(ClearDataServices s) {
  auto asked = s.confirm(l10n::appL10n().confirmClearAllData().toStdString());
  if (!co_await std::move(asked)) co_return false;
  auto& log = s.logger;
  // A failed step is logged and the next one still runs, so one broken store doesn't keep the
  // others from being cleared.
  auto step = [&](std::string_view what, const krav::Status& st) {
    if (!st) log.warn("clear data: " + std::string(what) + ": " + st.error().Message());
  };
  // Without a clearPreferences function the step counts as done.
  step("preferences", s.clearPreferences ? s.clearPreferences() : krav::Status{});
  f::appLog("clear preferences");
  // The secrets the app stored, not the device key or the landing proxy.
  step("WebDAV password", s.secrets.remove(state::kDavPasswordKey));
  step("panel token", s.secrets.remove(state::kAuthTokenKey));
  // Closed before its file is removed: Windows can refuse to delete a file that is still open. No
  // later step may use the database.
  s.database.close();
  if (auto db = s.paths.databasePath()) {
    std::error_code ec;
    // A file that is already gone is no error for remove(), so only a real failure is logged.
    fs::remove(*db, ec);
    if (ec) step("database", krav::Error::New(*db + ": " + ec.message()));
  }
  // A missing profiles folder is an empty one.
  if (auto dir = s.paths.profilesDirPath()) {
    std::error_code ec;
    std::vector<std::string> entries;
    // is_directory can leave an error for a missing folder; the second half clears it and stays
    // false, so the walk is skipped and nothing is logged below.
    if (fs::is_directory(*dir, ec) || (ec.clear(), false))
      for (fs::recursive_directory_iterator it(*dir, ec), end; !ec && it != end; it.increment(ec))
        entries.push_back(it->path().string());
    if (ec) step("list profiles", krav::Error::New(*dir + ": " + ec.message()));
    for (const auto& e : entries) {
      auto del = s.deleteFile(e);
      co_await std::move(del);
    }
  }
  // The deletes above suspend this coroutine, so other code may have stored preferences since the
  // first clearing; this removes those too.
  step("preferences", s.clearPreferences ? s.clearPreferences() : krav::Status{});
  // Comes last, once every delete has been awaited.
  if (s.exitApp) s.exitApp();
  co_return true;
}

// The result tells whether the user confirmed, not how the core answered: the answer is awaited
// and then dropped.
QCoro::Task<bool> forceCrashCore(std::function<QCoro::Task<bool>(std::string text)> confirm,
                                 std::function<QCoro::Task<krav::Result<bool>>()> crash) {
  auto asked = confirm(l10n::appL10n().confirmForceCrashCore().toStdString());
  if (!co_await std::move(asked)) co_return false;
  auto sent = crash();
  co_await std::move(sent);
  co_return true;
}

QCoro::Task<krav::Result<bool>> removeDisabledRuleLink(state::Scheduler& scheduler, database::AppDatabase& db,
                                                       std::int64_t profileId,
                                                       std::int64_t ruleId) {
  // The delete is requested here, on the calling thread; only the wait for it moves to the worker.
  // std::function needs a callable that can be copied and a std::future can't be, hence the shared
  // pointer.
  auto fut = std::make_shared<std::future<krav::Result<std::int64_t>>>(db.rulesDao().deleteLink(
      database::ProfileRuleLinksCompanion{.id = database::linkId(profileId, ruleId, f::RuleScene::disabled)}));
  // get() blocks and may be called only once per future, so this function must run a single time
  // and off the calling thread.
  std::function<krav::Result<std::int64_t>()> wait = [fut] { return fut->get(); };
  auto task = onWorker<krav::Result<std::int64_t>>(scheduler, std::move(wait));
  auto rows = co_await std::move(task);
  if (!rows) co_return rows.error();
  // No matching row is a success with false, distinct from an error.
  co_return *rows > 0;
}

QCoro::Task<krav::Result<std::int64_t>> addDisabledRuleLink(state::Scheduler& scheduler, database::AppDatabase& db,
                                                            std::int64_t profileId,
                                                            std::int64_t ruleId) {
  const f::ProfileRuleLink link{.profileId = profileId, .ruleId = ruleId, .scene = f::RuleScene::disabled};
  // The transaction captures the link by value, so it doesn't depend on this coroutine's locals.
  // As in removeDisabledRuleLink, the future is shared to make the waiting function copyable.
  auto fut = std::make_shared<std::future<krav::Result<std::int64_t>>>(
      db.transaction<std::int64_t>([link](database::Session& s) { return s.upsert(database::toCompanion(link)); }));
  std::function<krav::Result<std::int64_t>()> wait = [fut] { return fut->get(); };
  auto task = onWorker<krav::Result<std::int64_t>>(scheduler, std::move(wait));
  auto id = co_await std::move(task);
  co_return id;
}

}  // namespace tarvix::profiles
