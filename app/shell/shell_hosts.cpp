/*
 * Connects the page hubs, the home shell, the hotkeys and the link service to one container for as
 * long as the object lives. The constructor fills the hubs before it mounts the home shell, so
 * pages find their container when they are made. Link handling starts separately with
 * listenLinks(), and handOff() feeds later launches into the same service.
 */
#include "shell/shell_hosts.hpp"

#include "pages/profiles/page_services.hpp"
#include "pages/developer/developer_qml.hpp"
#include "pages/logs/logs_qml.hpp"
#include "pages/resources/resources_qml.hpp"
#include "settings/settings_qml.hpp"
#include "shell/deep_link_prompt.hpp"
#include "state/runtime.hpp"

#include <QtQml/QQmlEngine>
#include <QtQuick/QQuickItem>
#include <QtQuick/QQuickWindow>

namespace tarvix::shell {

ShellHosts::ShellHosts(QQmlEngine& engine, QQuickWindow& window, state::Container& c,
                       const std::vector<std::string>& launchArgs, ShellHostServices services)
    : engine_(engine), window_(window), c_(c), services_(std::move(services)) {
  // The hubs are singletons holding a plain pointer to the container, so whatever is set here must
  // be cleared in the destructor.
  pages::logs::LogsPageHub::instance().container = &c;
  settings::SettingsHub::instance().container = &c;
  settings::SettingsHub::instance().controllerSecret = services_.controllerSecret;
  // The resources and developer pages show the stored settings before the
  // runtime attaches.
  pages::resources::ResourcesHub::instance().container = &c;
  pages::developer::DeveloperHub::instance().container = &c;
  // The launch link is recorded now, before listenLinks() gives the service its handler.
  links_.setInitialLink(pickLinkArgument(launchArgs));
  // The profiles page shows the stored list before the runtime attaches.
  pages::profiles::ProfilesPageHub::instance().setContainer(&c);
  // The slot is found by its objectName in the root's QML. Without it the error is logged and the
  // rest still gets set up, but navigation_ stays null, so callers of navigation() must check.
  if (auto* slot = window.findChild<QQuickItem*>(QStringLiteral("contentSlot")))
    navigation_ = mountHomeShell(engine, *slot, c, HomeServices{.setCurrentPageLabel = {},
                                                                .onWindowClose = services_.onWindowClose});
  else
    foundation::AppLogger::instance().error("[window] the root has no content slot");
  plugin_ = makePlatformHotkeyPlugin();
  hotkeys_ = std::make_unique<HotkeyHost>(c, *plugin_, services_.hotkeys);
}

ShellHosts::~ShellHosts() {
  pages::profiles::ProfilesPageHub::instance().setContainer(nullptr);
  pages::logs::LogsPageHub::instance().container = nullptr;
  settings::SettingsHub::instance().container = nullptr;
  settings::SettingsHub::instance().controllerSecret = {};
  pages::resources::ResourcesHub::instance().container = nullptr;
  pages::developer::DeveloperHub::instance().container = nullptr;
  // The hotkey host was given a reference to the plugin, so it goes first, the reverse of the
  // order they were made in.
  hotkeys_.reset();
  plugin_.reset();
}

void ShellHosts::listenLinks() {
  links_.listenLinks([this](const QString& url) {
    // Built anew for each link. Popups are matched by class name and closed by method name because
    // QQuickPopup is not part of Qt's public C++ headers. findChildren returns its own list, so
    // closing one does not upset the loop.
    InstallConfigServices s{
        .popRoutes = [this] {
          // Open dialogs and sheets of the window close.
          for (QObject* o : window_.findChildren<QObject*>())
            if (o->inherits("QQuickPopup") && o->property("opened").toBool()) QMetaObject::invokeMethod(o, "close");
        },
        .setCurrentPageLabel = [this](foundation::PageLabel l) {
          c_.notifier(state::currentPageLabelProvider).setState(l);
        },
        .addProfile = services_.addProfile ? services_.addProfile : [](const QString&) {
          // Chosen when the link arrives, not when the user confirms: without addProfile the
          // prompt still shows, and confirming only logs this.
          foundation::AppLogger::instance().warn("[link] install-config confirmed, but no app controller is attached");
        }};
    showInstallConfigPrompt(engine_, *window_.contentItem(), url, std::move(s));
  });
}

void ShellHosts::handOff(const std::vector<std::string>& args) {
  auto link = pickLinkArgument(args);
  if (!link) return;
  // Only the scheme is logged, since the rest of the link may carry a subscription URL.
  foundation::AppLogger::instance().info("[lock] link handed over: " + link->scheme().toStdString() + "://…");
  links_.handleDeepLink(*link);
}

}  // namespace tarvix::shell
