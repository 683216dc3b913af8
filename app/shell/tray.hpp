// The tray: one item whose icon tells the run state (stopped, started,
// started with TUN), the tooltip "Tessarvind" and a menu of "Show" and
// "Exit". Drawn by QSystemTrayIcon, which speaks StatusNotifierItem on
// the session bus (XEmbed where no watcher runs).
#pragma once

#include "core/coro.hpp"
#include "foundation/state.hpp"
#include "state/state.hpp"
#include "widgets/life_cycle.hpp"

#include <QtCore/QObject>
#include <QtWidgets/QMenu>
#include <QtWidgets/QSystemTrayIcon>

#include <functional>
#include <memory>
#include <string>

namespace tarvix::foundation {
class AppLogger;
}

namespace tarvix::shell {

// "assets/images/icon/status_1.ico" (stopped), "_2" (started), "_3" (TUN).
std::string trayIconPath(bool isStart, bool tunEnable);
// The asset beside the executable: <exe dir>/data/<asset path>.
std::string trayIconFile(bool isStart, bool tunEnable);

struct TrayActions {
  std::function<void()> show;
  std::function<void()> exit;
  // After a menu item's action: rendering wakes now, pauses 5 s later.
  std::function<void()> afterMenuClick;
};

class AppTray : public QObject {
  Q_OBJECT
 public:
  explicit AppTray(TrayActions actions);
  ~AppTray() override;
  // Icon, tooltip and menu, in full.
  void update(const foundation::TrayState& state);
  // Removes the item (the exit flow).
  void destroy();
  static bool hostAvailable();
  int redraws() const { return redraws_; }
  QSystemTrayIcon* icon() { return icon_.get(); }
  QMenu* menu() { return menu_.get(); }
  const std::string& iconFile() const { return iconFile_; }

 private:
  TrayActions actions_;
  std::unique_ptr<QMenu> menu_;
  std::unique_ptr<QSystemTrayIcon> icon_;
  std::string iconFile_;
  int redraws_ = 0;
};

// Redraws the tray on every change of TrayState; changes arriving while a
// redraw runs make exactly one more.
class TrayHost {
 public:
  TrayHost(state::Container& container, AppTray& tray, foundation::AppLogger& logger);
  ~TrayHost();
  // The controller's updateTray: the current state, drawn a turn later.
  QCoro::Task<void> updateTray();
  bool busy() const { return busy_; }
  bool pending() const { return pending_; }

 private:
  void schedule();
  QCoro::Task<void> loop();

  state::Container& container_;
  AppTray& tray_;
  foundation::AppLogger& logger_;
  state::ProviderSubscription sub_;
  bool busy_ = false;
  bool pending_ = false;
  std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
  widgets::ViewLifeCycle life_{"TrayHost"};
};

}  // namespace tarvix::shell
