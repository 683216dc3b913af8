// The hosts the window's interface gets once the container and window
// exist: the home shell in the root's content slot, the global hotkeys and
// the app-link stream with its install-config confirmation.
#pragma once

#include "shell/deep_link.hpp"
#include "shell/home/home_navigation.hpp"
#include "shell/hotkeys.hpp"

#include <memory>
#include <string>
#include <vector>

class QQmlEngine;
class QQuickWindow;

namespace tarvix::shell {

struct ShellHostServices {
  HotkeyActions hotkeys;
  std::function<void()> onWindowClose;
  // The app controller's profile add from a subscription URL; none logs
  // that no controller is attached.
  std::function<void(const QString&)> addProfile;
  // The core controller's secret for the settings row's copy action.
  std::function<std::string()> controllerSecret;
};

class ShellHosts {
 public:
  ShellHosts(QQmlEngine& engine, QQuickWindow& window, state::Container& c, const std::vector<std::string>& launchArgs,
             ShellHostServices services);
  ~ShellHosts();

  AppLinksService& links() { return links_; }
  HomeNavigation* navigation() { return navigation_; }
  // Subscribes the link stream with the confirmation (after "attach").
  void listenLinks();
  // A second launch's arguments: the first link among them, if any.
  void handOff(const std::vector<std::string>& args);

 private:
  QQmlEngine& engine_;
  QQuickWindow& window_;
  state::Container& c_;
  ShellHostServices services_;
  AppLinksService links_;
  HomeNavigation* navigation_ = nullptr;
  std::unique_ptr<HotkeyPlugin> plugin_;
  std::unique_ptr<HotkeyHost> hotkeys_;
};

}  // namespace tarvix::shell
