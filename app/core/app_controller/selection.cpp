// The app controller's group refresh and proxy selection.
#include "core/app_controller/app_controller.hpp"
#include "core/app_controller/groups.hpp"

#include "profiles/worker.hpp"
#include "state/profile_providers.hpp"
#include "state/runtime.hpp"
#include "state/settings_notifiers.hpp"

#include <fmt/format.h>

namespace tarvix::core {

namespace f = foundation;

// Fetches the proxies, computes the groups on a worker and stores them in the provider. An empty
// list is tried again up to the third time, while an error ends the loop at once. Whenever the
// wait is over, the alive token is checked before members are used.
QCoro::Task<void> AppController::updateGroups(std::optional<f::Json> answer) {
  if (!initialised_) co_return;
  f::appLog("updateGroups", f::LogLevel::info);
  auto& scheduler = s_.core.scheduler();
  std::weak_ptr<bool> alive = alive_;
  // Starts as an error, so the check after the loop sees a failure unless some try stored a list.
  krav::Result<std::vector<f::Group>> groups = krav::Error::New("retry error");
  // The core may answer with nothing right after a set-up: three tries.
  for (int attempt = 0; attempt < 3; ++attempt) {
    if (attempt > 0) co_await sleepFor(scheduler, 200ms);
    if (alive.expired()) co_return;
    // Read anew for each try, as the user may change settings during the waits. The values are
    // copied because the job runs on another thread and must not read the container.
    const auto sortType = container_.read(state::proxiesStyleSettingProvider).sortType;
    const f::DelayMap delays = container_.read(state::delayDataSourceProvider);
    const std::string testUrl = container_.read(state::appSettingProvider).testUrl;
    auto profile = readCurrentProfile();
    f::OrderedMap<std::string, std::string> selected;
    if (profile) selected = profile->selectedMap;
    // The set-up's answer serves the first try; a retry asks the core.
    std::string_view member;
    f::Json got;
    // The given answer is moved out, so it can serve only once; the attempt check keeps a retry
    // from reading the emptied value.
    if (attempt == 0 && answer) {
      got = std::move(*answer);
      member = "proxies";
    } else {
      auto get = s_.controller.getProxiesJson();
      auto data = co_await std::move(get);
      if (alive.expired()) co_return;
      if (!data) {
        groups = data.error();
        break;
      }
      got = std::move(*data);
    }
    // Decoded and computed off the interface thread: 10,000 proxies take
    // tens of milliseconds.
    std::function<krav::Result<std::vector<f::Group>>()> job = [got = std::move(got), member, sortType, testUrl,
                                                                delays, selected]() -> krav::Result<std::vector<f::Group>> {
      auto d = CoreController::decodeProxies(got, member);
      if (!d) return d.error();
      return computeGroups(*d, sortType, testUrl, delays, selected);
    };
    auto work = profiles::onWorker<krav::Result<std::vector<f::Group>>>(scheduler, std::move(job));
    auto computed = co_await std::move(work);
    if (alive.expired()) co_return;
    if (!computed) {
      groups = computed.error();
      break;
    }
    if (!computed->empty()) {
      groups = std::move(*computed);
      break;
    }
    groups = krav::Error::New("retry error");
  }
  if (!groups) {
    f::appLog("updateGroups error: " + groups.error().Message(), f::LogLevel::info);
    // After a failure the list is emptied, so the groups of an earlier answer do not stay on show.
    container_.notifier(state::groupsProvider).setState({});
    co_return;
  }
  container_.notifier(state::groupsProvider).setState(std::move(*groups));
}

void AppController::scheduleUpdateGroups() { s_.controller.scheduleUpdateGroups(); }

// Delays a change by 600 ms, separately for each group, so quick picks send only the last. With A
// picked at 0 ms and B at 400 ms, A's timer is cancelled and B alone is sent at about 1000 ms.
void AppController::scheduleChangeProxy(std::string group, std::string proxy) {
  auto& scheduler = s_.core.scheduler();
  if (auto it = changeTimers_.find(group); it != changeTimers_.end()) {
    scheduler.cancelTimer(it->second);
    changeTimers_.erase(it);
  }
  std::weak_ptr<bool> alive = alive_;
  changeTimers_[group] = scheduler.startTimer(600ms, [this, alive, group, proxy] {
    if (alive.expired()) return;
    // The fired timer removes its own entry, so the next pick for this group does not try to
    // cancel a timer that has already run.
    changeTimers_.erase(group);
    detach([](AppController* self, std::weak_ptr<bool> a, std::string g, std::string p) -> QCoro::Task<void> {
      auto change = self->changeProxyAndReset(std::move(g), std::move(p));
      co_await std::move(change);
      if (a.expired()) co_return;
      // The refresh follows the change, so the groups are asked for after the core has had the new
      // choice.
      self->scheduleUpdateGroups();
    }(this, alive, group, proxy));
  });
}

QCoro::Task<void> AppController::changeProxyAndReset(std::string group, std::string proxy) {
  f::ChangeProxyParams params;
  params.groupName = std::move(group);
  params.proxyName = std::move(proxy);
  auto change = s_.controller.changeProxy(params);
  // An error text is ignored: the stored selection stays and the next
  // set-up hands it to the core again.
  auto answer = co_await std::move(change);
  (void)answer;
  // Either call is detached: the IP check counter below is raised without waiting for the
  // connections to be closed or reset.
  if (container_.read(state::appSettingProvider).closeConnections) detach(s_.controller.closeConnections());
  else detach(s_.controller.resetConnections());
  incrementCheckIpNum();
}

// Records the choice in the current profile only; the core is told through scheduleChangeProxy. An
// unchanged choice returns early and spares a profile write, while a group without an entry gets
// one.
void AppController::updateCurrentSelectedMap(const std::string& group, const std::string& proxy) {
  auto profile = readCurrentProfile();
  if (!profile) return;
  if (const std::string* now = profile->selectedMap.find(group); now && *now == proxy) return;
  f::Profile next = *profile;
  next.selectedMap.set(group, proxy);
  putProfile(next);
}

// Both sides are optional, so clearing a name that is already absent also counts as unchanged and
// writes nothing.
void AppController::updateCurrentGroupName(const std::optional<std::string>& name) {
  auto profile = readCurrentProfile();
  if (!profile) return;
  if (profile->currentGroupName == name) return;
  f::Profile next = *profile;
  next.currentGroupName = name;
  putProfile(next);
}

// Selects the landing proxy in the GLOBAL group when one is active and the mode is global. It goes
// through the same delay as a user's pick, so it replaces a GLOBAL change still waiting, and a
// later pick replaces it.
void AppController::applyLandingToGlobalGroup() {
  if (!landing_.loaded) profiles::loadLandingSettings(landing_, s_.core.secrets);
  if (!profiles::activeLandingProxy(landing_)) return;
  if (container_.read(state::patchVortaConfigProvider).mode != f::Mode::global) return;
  scheduleChangeProxy("GLOBAL", std::string(profiles::kLandingProxyName));
}

}  // namespace tarvix::core
