// The runner of the panel's Qt Quick Test cases: the panel, widgets and
// localisation modules from their static plugins.
#include "l10n/l10n_delegate.hpp"
#include "state/state.hpp"
#include "widgets/global_state.hpp"

#include <QtQml/QQmlEngine>
#include <QtQml/qqmlextensionplugin.h>
#include <QtQuickTest/quicktest.h>

Q_IMPORT_QML_PLUGIN(Tarvix_PanelPlugin)
Q_IMPORT_QML_PLUGIN(Tarvix_WidgetsPlugin)
Q_IMPORT_QML_PLUGIN(Tarvix_L10nPlugin)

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

QUICK_TEST_MAIN_WITH_SETUP(tarvix_panel, PanelTestSetup)

#include "main.moc"
