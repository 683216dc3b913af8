// The runner of the tools page's Qt Quick Test cases: the modules from
// their static plugins, a page host over a container of its own, and
// Tarvix.Testing/Tools to switch developer mode.
#include "testing/quick_tests.hpp"
#include "shell/page_host.hpp"
#include "l10n/l10n_delegate.hpp"
#include "state/runtime.hpp"
#include "state/settings_notifiers.hpp"
#include "widgets/global_state.hpp"

#include <QtCore/QObject>
#include <QtQml/QQmlEngine>
#include <QtQml/qqml.h>
#include <QtQuickTest/quicktest.h>

namespace tarvix_quick_pages_tools {

namespace f = tarvix::foundation;
namespace st = tarvix::state;

class ToolsTesting : public QObject {
  Q_OBJECT
 public:
  std::shared_ptr<st::ManualScheduler> scheduler = std::make_shared<st::ManualScheduler>();
  st::Container container{{}, scheduler};
  ToolsTesting() {
    // A wide view: every page is on the rail, none overflows.
    container.notifier(st::viewSizeProvider).setState(f::Size{.width = 1200, .height = 800});
    tarvix::shell::setPageHost(tarvix::shell::PageHost{.container = &container, .scheduler = scheduler.get()});
  }
  Q_INVOKABLE void setDeveloperMode(bool on) {
    container.notifier(st::appSettingProvider).updateState([on](f::AppSettingProps p) {
      p.developerMode = on;
      return p;
    });
  }
};

class ToolsTestSetup : public QObject {
  Q_OBJECT

 public slots:
  void qmlEngineAvailable(QQmlEngine* engine) {
    static st::ManualScheduler globalClock;
    tarvix::widgets::GlobalState::instance(&globalClock);
    static ToolsTesting testing;
    qmlRegisterSingletonInstance("Tarvix.Testing", 1, 0, "Tools", &testing);
    // The English table, as a first start in English has it.
    static auto english = tarvix::l10n::load(tarvix::l10n::Locale{"en", std::nullopt, std::nullopt});
    engine->addImportPath(QStringLiteral("qrc:/qt/qml"));
  }
};

}  // namespace tarvix_quick_pages_tools

TARVIX_QUICK_TEST_SETUP(pages_tools, tarvix_quick_pages_tools::ToolsTestSetup)

#include "tools_quick.moc"
