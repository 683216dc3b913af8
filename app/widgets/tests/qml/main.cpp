// The runner of the widgets' Qt Quick Test cases: the module comes from its
// static plugin, found under the resource prefix the app uses.
#include <QtQml/QQmlEngine>
#include <QtQml/qqmlextensionplugin.h>
#include <QtQuickTest/quicktest.h>

Q_IMPORT_QML_PLUGIN(Tarvix_WidgetsPlugin)

class WidgetsTestSetup : public QObject {
  Q_OBJECT

 public slots:
  void qmlEngineAvailable(QQmlEngine* engine) { engine->addImportPath(QStringLiteral("qrc:/qt/qml")); }
};

QUICK_TEST_MAIN_WITH_SETUP(tarvix_widgets, WidgetsTestSetup)

#include "main.moc"
