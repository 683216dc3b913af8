/*
 * Decides whether TUN may be switched on and feeds the run-time and traffic providers.
 * authorizeTun asks authorizeCore for permission only when TUN goes from off to on, then records
 * the outcome in the state container. The app's side is reached through the callbacks in
 * TunServices, which are tested before use because they may be empty.
 */
#include "profiles/tun.hpp"

#include "core/controller.hpp"
#include "foundation/logging.hpp"
#include "state/runtime.hpp"
#include "state/settings_notifiers.hpp"
#include "widgets/global_state.hpp"

#include <exception>

namespace tarvix::profiles {

namespace f = foundation;

QCoro::Task<f::AuthorizeCode> authorizeCore(TunServices& s) {
  // Each await is a statement of its own: g++ 12 mishandles awaits inside
  // conditions and co_return expressions.
  bool usable = false;
  // A missing check counts as an unusable helper, so the installation is tried next.
  if (s.canUseHelper) usable = co_await s.canUseHelper();
  if (usable) co_return f::AuthorizeCode::none;
  if (!s.registerHelperService) co_return f::AuthorizeCode::error;
  const bool installed = co_await s.registerHelperService();
  co_return installed ? f::AuthorizeCode::success : f::AuthorizeCode::error;
}

QCoro::Task<f::Result<bool>> authorizeTun(TunServices& s, bool desired) {
  const bool real = s.container.read(state::realTunEnableProvider);
  // True only for off to on. Switching off, or asking for the state already in force, needs no
  // permission and goes straight to the provider.
  if (desired != real && !real) {
    s.logger.event("TUN", "enable requested");
    f::AuthorizeCode code = f::AuthorizeCode::error;
    try {
      code = co_await authorizeCore(s);
    } catch (const std::exception& e) {
      s.logger.error("TUN authorizeCore threw", std::string(e.what()));
      code = f::AuthorizeCode::error;
    }
    // A refusal also clears tun.enable in the configuration, so the setting does not stay on while
    // TUN is off. The caller then gets success(false).
    if (code == f::AuthorizeCode::error) {
      s.logger.warn("[TUN] authorize denied/failed → 关闭网卡模式，内核以非 TUN 启动");
      auto& patch = s.container.notifier(state::patchVortaConfigProvider);
      auto current = patch.state();
      patch.setState(current.with(&f::VortaConfig::tun, current.tun.with(&f::Tun::enable, false)));
      desired = false;
    } else if (code == f::AuthorizeCode::success) {
      s.logger.event("TUN", "authorize success");
      // realTunEnableProvider is left untouched on this path, so it still reads off.
      if (s.restartCore) co_await s.restartCore();
      co_return f::Result<bool>::error("");
    }
  }
  s.container.notifier(state::realTunEnableProvider).setState(desired);
  co_return f::Result<bool>::success(desired);
}

QCoro::Task<bool> restartCoreIfIdle(TunServices& s) {
  // An empty callback counts as "no"; without isCoreConnected the core is therefore restarted.
  const bool restarting = s.isRestarting && s.isRestarting();
  const bool connected = s.isCoreConnected && s.isCoreConnected();
  if (!restarting && connected) co_return false;
  if (s.restartCore) co_await s.restartCore();
  co_return true;
}

void updateRunTime(widgets::GlobalState& global, state::Container& container, std::int64_t nowMillis) {
  auto& runTime = container.notifier(state::runTimeProvider);
  if (!global.startTime) runTime.setState(std::nullopt);
  else runTime.setState(nowMillis - *global.startTime);
}

QCoro::Task<void> updateTraffic(state::Container& container, core::CoreController& core) {
  // Read once, so both figures follow the same setting even if it changes during an await.
  const bool onlyProxy = container.read(state::appSettingProvider).onlyStatisticsProxy;
  auto now = co_await core.getTraffic(onlyProxy);
  // A failed reading enters the history as an empty Traffic, so each tick still adds one entry.
  container.notifier(state::trafficsProvider).appendBounded(now ? *now : f::Traffic{});
  auto total = co_await core.getTotalTraffic(onlyProxy);
  container.notifier(state::totalTrafficProvider).setState(total ? *total : f::Traffic{});
}

}  // namespace tarvix::profiles
