/*
 * Draws the tray icon with its tooltip and menu, and redraws it when the tray state changes.
 * TrayHost listens to the state and starts a coroutine loop, which waits one turn of the event
 * loop, reads the newest state and passes it to AppTray::update. The flags busy_ and pending_ keep
 * it to one loop at a time, and the shared alive_ tells a suspended coroutine whether its host
 * still exists.
 */
#include "shell/tray.hpp"

#include "foundation/app_info.hpp"
#include "foundation/logging.hpp"
#include "l10n/l10n_delegate.hpp"
#include "state/profile_providers.hpp"

#include <QtCore/QCoreApplication>
#include <QtCore/QDir>
#include <QtCore/QTimer>

namespace tarvix::shell {

std::string trayIconPath(bool isStart, bool tunEnable) {
  if (!isStart) return "assets/images/icon/status_1.ico";
  return tunEnable ? "assets/images/icon/status_3.ico" : "assets/images/icon/status_2.ico";
}

std::string trayIconFile(bool isStart, bool tunEnable) {
  return QDir(QCoreApplication::applicationDirPath()).filePath("data").toStdString() + "/" +
         trayIconPath(isStart, tunEnable);
}

AppTray::AppTray(TrayActions actions) : actions_(std::move(actions)) {}
AppTray::~AppTray() = default;

bool AppTray::hostAvailable() { return QSystemTrayIcon::isSystemTrayAvailable(); }

void AppTray::update(const foundation::TrayState& state) {
  if (!icon_) {
    icon_ = std::make_unique<QSystemTrayIcon>();
    connect(icon_.get(), &QSystemTrayIcon::activated, this, [this](QSystemTrayIcon::ActivationReason why) {
      // A left press shows the window; the right button opens the menu
      // (the host does that itself).
      if (why == QSystemTrayIcon::Trigger || why == QSystemTrayIcon::DoubleClick) {
        if (actions_.show) actions_.show();
      }
    });
  }
  iconFile_ = trayIconFile(state.isStart, state.tunEnable);
  icon_->setIcon(QIcon(QString::fromStdString(iconFile_)));
  icon_->setToolTip(QString::fromUtf8(foundation::kAppDisplayName.data(), qsizetype(foundation::kAppDisplayName.size())));

  auto menu = std::make_unique<QMenu>();
  auto& l10n = l10n::appL10n();
  // Copies the action into the menu item and runs afterMenuClick after it; either may be empty.
  auto wrap = [this](std::function<void()> action) {
    return [this, action] {
      if (action) action();
      if (actions_.afterMenuClick) actions_.afterMenuClick();
    };
  };
  menu->addAction(l10n.show(), this, wrap(actions_.show));
  menu->addSeparator();
  menu->addAction(l10n.exit(), this, wrap(actions_.exit));
  // The icon does not own its menu, so menu_ keeps it alive. The old one is deleted through the
  // event loop, since an update may come from a click that this very menu is still handling.
  icon_->setContextMenu(menu.get());
  // The old menu goes after the new one is in place.
  if (menu_) menu_.release()->deleteLater();
  menu_ = std::move(menu);
  if (!icon_->isVisible()) icon_->show();
  ++redraws_;
}

void AppTray::destroy() {
  if (icon_) icon_->hide();
  // The icon goes before the menu it points to. A later update() builds both again.
  icon_.reset();
  menu_.reset();
}

TrayHost::TrayHost(state::Container& container, AppTray& tray, foundation::AppLogger& logger)
    : container_(container), tray_(tray), logger_(logger) {
  sub_ = container.listen(state::trayStateProvider,
                          state::Listener<foundation::TrayState>(
                              [this](const std::optional<foundation::TrayState>& prev, const foundation::TrayState& next) {
                                if (prev && *prev == next) return;
                                schedule();
                              }));
  // Deaf to the tray's state first, then the redraw under way stops.
  life_.addListener("trayState", [this] { sub_ = {}; });
  life_.own("redrawLoop", [this] { *alive_ = false; });
}

// Released in the body, while the members that the steps touch still exist.
TrayHost::~TrayHost() { life_.release(); }

QCoro::Task<void> TrayHost::updateTray() {
  // A turn of the loop first: the changes of one turn make one redraw.
  std::weak_ptr<bool> alive = alive_;
  core::Completion<bool> turn;
  QTimer::singleShot(0, [turn]() mutable { turn.complete(true); });
  co_await turn;
  // The host may have gone during the turn: then nothing of it is left to use.
  if (auto on = alive.lock(); !on || !*on) co_return;
  // Read after the turn, so the changes made while waiting are already in this drawing.
  tray_.update(container_.read(state::trayStateProvider));
}

void TrayHost::schedule() {
  if (busy_) {
    pending_ = true;
    return;
  }
  busy_ = true;
  core::detach(loop());
}

QCoro::Task<void> TrayHost::loop() {
  std::weak_ptr<bool> alive = alive_;
  for (;;) {
    pending_ = false;
    try {
      co_await updateTray();
    } catch (const std::exception& e) {
      // Checked before the logger is used: the frame can outlive the host, and then no member may
      // be touched.
      if (alive.expired()) co_return;
      logger_.error("[tray] update tray failed", e.what());
      break;
    }
    if (alive.expired()) co_return;
    if (!pending_) break;
  }
  // Cleared first, or schedule() would just set pending_ again and nothing would run. A change can
  // still be pending here when a failed redraw left the loop; it then gets a new one.
  busy_ = false;
  if (pending_) schedule();
}

}  // namespace tarvix::shell
