// The runner of the panel's Qt Quick Test cases: the panel, widgets and
// localisation modules from their static plugins.
#include "testing/quick_tests.hpp"
#include "l10n/l10n_delegate.hpp"
#include "state/state.hpp"
#include "widgets/global_state.hpp"

#include <QtQml/QQmlEngine>
#include <QtQuickTest/quicktest.h>

namespace tarvix_quick_panel {

class PanelTestSetup : public QObject {
  Q_OBJECT

 public slots:
  void qmlEngineAvailable(QQmlEngine* engine) {
    static tarvix::state::ManualScheduler scheduler;
    tarvix::widgets::GlobalState::instance(&scheduler);
    static auto english = tarvix::l10n::load(tarvix::l10n::Locale{"en", std::nullopt, std::nullopt});
    engine->addImportPath(QStringLiteral("qrc:/qt/qml"));
  }
};

}  // namespace tarvix_quick_panel

TARVIX_QUICK_TEST_SETUP(panel, tarvix_quick_panel::PanelTestSetup)

#include "panel_quick.moc"
