// The runner of the widgets' Qt Quick Test cases: the module comes from its
// static plugin, found under the resource prefix the app uses.
#include <QtQml/QQmlEngine>
#include <QtQml/qqmlextensionplugin.h>
#include <QtQuickTest/quicktest.h>

Q_IMPORT_QML_PLUGIN(Tarvix_WidgetsPlugin)

// The widgets' texts come from Tarvix.L10n: its types are registered from
// the library the widgets link, without its plugin.
void qml_register_types_Tarvix_L10n();

class WidgetsTestSetup : public QObject {
  Q_OBJECT

 public slots:
  void qmlEngineAvailable(QQmlEngine* engine) {
    qml_register_types_Tarvix_L10n();
    engine->addImportPath(QStringLiteral("qrc:/qt/qml"));
  }
};

QUICK_TEST_MAIN_WITH_SETUP(tarvix_widgets, WidgetsTestSetup)

#include "main.moc"
