// TUN authorisation (the core needs the helper service for TUN) and the
// small operations around the running state: restart when idle, the run
// time and traffic ticks.
#pragma once

#include "foundation/channel.hpp"
#include "foundation/enums.hpp"

#include <qcoro/qcorotask.h>

#include <cstdint>
#include <functional>

namespace tarvix::state {
class Container;
}
namespace tarvix::foundation {
class AppLogger;
}
namespace tarvix::core {
class CoreController;
}
namespace tarvix::widgets {
class GlobalState;
}

namespace tarvix::profiles {

// What the authorisation needs of the app controller.
struct TunServices {
  state::Container& container;
  foundation::AppLogger& logger;
  // The helper service runs and answers its ping as expected.
  std::function<QCoro::Task<bool>()> canUseHelper;
  // The elevated installation; none where there is no installer.
  std::function<QCoro::Task<bool>()> registerHelperService;
  // restartCore with start (joins a restart in flight).
  std::function<QCoro::Task<void>()> restartCore;
  std::function<bool()> isRestarting;
  std::function<bool()> isCoreConnected;
};

QCoro::Task<foundation::AuthorizeCode> authorizeCore(TunServices& s);
// Success with the TUN state now in force; an error with an empty message
// after an installation, when the restart sets the core up again.
QCoro::Task<foundation::Result<bool>> authorizeTun(TunServices& s, bool desired);
// False (and nothing done) when the core is connected and no restart runs.
QCoro::Task<bool> restartCoreIfIdle(TunServices& s);

// The run-time tick: none while stopped, else now minus the start.
void updateRunTime(widgets::GlobalState& global, state::Container& container, std::int64_t nowMillis);
// The traffic tick: the last second's traffic into the history, the totals.
QCoro::Task<void> updateTraffic(state::Container& container, core::CoreController& core);

}  // namespace tarvix::profiles
