// The runner of the page actions' Qt Quick Test cases: the modules come
// from their static plugins, found under the resource prefix the app uses.
#include "state/state.hpp"
#include "widgets/global_state.hpp"

#include <QtQml/QQmlEngine>
#include <QtQml/qqmlextensionplugin.h>
#include <QtQuickTest/quicktest.h>

Q_IMPORT_QML_PLUGIN(Tarvix_Pages_ActionsPlugin)
Q_IMPORT_QML_PLUGIN(Tarvix_WidgetsPlugin)
Q_IMPORT_QML_PLUGIN(Tarvix_L10nPlugin)

class ActionsTestSetup : public QObject {
  Q_OBJECT

 public slots:
  void qmlEngineAvailable(QQmlEngine* engine) {
    static tarvix::state::ManualScheduler scheduler;
    tarvix::widgets::GlobalState::instance(&scheduler);
    engine->addImportPath(QStringLiteral("qrc:/qt/qml"));
  }
};

QUICK_TEST_MAIN_WITH_SETUP(tarvix_pages_actions, ActionsTestSetup)

#include "main.moc"
